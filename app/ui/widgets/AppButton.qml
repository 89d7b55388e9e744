import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls
import QtQuick.Controls.Material
import Ombrel

// The theme's buttons, pill-shaped: "filled" (primary with onPrimary, spacing 20 x 14, label
// weight 600), "outlined" (ink on an outline-coloured edge, spacing 18 x 14) and "text" (primary,
// no edge). An icon, when named, stands before the label.
T.Button {
    id: button
    property string kind: "filled"
    property color labelColor: kind === "filled" ? Brand.inkOnPrimary
                               : kind === "outlined" ? Brand.ink : Brand.primary
    property bool busy: false
    // An icon before the label (none when empty).
    property string iconName
    property real iconSize: 18
    // The keyboard shortcut that does the same, shown in a tooltip while the pointer rests on the
    // button (none when empty).
    property string shortcutHint

    horizontalPadding: kind === "filled" ? 20 : kind === "outlined" ? 18 : 12
    verticalPadding: kind === "text" ? 8 : 14
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus

    contentItem: Item {
        implicitWidth: label.implicitWidth
        implicitHeight: label.implicitHeight
        Row {
            id: label
            anchors.centerIn: parent
            visible: !button.busy
            spacing: 8
            Icon {
                anchors.verticalCenter: parent.verticalCenter
                visible: button.iconName.length > 0
                name: button.iconName
                size: button.iconSize
                color: button.labelColor
            }
            Txt {
                anchors.verticalCenter: parent.verticalCenter
                text: button.text
                size: 14
                weight: 600
                // One line exactly, so that the label is centred beside its icon.
                lineHeight: 1
                color: button.labelColor
                wrapMode: Text.NoWrap
                Accessible.ignored: true
            }
        }
        BusyIndicator {
            objectName: "busyCircle"
            anchors.centerIn: parent
            visible: button.busy
            running: button.busy
            width: 18
            height: 18
            Material.accent: Brand.white
        }
    }
    background: Rectangle {
        radius: height / 2
        color: button.kind === "filled" ? Brand.primary : "transparent"
        border.width: button.kind === "outlined" ? 1 : 0
        border.color: Brand.outline
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: button.kind === "filled" ? Brand.inkOnPrimary : Brand.primary
            opacity: button.pressed ? 0.16 : button.hovered || button.visualFocus ? 0.08 : 0
        }
    }
    opacity: enabled ? 1 : 0.4

    // Enter presses the focused button as Space does.
    Keys.onReturnPressed: function (event) { if (enabled) clicked() }
    Keys.onEnterPressed: function (event) { if (enabled) clicked() }
    ToolTip.visible: hovered && shortcutHint.length > 0
    ToolTip.text: text + " (" + shortcutHint + ")"
    ToolTip.delay: 500
    FocusRing {
        shown: button.activeFocus && button.focusReason !== Qt.MouseFocusReason
        controlRadius: button.height / 2
    }

    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: if (enabled) clicked()
}
