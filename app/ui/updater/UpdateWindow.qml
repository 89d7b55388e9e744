import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Ombrel
import Ombrel.State

// The update check's own window: checking, up to date, an update with its version and notes, or
// the failure. An offered update opens its page in the browser; nothing is downloaded here.
Window {
    id: dialog
    objectName: "updateWindow"
    title: "Updates"
    width: 420
    height: Math.max(200, content.implicitHeight + 48)
    minimumWidth: 360
    flags: Qt.Dialog
    modality: Qt.NonModal
    color: Brand.surface
    Material.theme: Brand.isDark ? Material.Dark : Material.Light
    Material.accent: Brand.primary

    readonly property string status: Updater.status

    function showCentered() {
        if (transientParent) {
            x = transientParent.x + (transientParent.width - width) / 2
            y = transientParent.y + (transientParent.height - height) / 2
        }
        show()
        raise()
        requestActivate()
        closeButton.forceActiveFocus(Qt.ActiveWindowFocusReason)
    }
    // Escape closes the window; the window under it gets the keyboard back, with the focus where
    // it was.
    Shortcut {
        sequence: StandardKey.Cancel
        onActivated: dialog.close()
    }
    onVisibleChanged: if (!visible && transientParent) transientParent.requestActivate()

    // The window's own background, so that the content carries the theme wherever it is drawn.
    Rectangle {
        anchors.fill: parent
        color: Brand.surface
    }

    ColumnLayout {
        id: content
        anchors { fill: parent; margins: 24 }
        spacing: 12

        RowLayout {
            spacing: 12
            Mark { size: 40 }
            Txt {
                objectName: "updateHeadline"
                Layout.fillWidth: true
                role: "titleMedium"
                text: dialog.status === "checking" ? "Checking for updates…"
                      : dialog.status === "available" ? "OMBREL " + Updater.offeredVersion + " is available"
                      : dialog.status === "upToDate" ? "OMBREL is up to date"
                      : dialog.status === "failed" ? "The check for updates failed"
                      : "Updates"
            }
        }
        BusyIndicator {
            visible: dialog.status === "checking"
            running: visible
            Layout.alignment: Qt.AlignHCenter
        }
        Txt {
            objectName: "updateDetail"
            Layout.fillWidth: true
            role: "bodySmall"
            text: dialog.status === "available" ? "You have " + Updater.currentVersion + "."
                  : dialog.status === "upToDate" ? "You have the newest version, " + Updater.currentVersion + "."
                  : dialog.status === "failed" ? Updater.error
                  : ""
            visible: text.length > 0
        }
        ScrollView {
            visible: dialog.status === "available" && Updater.notes.length > 0
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(160, notes.implicitHeight)
            Txt {
                id: notes
                objectName: "updateNotes"
                width: content.width
                text: Updater.notes
                textFormat: Text.PlainText
            }
        }
        Item { Layout.fillHeight: true }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Item { Layout.fillWidth: true }
            AppButton {
                id: closeButton
                objectName: "closeUpdateButton"
                kind: "text"
                text: dialog.status === "available" ? "Later" : "Close"
                onClicked: dialog.close()
            }
            AppButton {
                objectName: "openReleaseButton"
                visible: dialog.status === "available"
                text: "Open release page"
                onClicked: {
                    Platform.openUrl(Updater.pageUrl)
                    dialog.close()
                }
            }
        }
    }
}
