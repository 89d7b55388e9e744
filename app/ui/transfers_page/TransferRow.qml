import QtQuick
import QtQuick.Layouts
import Ombrel
import Ombrel.State

// One transfer on the transfers page: icon, name, size, start date, status line and pill, a thin
// progress bar while it is unfinished, and the actions its state allows. Made by the list's model
// (roles record, live, recordId and effectiveStatus); redrawn whenever its record or progress
// changes, and when its expiry passes.
Panel {
    id: row
    objectName: "transferRow"
    required property var record
    required property var live
    required property string recordId
    // From the model, which tells the row again when the record's expiry passes: everything that
    // depends on the time is derived from it.
    required property string effectiveStatus

    readonly property string effective: effectiveStatus
    readonly property bool dimmed: effective === "revoked" || effective === "expired"
    readonly property bool isLive: effective === "ready"
    readonly property bool active: record.inProgress
    readonly property bool resumable: effective === "paused" || effective === "failed"
    readonly property bool finished: !isLive && !active && !resumable
    readonly property bool hover: hoverHandler.hovered
    readonly property real progress: live && live.phase === "uploading"
                                     ? (live.totalBytes === 0 ? 1 : live.sentBytes / live.totalBytes)
                                     : (record.chunkCount === 0 ? 1 : record.doneChunks / record.chunkCount)
    readonly property string statusText: {
        switch (effective) {
        case "preparing":
            return live && live.phase === "hashing" ? "fingerprinting" : "creating"
        case "uploading":
            return Formats.rate(live ? live.bytesPerSecond : 0) + " \u00b7 "
                + Formats.duration(live && live.hasTimeLeft ? live.timeLeftSeconds : -1) + " left"
        case "paused":
            return record.doneChunks + "/" + record.chunkCount + " parts uploaded"
        case "ready":
            return "expires " + Formats.expiry(record)
        case "failed":
            return record.hasError ? record.error : "failed"
        case "revoked":
            return "revoked"
        case "expired":
            return "expired " + Formats.expiryDate(record)
        }
        return ""
    }
    readonly property string detail: Formats.bytes(record.size) + "  \u00b7  "
                                     + Formats.createdDate(record) + "  \u00b7  " + statusText

    function copyLink() {
        const id = recordId
        TransfersProvider.shareLink(id).then(function (answer) {
            // The row may have left the screen, or now show another record.
            if (!row || row.recordId !== id || !answer.ok) return
            if (answer.value === undefined || answer.value === null) return
            Widgets.copyToClipboard(row, answer.value)
        })
    }

    // The row and its buttons that take the keyboard focus now, in reading order.
    function focusStops() {
        const stops = [row]
        for (const button of [rowCopy, rowPause, rowResume, rowRevoke, rowRemove]) {
            if (button.visible && button.enabled) stops.push(button)
        }
        return stops
    }
    // Tab and Shift+Tab go through the row and its buttons, then on to the next or previous row
    // by the list's order (the list makes only the rows near the screen, in no fixed order);
    // `list` is the view that shows the row.
    property var list: null
    function moveFocus(from, forward) {
        const stops = focusStops()
        const at = stops.indexOf(from)
        const next = at + (forward ? 1 : -1)
        if (at >= 0 && next >= 0 && next < stops.length) {
            stops[next].forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
            return true
        }
        return list ? list.focusNextRow(row, forward) : false
    }
    // A button that hides while it has the focus (Pause once pressed) hands it to the row.
    function keepFocus(button) {
        if (!button.visible && button.activeFocus && row.visible) row.forceActiveFocus(Qt.OtherFocusReason)
    }
    function focusLast(reason) {
        const stops = focusStops()
        stops[stops.length - 1].forceActiveFocus(reason)
    }

    activeFocusOnTab: true
    Keys.onTabPressed: function (event) { event.accepted = row.moveFocus(row, true) }
    Keys.onBacktabPressed: function (event) { event.accepted = row.moveFocus(row, false) }
    // Ctrl+C on the row or one of its buttons copies the link of a live transfer.
    Keys.onPressed: function (event) {
        if (event.matches(StandardKey.Copy) && row.isLive) {
            row.copyLink()
            event.accepted = true
        }
    }

    leftPadding: 16
    topPadding: 14
    rightPadding: 10
    bottomPadding: 14
    fill: hover ? Qt.tint(Brand.surface, Brand.withAlpha(Brand.surfaceContainerHighest, 0.5))
                : Brand.surface
    opacity: dimmed ? 0.6 : 1
    Accessible.role: Accessible.ListItem
    Accessible.name: record.name + ", " + statusText

    ColumnLayout {
        spacing: 0
        HoverHandler { id: hoverHandler }

        RowLayout {
            Layout.fillWidth: true
            spacing: 0
            Icon {
                name: Widgets.fileIcon(row.record.name)
                size: 22
                color: row.dimmed ? Brand.muted : Brand.primary
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 12
                spacing: 2
                Txt {
                    objectName: "rowName"
                    Layout.fillWidth: true
                    text: row.record.name
                    weight: 700
                    lineHeight: 1.3
                    wrapMode: Text.NoWrap
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Txt {
                    objectName: "rowDetail"
                    Layout.fillWidth: true
                    role: "bodySmall"
                    size: 12
                    text: row.detail
                    color: row.effective === "failed" ? Brand.error : Brand.muted
                    wrapMode: Text.NoWrap
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
            StatusPill {
                objectName: "rowPill"
                Layout.leftMargin: 12
                Layout.rightMargin: 8
                status: row.effective
            }
            QuietButton {
                id: rowCopy
                objectName: "rowCopy"
                Keys.onTabPressed: function (event) { event.accepted = row.moveFocus(rowCopy, true) }
                Keys.onBacktabPressed: function (event) { event.accepted = row.moveFocus(rowCopy, false) }
                onVisibleChanged: row.keepFocus(rowCopy)
                visible: row.isLive
                iconName: "content_copy_rounded"
                tooltip: "Copy link"
                shortcutHint: "Ctrl+C"
                handler: function () { row.copyLink() }
            }
            QuietButton {
                id: rowPause
                objectName: "rowPause"
                Keys.onTabPressed: function (event) { event.accepted = row.moveFocus(rowPause, true) }
                Keys.onBacktabPressed: function (event) { event.accepted = row.moveFocus(rowPause, false) }
                onVisibleChanged: row.keepFocus(rowPause)
                visible: row.effective === "uploading"
                iconName: "pause_rounded"
                tooltip: "Pause"
                handler: function () { TransfersProvider.pause(row.recordId) }
            }
            QuietButton {
                id: rowResume
                objectName: "rowResume"
                Keys.onTabPressed: function (event) { event.accepted = row.moveFocus(rowResume, true) }
                Keys.onBacktabPressed: function (event) { event.accepted = row.moveFocus(rowResume, false) }
                onVisibleChanged: row.keepFocus(rowResume)
                visible: row.resumable
                iconName: "play_arrow_rounded"
                tooltip: "Resume"
                handler: function () { TransfersProvider.resume(row.recordId) }
            }
            QuietButton {
                id: rowRevoke
                objectName: "rowRevoke"
                Keys.onTabPressed: function (event) { event.accepted = row.moveFocus(rowRevoke, true) }
                Keys.onBacktabPressed: function (event) { event.accepted = row.moveFocus(rowRevoke, false) }
                onVisibleChanged: row.keepFocus(rowRevoke)
                visible: row.isLive || row.active || row.resumable
                iconName: "block_rounded"
                tooltip: "Revoke \u2014 delete from server"
                danger: true
                handler: function () { TransfersProvider.revoke(row.recordId) }
            }
            QuietButton {
                id: rowRemove
                objectName: "rowRemove"
                Keys.onTabPressed: function (event) { event.accepted = row.moveFocus(rowRemove, true) }
                Keys.onBacktabPressed: function (event) { event.accepted = row.moveFocus(rowRemove, false) }
                onVisibleChanged: row.keepFocus(rowRemove)
                visible: row.finished
                iconName: "close_rounded"
                tooltip: "Remove from list"
                handler: function () { TransfersProvider.remove(row.recordId) }
            }
        }
        GradientProgress {
            objectName: "rowProgress"
            Layout.fillWidth: true
            Layout.topMargin: 10
            visible: row.active || row.resumable
            implicitHeight: 4
            value: row.progress
            indeterminate: !!row.live && row.live.phase !== "uploading"
        }
    }
    // On the panel itself, not in its content.
    FocusRing {
        parent: row
        shown: row.activeFocus
        controlRadius: row.radius
    }
}
