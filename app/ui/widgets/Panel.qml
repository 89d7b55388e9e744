import QtQuick
import Ombrel

// A box in the surface colour (or `fill`) with a 1-wide outline border and corner radius 14;
// `padding` is its inner spacing. It takes the height of its child, which it stretches to its
// inner width.
Rectangle {
    id: panel
    default property alias content: holder.data
    property real padding: 0
    property color fill: Brand.surface
    readonly property Item child: holder.children.length > 0 ? holder.children[0] : null

    color: fill
    radius: 14
    border.width: 1
    border.color: Brand.outline
    implicitWidth: (child ? child.implicitWidth : 0) + 2 * padding
    implicitHeight: (child ? child.implicitHeight : 0) + 2 * padding

    Item {
        id: holder
        anchors { fill: parent; margins: panel.padding }
        onChildrenChanged: {
            for (let i = 0; i < children.length; ++i)
                children[i].width = Qt.binding(function () { return holder.width })
        }
    }
}
