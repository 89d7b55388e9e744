import QtQuick
import QtQuick.Controls
import Ombrel

// A compact icon button: the icon at 18 in error when `danger`, else in onSurfaceVariant; the
// tooltip shows while the pointer rests on it. Without an action it is disabled.
ToolButton {
    id: button
    property string iconName
    property string tooltip
    // What a press runs (a function), or null.
    property var handler: null
    property bool danger: false
    // The keyboard shortcut that does the same, added to the tooltip (none when empty).
    property string shortcutHint

    enabled: handler !== null && handler !== undefined
    padding: 6
    implicitWidth: 34
    implicitHeight: 34
    contentItem: Icon {
        name: button.iconName
        size: 18
        color: button.danger ? Brand.error : Brand.muted
        opacity: button.enabled ? 1 : 0.38
    }
    focusPolicy: Qt.StrongFocus
    ToolTip.visible: hovered && tooltip.length > 0
    ToolTip.text: shortcutHint.length > 0 ? tooltip + " (" + shortcutHint + ")" : tooltip
    ToolTip.delay: 500
    onClicked: if (handler) handler()
    // Enter presses the focused button as Space does.
    Keys.onReturnPressed: function (event) { if (enabled) clicked() }
    Keys.onEnterPressed: function (event) { if (enabled) clicked() }
    FocusRing {
        shown: button.activeFocus && button.focusReason !== Qt.MouseFocusReason
        controlRadius: button.height / 2
    }

    Accessible.role: Accessible.Button
    Accessible.name: tooltip
    Accessible.onPressAction: if (enabled) clicked()
}
