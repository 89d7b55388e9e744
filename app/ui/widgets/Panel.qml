import QtQuick
import Ombrel

// A box in the surface colour (or `fill`) with a 1-wide outline border and corner radius 14;
// `padding` is its inner spacing (each side can differ). It takes the height of its child, which it stretches to its
// inner width.
Rectangle {
    id: panel
    default property alias content: holder.data
    property real padding: 0
    property real leftPadding: padding
    property real topPadding: padding
    property real rightPadding: padding
    property real bottomPadding: padding
    property color fill: Brand.surface
    readonly property Item child: holder.children.length > 0 ? holder.children[0] : null

    color: fill
    radius: 14
    border.width: 1
    border.color: Brand.outline
    implicitWidth: (child ? child.implicitWidth : 0) + leftPadding + rightPadding
    implicitHeight: (child ? child.implicitHeight : 0) + topPadding + bottomPadding

    Item {
        id: holder
        anchors {
            fill: parent
            leftMargin: panel.leftPadding
            topMargin: panel.topPadding
            rightMargin: panel.rightPadding
            bottomMargin: panel.bottomPadding
        }
        onChildrenChanged: {
            for (let i = 0; i < children.length; ++i)
                children[i].width = Qt.binding(function () { return holder.width })
        }
    }
}
