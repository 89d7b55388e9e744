import QtQuick
import Qt5Compat.GraphicalEffects
import Ombrel

// Paints its one child (text or an icon) with the brand gradient across the child's width.
Item {
    id: paint
    default property Item source
    implicitWidth: source ? source.implicitWidth : 0
    implicitHeight: source ? source.implicitHeight : 0
    Accessible.role: Accessible.StaticText
    Accessible.name: source && source.text !== undefined ? source.text : ""

    Component.onCompleted: if (source) { source.parent = paint; source.visible = false }

    LinearGradient {
        anchors.fill: parent
        source: paint.source
        start: Qt.point(0, 0)
        end: Qt.point(width, 0)
        gradient: Gradient {
            GradientStop { position: 0.0; color: Brand.gradientColors[0] }
            GradientStop { position: 0.5; color: Brand.gradientColors[1] }
            GradientStop { position: 1.0; color: Brand.gradientColors[2] }
        }
    }
}
