import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel
import Ombrel.State

// The finished link: the service's link with "#k=" and the key, asked of the transfers
// controller once when the card is made. It can be copied, shown as a QR code and opened; until
// it has arrived (and for good when there is none) the field shows "…" and the buttons are off.
Rectangle {
    id: card
    objectName: "linkCard"
    // The ready transfer (a TransferRecord).
    property var record

    // "waiting", "available", "none" or "failed".
    property string linkState: "waiting"
    property string link: ""
    property bool showQr: false
    readonly property bool available: linkState === "available"
    readonly property string fieldText: available ? link
                                        : linkState === "failed" ? "Key not found in the keychain."
                                        : "\u2026"
    readonly property string monoFamily: {
        const installed = Qt.fontFamilies()
        for (const family of ["Menlo", "Consolas"]) {
            if (installed.indexOf(family) >= 0) return family
        }
        return "monospace"
    }
    readonly property alias linkField: linkField
    readonly property alias copyButton: copyButton
    readonly property alias qrButton: qrButton
    readonly property alias openButton: openButton
    readonly property alias qrPanel: qrPanel
    readonly property alias qrCode: qrCode

    Component.onCompleted: {
        const id = record ? record.id : ""
        TransfersProvider.shareLink(id).then(function (answer) {
            if (!card) return
            if (!answer.ok) {
                card.linkState = "failed"
            } else if (answer.value === undefined || answer.value === null) {
                card.linkState = "none"
            } else {
                card.link = answer.value
                card.linkState = "available"
            }
        })
    }

    // Puts the whole link on the clipboard (once it is there).
    function copyLink() {
        if (available) Widgets.copyToClipboard(card, link)
    }
    // Ctrl+C anywhere on the card copies the link; in the field with a selection it copies the
    // selection, as a text field does.
    Keys.onPressed: function (event) {
        if (event.matches(StandardKey.Copy)) {
            card.copyLink()
            event.accepted = true
        }
    }

    radius: 16
    gradient: BrandGradient {}
    implicitHeight: inner.implicitHeight + 3

    Rectangle {
        id: inner
        anchors { fill: parent; margins: 1.5 }
        radius: 15
        color: Brand.surface
        implicitHeight: column.implicitHeight + 48

        ColumnLayout {
            id: column
            anchors { left: parent.left; right: parent.right; top: parent.top; margins: 24 }
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                spacing: 14
                GradientBadge { icon: "check_rounded"; size: 40 }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Txt {
                        Layout.fillWidth: true
                        role: "titleMedium"
                        size: 18
                        text: "Your link is ready"
                        Accessible.role: Accessible.Heading
                    }
                    Txt {
                        objectName: "linkSummary"
                        Layout.fillWidth: true
                        role: "bodySmall"
                        wrapMode: Text.NoWrap
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        text: card.record ? card.record.name + "  \u00b7  " + Formats.bytes(card.record.size)
                                            + "  \u00b7  expires " + Formats.expiry(card.record) : ""
                    }
                }
                StatusPill { status: "ready" }
            }

            Rectangle {
                objectName: "linkBox"
                Layout.fillWidth: true
                Layout.topMargin: 20
                color: Brand.surfaceContainerHighest
                border.width: 1
                border.color: Brand.outline
                radius: 10
                implicitHeight: fieldRow.implicitHeight + 24
                FocusRing {
                    shown: linkField.activeFocus
                    controlRadius: parent.radius
                }
                RowLayout {
                    id: fieldRow
                    anchors { fill: parent; leftMargin: 14; topMargin: 12; rightMargin: 6; bottomMargin: 12 }
                    spacing: 8
                    TextInput {
                        id: linkField
                        objectName: "linkField"
                        Layout.fillWidth: true
                        clip: true
                        readOnly: true
                        activeFocusOnTab: true
                        selectByMouse: true
                        persistentSelection: true
                        text: card.fieldText
                        color: Brand.ink
                        selectionColor: Brand.withAlpha(Brand.primary, 0.3)
                        selectedTextColor: Brand.ink
                        font.family: card.monoFamily
                        font.pointSize: Brand.pt(12.5)
                        verticalAlignment: TextInput.AlignVCenter
                        // A long link shows from its start.
                        onTextChanged: cursorPosition = 0
                        Keys.onPressed: function (event) {
                            if (event.matches(StandardKey.Copy) && selectedText.length === 0) {
                                card.copyLink()
                                event.accepted = true
                            }
                        }
                        Accessible.role: Accessible.EditableText
                        Accessible.name: "Share link"
                        Accessible.description: text
                        Accessible.readOnly: true

                        MouseArea {
                            anchors.fill: parent
                            acceptedButtons: Qt.RightButton
                            cursorShape: Qt.IBeamCursor
                            onClicked: function (mouse) {
                                contextMenu.popup()
                            }
                        }
                        Menu {
                            id: contextMenu
                            objectName: "linkMenu"
                            MenuItem {
                                text: "Copy"
                                enabled: linkField.selectedText.length > 0
                                onTriggered: Platform.copyText(linkField.selectedText)
                            }
                            MenuItem {
                                text: "Select All"
                                onTriggered: linkField.selectAll()
                            }
                        }
                    }
                    AppButton {
                        id: copyButton
                        objectName: "copyLink"
                        kind: "filled"
                        iconName: "content_copy_rounded"
                        iconSize: 16
                        horizontalPadding: 16
                        verticalPadding: 10
                        text: "Copy link"
                        shortcutHint: "Ctrl+C"
                        enabled: card.available
                        onClicked: card.copyLink()
                    }
                }
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 12
                spacing: 6
                Icon { name: "key_rounded"; size: 14; color: Brand.muted }
                Txt {
                    Layout.fillWidth: true
                    role: "bodySmall"
                    size: 11.5
                    text: "Everything after # is the key. It never reaches the server \u2014 share the whole link."
                }
                AppButton {
                    id: qrButton
                    objectName: "qrButton"
                    kind: "text"
                    iconName: card.showQr ? "qr_code_2_rounded" : "qr_code_rounded"
                    text: card.showQr ? "Hide QR" : "Show QR"
                    enabled: card.available
                    onClicked: card.showQr = !card.showQr
                }
                AppButton {
                    id: openButton
                    objectName: "openLink"
                    kind: "text"
                    iconName: "open_in_new_rounded"
                    iconSize: 16
                    text: "Open"
                    enabled: card.available
                    onClicked: Platform.openUrl(card.link)
                }
            }

            Item {
                id: qrPanel
                objectName: "qrPanel"
                readonly property bool open: card.showQr && card.available
                Layout.fillWidth: true
                implicitHeight: open ? 12 + qrBox.height : 0
                clip: true
                Behavior on implicitHeight {
                    NumberAnimation { duration: 180; easing.type: Easing.OutCubic }
                }
                Rectangle {
                    id: qrBox
                    objectName: "qrBox"
                    visible: qrPanel.open || qrPanel.implicitHeight > 0
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: 12
                    width: qrCode.width + 24
                    height: qrCode.height + 24
                    radius: 12
                    color: Brand.white
                    border.width: 1
                    border.color: Brand.outline
                    QrCode {
                        id: qrCode
                        objectName: "qrCode"
                        anchors.centerIn: parent
                        width: 176
                        height: 176
                        text: card.available ? card.link : ""
                        Accessible.role: Accessible.Graphic
                        Accessible.name: "QR code of the link"
                    }
                }
            }
        }
    }
}
