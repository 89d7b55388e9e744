import QtQuick
import QtQuick.Layouts
import Ombrel
import Ombrel.State

// The transfer the send page follows: its phase, progress and actions while it runs, paused or
// failed; its link card and "Send another file" / "Revoke link" once it is ready.
ColumnLayout {
    id: current
    objectName: "currentTransfer"
    property string recordId
    signal dismiss()

    readonly property TransfersSample sample: TransfersSample {}
    readonly property var transfers: sample.state
    readonly property var record: transfers.record(recordId)
    readonly property var live: transfers.progressOf(recordId)
    readonly property bool known: record !== undefined && record !== null
    readonly property string status: known ? record.statusName : ""
    readonly property bool active: status === "preparing" || status === "uploading"
    readonly property string phase: live ? live.phase
                                         : status === "paused" ? "paused"
                                         : status === "failed" ? "failed" : "uploading"
    readonly property real chunkFraction: !known || record.chunkCount === 0
                                          ? 1 : record.doneChunks / record.chunkCount
    readonly property real progress: phase === "uploading" && live
                                     ? (live.totalBytes === 0 ? 1 : live.sentBytes / live.totalBytes)
                                     : chunkFraction
    readonly property bool shimmer: phase === "hashing" || phase === "creating" || phase === "finishing"

    readonly property var phaseTitles: ({
        "hashing": "Reading and fingerprinting\u2026",
        "creating": "Creating the transfer\u2026",
        "finishing": "Sealing\u2026",
        "paused": "Paused",
        "failed": "Stopped"
    })
    readonly property string phaseTitle: phaseTitles[phase] || "Encrypting and uploading"
    readonly property string phaseDetail: {
        if (!known) return ""
        switch (phase) {
        case "hashing":
            return "SHA-256 of the whole file, so the receiver can verify it."
        case "creating":
            return "Asking " + BuildInfo.serviceHost + " for upload slots. The key stays here."
        case "finishing":
            return "Telling the server every part is in place."
        case "paused":
            return record.doneChunks + " of " + record.chunkCount + " parts are already on the server."
        case "failed":
            return record.hasError ? record.error : "Something went wrong."
        }
        const sent = live ? live.sentBytes : 0
        const rate = live ? live.bytesPerSecond : 0
        const left = live && live.hasTimeLeft ? live.timeLeftSeconds : -1
        return Formats.bytes(sent) + " of " + Formats.bytes(record.size) + "  \u00b7  "
            + Formats.rate(rate) + "  \u00b7  " + Formats.duration(left) + " left"
    }

    // The confirmation on screen, or null.
    property var confirmation: null

    // Asks before `action` runs; only "Revoke" runs it.
    function confirmRevoke(action, title, body) {
        const window = current.Window.window
        const host = window && window.contentItem ? window.contentItem : current
        const dialog = confirmComponent.createObject(host, {
            "title": title || "Revoke this link?",
            "body": body || "The file is deleted from the server right away. Anyone who has the link will see \u201cnot found\u201d."
        })
        dialog.confirmed.connect(action)
        // The focus goes back to the control that asked, when it is still there.
        const opener = window ? window.activeFocusItem : null
        dialog.closed.connect(function () {
            if (current && current.confirmation === dialog) current.confirmation = null
            if (opener && opener.visible) opener.forceActiveFocus(Qt.PopupFocusReason)
        })
        confirmation = dialog
        dialog.open()
        return dialog
    }

    // Pause and Resume take each other's place: the one pressed by keyboard hands the focus to
    // the other once it shows (or to Cancel when it does not), so the focus is not lost.
    function keepFocus(button, next, fallback) {
        if (button.visible && button.enabled) return
        if (!button.activeFocus) return
        Qt.callLater(function () {
            const target = next.visible && next.enabled ? next : fallback
            if (target.visible) target.forceActiveFocus(Qt.TabFocusReason)
        })
    }

    spacing: 0

    Component {
        id: confirmComponent
        ConfirmRevoke {}
    }

    // --- ready: the link ---------------------------------------------------------------------
    Loader {
        objectName: "readyFace"
        Layout.fillWidth: true
        active: current.status === "ready"
        visible: active
        sourceComponent: ColumnLayout {
            spacing: 0
            LinkCard {
                Layout.fillWidth: true
                record: current.record
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 14
                AppButton {
                    objectName: "sendAnother"
                    kind: "outlined"
                    iconName: "add_rounded"
                    text: "Send another file"
                    onClicked: current.dismiss()
                }
                Item { Layout.fillWidth: true }
                AppButton {
                    objectName: "revokeLink"
                    kind: "text"
                    iconName: "block_rounded"
                    labelColor: Brand.error
                    text: "Revoke link"
                    onClicked: {
                        const id = current.recordId
                        current.confirmRevoke(function () { TransfersProvider.revoke(id) })
                    }
                }
            }
        }
    }

    // --- every other status: the phase and its actions ---------------------------------------
    Panel {
        objectName: "progressFace"
        Layout.fillWidth: true
        visible: current.known && current.status !== "ready"
        padding: 24
        ColumnLayout {
            spacing: 0
            RowLayout {
                Layout.fillWidth: true
                spacing: 14
                Rectangle {
                    Layout.alignment: Qt.AlignTop
                    implicitWidth: 48
                    implicitHeight: 48
                    radius: 12
                    color: Brand.surfaceContainerHighest
                    Icon {
                        anchors.centerIn: parent
                        name: current.known ? Widgets.fileIcon(current.record.name) : ""
                        size: 24
                        color: Brand.primary
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    spacing: 2
                    Txt {
                        objectName: "fileName"
                        Layout.fillWidth: true
                        role: "titleMedium"
                        text: current.known ? current.record.name : ""
                        wrapMode: Text.NoWrap
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    Txt {
                        objectName: "fileFacts"
                        Layout.fillWidth: true
                        role: "bodySmall"
                        text: current.known ? Formats.bytes(current.record.size) + "  \u00b7  "
                                              + current.record.chunkCount + " parts of "
                                              + Formats.bytes(8388608) : ""
                    }
                }
                StatusPill {
                    objectName: "statusPill"
                    Layout.alignment: Qt.AlignTop
                    status: current.known ? current.record.effectiveStatusName : ""
                }
            }
            Txt {
                objectName: "phaseTitle"
                Layout.fillWidth: true
                Layout.topMargin: 22
                text: current.phaseTitle
                weight: 700
            }
            GradientProgress {
                objectName: "progressBar"
                Layout.fillWidth: true
                Layout.topMargin: 8
                implicitHeight: 8
                value: current.progress
                indeterminate: current.shimmer
            }
            Txt {
                objectName: "phaseDetail"
                Layout.fillWidth: true
                Layout.topMargin: 8
                role: "bodySmall"
                text: current.phaseDetail
                color: current.phase === "failed" ? Brand.error : Brand.muted
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 20
                spacing: 8
                AppButton {
                    id: pauseButton
                    objectName: "pauseButton"
                    onVisibleChanged: current.keepFocus(pauseButton, resumeButton, cancelButton)
                    onEnabledChanged: current.keepFocus(pauseButton, resumeButton, cancelButton)
                    visible: current.active
                    enabled: current.phase === "uploading"
                    kind: "outlined"
                    iconName: "pause_rounded"
                    text: "Pause"
                    onClicked: TransfersProvider.pause(current.recordId)
                }
                AppButton {
                    id: resumeButton
                    objectName: "resumeButton"
                    onVisibleChanged: current.keepFocus(resumeButton, pauseButton, cancelButton)
                    visible: current.known && current.record.canResume
                    kind: "filled"
                    iconName: "play_arrow_rounded"
                    text: "Resume"
                    onClicked: TransfersProvider.resume(current.recordId)
                }
                Item { Layout.fillWidth: true }
                AppButton {
                    objectName: "sendAnotherText"
                    visible: !current.active
                    kind: "text"
                    text: "Send another file"
                    onClicked: current.dismiss()
                }
                AppButton {
                    id: cancelButton
                    objectName: "cancelButton"
                    kind: "text"
                    iconName: "close_rounded"
                    labelColor: Brand.error
                    text: current.active ? "Cancel" : "Discard"
                    onClicked: {
                        const id = current.recordId
                        current.confirmRevoke(function () { TransfersProvider.revoke(id) },
                                              "Cancel this transfer?",
                                              "Parts already uploaded are deleted from the server. You can start again any time.")
                    }
                }
            }
        }
    }
}
