import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

// The send page's question before a revoke: "Keep" closes it, "Revoke" closes it and emits
// confirmed(). Escape and a click outside close it without an answer. It destroys itself once
// closed.
Popup {
    id: dialog
    objectName: "confirmRevoke"
    property string title
    property string body
    readonly property alias keepButton: keepButton
    readonly property alias revokeButton: revokeButton
    signal confirmed()

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(420, parent ? parent.width - 48 : 420)
    modal: true
    dim: true
    focus: true
    padding: 24
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    Overlay.modal: Rectangle { color: "#73000000" }
    onClosed: destroy()
    // Screen readers see the popup's own item as the dialog: it carries the question.
    Component.onCompleted: {
        const box = contentItem.parent
        box.Accessible.name = Qt.binding(function () { return dialog.title })
        box.Accessible.description = Qt.binding(function () { return dialog.body })
    }
    // "Keep" is the default: it has the focus, so Enter or Space keeps the link.
    onOpened: keepButton.forceActiveFocus(Qt.TabFocusReason)

    background: Rectangle {
        radius: 20
        color: Brand.surface
        border.width: 1
        border.color: Brand.outline
    }

    contentItem: ColumnLayout {
        spacing: 0
        Txt {
            Layout.fillWidth: true
            role: "titleMedium"
            size: 19
            text: dialog.title
            Accessible.role: Accessible.Heading
        }
        Txt {
            Layout.fillWidth: true
            Layout.topMargin: 12
            text: dialog.body
            color: Brand.muted
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 24
            spacing: 8
            Item { Layout.fillWidth: true }
            AppButton {
                id: keepButton
                kind: "text"
                text: "Keep"
                onClicked: dialog.close()
            }
            AppButton {
                id: revokeButton
                kind: "filled"
                text: "Revoke"
                labelColor: Brand.inkOnError
                background: Rectangle {
                    radius: height / 2
                    color: Brand.error
                    Rectangle {
                        anchors.fill: parent
                        radius: parent.radius
                        color: Brand.inkOnError
                        opacity: revokeButton.pressed ? 0.16 : revokeButton.hovered || revokeButton.visualFocus ? 0.08 : 0
                    }
                }
                onClicked: {
                    dialog.confirmed()
                    dialog.close()
                }
            }
        }
    }
}
