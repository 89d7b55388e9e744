import QtQuick
import Ombrel
import Ombrel.State

// Its children, surrounded by a dashed outline (see DashPainter).
Item {
    id: border
    default property alias content: holder.data
    property real radius: 18
    property bool active: false
    readonly property alias painter: painter

    Item { id: holder; anchors.fill: parent }
    DashPainter {
        id: painter
        anchors.fill: parent
        radius: border.radius
        active: border.active
        color: Brand.outline
    }
}
