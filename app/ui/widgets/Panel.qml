import QtQuick
import QtQuick.Templates as T
import Ombrel

// A box in the surface colour (or `fill`) with a 1-wide outline border and corner radius 14;
// `padding` is its inner spacing. It takes the implicit size of its one child.
T.Pane {
    property color fill: Brand.surface
    padding: 0
    background: Rectangle {
        color: parent.fill
        radius: 14
        border.width: 1
        border.color: Brand.outline
    }
}
