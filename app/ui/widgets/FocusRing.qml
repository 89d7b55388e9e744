import QtQuick
import Ombrel

// The keyboard focus mark of a control: a 2-wide ring in primary, 2 pixels outside the control's
// edge, so that it stands against the page or panel around the control (well over 3:1 on both
// themes) and never against the control's own fill. It follows the corner radius of the control.
Rectangle {
    id: ring
    // Whether the ring shows; by default while its parent has the keyboard focus.
    property bool shown: parent ? parent.activeFocus : false
    // The corner radius of the control it surrounds.
    property real controlRadius: 0
    readonly property real gap: 2

    objectName: "focusRing"
    anchors { fill: parent; margins: -(gap + border.width) }
    radius: controlRadius > 0 ? controlRadius + gap + border.width : 0
    color: "transparent"
    border.width: 2
    border.color: Brand.primary
    visible: shown
    z: 100
    Accessible.ignored: true
}
