import QtQuick
import QtTest
import Ombrel
import Ombrel.State

// The send flow end to end in the main window as the program opens it, under a real display:
// files dropped with real drag and drop events, the transfer followed through its phases to the
// link card, the link read back from a screenshot of its QR code, pause and resume from both
// pages, and cancel, discard and revoke through the confirmation.
Item {
    id: root

    Component { id: appComponent; OmbrelApp {} }

    // Titles the send page showed, and the live phases the controller published, in order.
    property var titlesSeen: []
    property var phasesSeen: []
    property bool pauseUsableWhileHashing: false
    property var app: null

    Connections {
        target: TransfersProvider
        function onStateChanged() {
            const state = TransfersProvider.state
            for (let i = 0; i < state.count; ++i) {
                const live = state.progressOf(state.recordAt(i).id)
                if (live && root.phasesSeen[root.phasesSeen.length - 1] !== live.phase)
                    root.phasesSeen.push(live.phase)
            }
            if (root.app) Qt.callLater(root.noteTitle)
        }
    }

    // The page's phase title once it has redrawn for the latest snapshot.
    function noteTitle() {
        const title = testCase.findChild(root.app.contentItem, "phaseTitle")
        if (title && title.visible && root.titlesSeen[root.titlesSeen.length - 1] !== title.text) {
            root.titlesSeen.push(title.text)
            const pause = testCase.findChild(root.app.contentItem, "pauseButton")
            if (title.text === "Reading and fingerprinting\u2026" && pause.enabled)
                root.pauseUsableWhileHashing = true
        }
    }

    TestCase {
        id: testCase
        name: "SendFlow"
        when: windowShown

        readonly property var linkPattern: /^http:\/\/127\.0\.0\.1:\d+\/t\/([A-Za-z0-9_-]{22})#k=[A-Za-z0-9_-]{43}$/

        // A click in the middle of `target` once its layout has placed it (a button that has just
        // appeared may not be where it will be drawn yet).
        function press(target) {
            verify(target !== null && target !== undefined, "nothing to click")
            waitForItemPolished(target.parent)
            if (target.parent && target.parent.parent) waitForItemPolished(target.parent.parent)
            mouseClick(target)
        }
        function shell() { return findChild(root.app.contentItem, "shell") }
        function page() { return shell().pages.currentItem }
        function item(name) { return findChild(page(), name) }
        function navigate(name) {
            press(findChild(root.app.contentItem, name))
            tryVerify(function () { return !shell().pages.busy }, 3000)
        }
        function dropZoneShown() {
            const view = item("dropView")
            return view !== null && view.visible
        }
        function followed() { return item("currentTransfer") }
        function recordOf(id) { return TransfersProvider.state.record(id) }
        function waitStatus(id, status, timeout) {
            const deadline = Date.now() + (timeout || 20000)
            let r = recordOf(id)
            while (!(r !== undefined && r.statusName === status) && Date.now() < deadline) {
                wait(50)
                r = recordOf(id)
            }
            verify(r !== undefined && r.statusName === status,
                   "status " + status + ", found " + (r ? r.statusName + " " + r.error : "no record"))
        }
        function drop(paths) {
            return testService.dragFiles(item("dropZone"), paths, true)
        }
        function dialog() { return followed() ? followed().confirmation : null }

        function initTestCase() {
            root.app = appComponent.createObject(root)
            root.app.visible = true
            verify(waitForRendering(root.app.contentItem))
            tryVerify(function () { return TransfersProvider.ready }, 10000)
        }

        function test_1_dropZoneTakesExactlyOneFile() {
            verify(dropZoneShown())
            compare(item("dropHeading").text, "Drop a file here")
            testService.hoverFiles(item("dropZone"), [testService.makeFile("hover.bin", 10)])
            tryCompare(item("dropHeading"), "text", "Release to encrypt and send")
            verify(item("dropZone").highlighted)
            testService.leaveDrag(item("dropZone"))
            tryCompare(item("dropHeading"), "text", "Drop a file here")

            const a = testService.makeFile("a.bin", 10)
            const b = testService.makeFile("b.bin", 10)
            drop([a, b])
            const notice = item("dropNotice")
            verify(notice.visible)
            compare(notice.text, "One file at a time \u2014 zip a folder first.")
            compare(TransfersProvider.state.count, 0)
            // A folder starts nothing and shows nothing (the notice goes with the next start).
            const folder = a.substring(0, a.lastIndexOf("/"))
            drop([folder])
            wait(200)
            verify(!item("dropNotice").visible)
            compare(TransfersProvider.state.count, 0)
            verify(dropZoneShown())
        }

        function test_2_droppedFileBecomesALinkWithAWorkingQrCode() {
            root.phasesSeen = []
            const path = testService.makeFile("report.pdf", 20 * 1024 * 1024)
            verify(drop([path]))
            tryVerify(function () { return followed() !== null }, 20000, "the transfer is followed")
            const id = followed().recordId
            const card = function () { return findChild(page(), "linkCard") }
            tryVerify(function () { return card() !== null }, 30000, "the link card")
            compare(root.phasesSeen.filter(function (p, i, all) { return all.indexOf(p) === i }),
                    ["hashing", "creating", "uploading", "finishing"])
            tryCompare(card(), "linkState", "available", 10000)
            const link = card().linkField.text
            const match = linkPattern.exec(link)
            verify(match !== null, link)
            compare(match[1], id)
            compare(link, recordOf(id).link + link.substring(link.indexOf("#")))
            compare(findChild(card(), "linkSummary").text.indexOf("report.pdf  \u00b7  20.0 MB  \u00b7  expires in 7 days"), 0)

            // The QR code, from a screenshot of the window, reads back as exactly the link.
            verify(!card().qrPanel.open)
            compare(card().qrPanel.height, 0)
            compare(card().qrButton.text, "Show QR")
            press(card().qrButton)
            compare(card().qrButton.text, "Hide QR")
            compare(card().qrButton.iconName, "qr_code_2_rounded")
            tryCompare(card().qrPanel, "height", 12 + 200)
            compare(card().qrCode.width, 176)
            waitForRendering(card())
            const shot = testService.shootItem(card().qrCode, "qr.png")
            verify(shot.length > 0)
            compare(testService.decodeQr(shot), link)
            press(card().qrButton)
            compare(card().qrButton.text, "Show QR")
            tryCompare(card().qrPanel, "height", 0)

            const shown = shell().copyConfirmation.shownCount
            press(card().copyButton)
            compare(Platform.clipboardText(), link)
            compare(shell().copyConfirmation.shownCount, shown + 1)
            verify(shell().copyConfirmation.visible)
            press(card().openButton)
            const opened = Platform.opened()
            compare(opened[opened.length - 1], link)

            // Put away: the drop zone returns and this transfer is not shown again.
            press(item("sendAnother"))
            tryVerify(dropZoneShown)
            verify(SendSession.dismissed.indexOf(id) >= 0)
        }

        function test_3_pauseAndResumeFromTheSendPage() {
            root.titlesSeen = []
            root.pauseUsableWhileHashing = false
            testService.stallParts(30000)
            const path = testService.makeFile("movie.mp4", 40 * 1024 * 1024)
            verify(drop([path]))
            // The second transfer of a run is followed from its first moment.
            tryVerify(function () { return followed() !== null }, 10000)
            verify(followed().recordId.indexOf("pending-") === 0)
            tryVerify(function () { return followed() !== null && followed().status === "uploading" }, 20000)
            const id = followed().recordId
            tryVerify(function () { return item("pauseButton").enabled }, 10000)
            compare(item("phaseTitle").text, "Encrypting and uploading")
            verify(item("phaseDetail").text.indexOf(" of 40.0 MB  \u00b7  ") > 0, item("phaseDetail").text)
            compare(item("fileFacts").text, "40.0 MB  \u00b7  5 parts of 8.00 MB")
            compare(root.titlesSeen[0], "Reading and fingerprinting\u2026")
            verify(root.titlesSeen.indexOf("Creating the transfer\u2026") > 0, JSON.stringify(root.titlesSeen))
            verify(!root.pauseUsableWhileHashing, "Pause is disabled while fingerprinting")
            verify(!item("resumeButton").visible)
            compare(item("cancelButton").text, "Cancel")

            // The focus of the button that goes is handed on (keyboard focus needs the window active).
            root.app.requestActivate()
            tryVerify(function () { return root.app.active }, 5000, "the window has the keyboard")
            item("pauseButton").forceActiveFocus(Qt.TabFocusReason)
            press(item("pauseButton"))
            testService.clearServiceFaults()
            waitStatus(id, "paused")
            tryCompare(item("phaseTitle"), "text", "Paused")
            tryVerify(function () { return item("resumeButton").activeFocus }, 5000,
                      "Resume has the focus")
            verify(/^\d of 5 parts are already on the server\.$/.test(item("phaseDetail").text),
                   item("phaseDetail").text)
            verify(item("resumeButton").visible)
            verify(!item("pauseButton").visible)
            compare(item("cancelButton").text, "Discard")
            verify(item("sendAnotherText").visible)

            press(item("resumeButton"))
            tryVerify(function () { return findChild(page(), "linkCard") !== null }, 30000)
            compare(recordOf(id).statusName, "ready")
        }

        function test_4_cancelAsksAndOnlyRevokeRevokes() {
            // The link of the last transfer: revoked through its own dialog with the default texts.
            press(item("revokeLink"))
            tryVerify(function () { return dialog() !== null && dialog().opened })
            compare(dialog().title, "Revoke this link?")
            compare(dialog().body, "The file is deleted from the server right away. Anyone who has the link will see \u201cnot found\u201d.")
            const readyId = followed().recordId
            press(dialog().keepButton)
            tryVerify(function () { return dialog() === null })
            compare(recordOf(readyId).statusName, "ready")

            testService.stallParts(30000)
            verify(item("sendAnother") !== null)
            press(item("sendAnother"))
            tryVerify(dropZoneShown)
            verify(drop([testService.makeFile("notes.txt", 12 * 1024 * 1024)]))
            tryVerify(function () { return followed() !== null && followed().status === "uploading" }, 20000)
            const id = followed().recordId

            // A click outside the dialog closes it and does nothing.
            press(item("cancelButton"))
            tryVerify(function () { return dialog() !== null && dialog().opened })
            compare(dialog().title, "Cancel this transfer?")
            compare(dialog().body, "Parts already uploaded are deleted from the server. You can start again any time.")
            compare(dialog().keepButton.text, "Keep")
            compare(dialog().revokeButton.text, "Revoke")
            mouseClick(root.app.contentItem, 5, 5)
            tryVerify(function () { return dialog() === null })
            compare(recordOf(id).statusName, "uploading")
            // Keep leaves it too.
            press(item("cancelButton"))
            tryVerify(function () { return dialog() !== null && dialog().opened })
            press(dialog().keepButton)
            tryVerify(function () { return dialog() === null })
            compare(recordOf(id).statusName, "uploading")
            // Revoke revokes, and the drop zone returns.
            press(item("cancelButton"))
            tryVerify(function () { return dialog() !== null && dialog().opened })
            press(dialog().revokeButton)
            waitStatus(id, "revoked")
            tryVerify(dropZoneShown)
            testService.clearServiceFaults()
        }

        function test_5_pauseAndResumeFromTheTransfersPage() {
            testService.stallParts(30000)
            // More parts than uploads in flight, so that one is left when the pause lands.
            verify(drop([testService.makeFile("slides.pptx", 40 * 1024 * 1024)]))
            tryVerify(function () { return followed() !== null && followed().status === "uploading" }, 20000)
            const id = followed().recordId
            navigate("navTransfers")
            const row = function () {
                const list = page()
                for (let i = 0; i < list.contentItem.children.length; ++i) {
                    const child = list.contentItem.children[i]
                    if (child.recordId === id) return child
                }
                return null
            }
            // Rows are reused as the list changes: find the button again right before each click.
            // A click can land while the list is still placing the row: click again until the
            // button itself reports it.
            const pressRow = function (name) {
                for (let attempt = 0; attempt < 5; ++attempt) {
                    waitForItemPolished(page())
                    tryVerify(function () { return row() !== null && findChild(row(), name).visible })
                    const button = findChild(row(), name)
                    let taken = false
                    const note = function () { taken = true }
                    button.clicked.connect(note)
                    mouseClick(button)
                    button.clicked.disconnect(note)
                    if (taken) return
                    wait(100)
                }
                fail("the row's " + name + " button took no click")
            }
            pressRow("rowPause")
            testService.clearServiceFaults()
            waitStatus(id, "paused")
            tryVerify(function () { return findChild(row(), "rowResume").visible })
            verify(!findChild(row(), "rowPause").visible)
            pressRow("rowResume")
            waitStatus(id, "ready", 30000)
            tryVerify(function () { return findChild(row(), "rowCopy").visible })

            // Back on the send page the transfer still is the followed one, now with its link;
            // Discard on a revoked one is not offered, as it has left the page.
            navigate("navSend")
            tryVerify(function () { return findChild(page(), "linkCard") !== null }, 10000)
            compare(followed().recordId, id)
        }

        function test_6_aFailedTransferCanBeResumedOrDiscarded() {
            press(item("sendAnother"))
            tryVerify(dropZoneShown)
            testService.failParts(1000)
            verify(drop([testService.makeFile("broken.bin", 1024)]))
            tryVerify(function () { return followed() !== null && followed().status === "failed" }, 30000)
            testService.clearServiceFaults()
            compare(item("phaseTitle").text, "Stopped")
            const error = recordOf(followed().recordId).error
            verify(error.length > 0)
            compare(item("phaseDetail").text, error)
            compare(item("phaseDetail").color, Brand.error)
            compare(item("statusPill").label, "Failed")
            verify(item("resumeButton").visible)
            verify(item("sendAnotherText").visible)
            verify(!item("pauseButton").visible)
            compare(item("cancelButton").text, "Discard")
            const id = followed().recordId
            press(item("cancelButton"))
            tryVerify(function () { return dialog() !== null && dialog().opened })
            compare(dialog().title, "Cancel this transfer?")
            press(dialog().revokeButton)
            waitStatus(id, "revoked")
            tryVerify(dropZoneShown)
        }

        function test_7_factsFollowThePlan() {
            const titles = function () {
                const facts = []
                const view = item("dropView")
                for (const name of ["End-to-end encrypted", "Link lives 7 days", "Link lives 30 days",
                                    "Up to 2 GB", "Up to 50 GB", "HARBRIX Plus",
                                    "Free \u00b7 sign in for 50 GB"]) {
                    if (findText(view, name)) facts.push(name)
                }
                return facts
            }
            compare(titles(), ["End-to-end encrypted", "Link lives 7 days", "Up to 2 GB",
                               "Free \u00b7 sign in for 50 GB"])
            AccountProvider.signIn(testService.plusEmail(), testService.plusPassword())
            tryVerify(function () { return AccountProvider.state.isPlus }, 10000)
            compare(titles(), ["End-to-end encrypted", "Link lives 30 days", "Up to 50 GB",
                               "HARBRIX Plus"])
        }

        // A click on the zone opens the file dialog; cancelling it changes nothing, a chosen file
        // is sent.
        function test_8_pickingAFile() {
            verify(dropZoneShown())
            const dialog = page().fileDialog
            const count = TransfersProvider.state.count
            openDialog(dialog)
            dialog.reject()
            tryCompare(dialog, "visible", false)
            wait(200)
            compare(TransfersProvider.state.count, count)
            verify(dropZoneShown())

            const path = testService.makeFile("picked.csv", 3000)
            dialog.currentFolder = "file://" + path.substring(0, path.lastIndexOf("/"))
            dialog.selectedFile = "file://" + path
            openDialog(dialog)
            dialog.accept()
            tryCompare(TransfersProvider.state, "count", count + 1, 10000)
            tryVerify(function () { return findChild(page(), "linkCard") !== null }, 30000)
            compare(followed().record.name, "picked.csv")
        }

        // Clicks the drop zone until the file dialog shows: a popup that an earlier step closed
        // (or the dialog just cancelled) may still be closing, and takes the first click.
        function openDialog(dialog) {
            tryVerify(function () {
                if (!dialog.visible) press(item("dropZone"))
                return dialog.visible
            }, 20000)
        }

        // A visible text item below `item` that reads `text`.
        function findText(item, text) {
            if (item.visible === false) return false
            if (item.text === text) return true
            for (let i = 0; i < item.children.length; ++i) {
                if (findText(item.children[i], text)) return true
            }
            return false
        }
    }
}
