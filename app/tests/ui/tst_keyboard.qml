import QtQuick
import QtTest
import Ombrel
import Ombrel.State

// The main window used with the keyboard alone, under a real display: every step is a key press
// sent to the window as the window system would send it (no pointer event at all). It opens on
// the first section item; Tab goes round in reading order with the focus ring on each stop; a
// file is chosen through the file dialog, followed to its link card, copied, shown as a QR code
// and revoked through the confirmation; a row of the transfers list is paused and resumed and the
// list's off-screen rows are reached; the settings page signs in and out. Escape closes the
// sign-in sheet, the confirmation and the updates window, and the focus goes back to the opener.
Item {
    id: root

    Component { id: appComponent; OmbrelApp {} }
    property var app: null

    // Older transfers than the window holds on screen at once, so that the list has rows that
    // are made only once it scrolls.
    readonly property int storedCount: 24

    TestCase {
        id: testCase
        name: "Keyboard"
        when: windowShown

        function shell() { return findChild(root.app.contentItem, "shell") }
        function page() { return shell().pages.currentItem }
        function item(name) { return findChild(page(), name) }
        function focused() { return root.app.activeFocusItem }
        function focusedName() { return focused() ? focused().objectName : "" }
        function followed() { return item("currentTransfer") }
        function card() { return findChild(page(), "linkCard") }
        function dialog() { return followed() ? followed().confirmation : null }

        function key(k, modifiers) {
            // Shortcuts go to the window that has the keyboard; with no window manager on the
            // test display, a closed dialog may leave none with it.
            if (!root.app.active) root.app.requestActivate()
            tryVerify(function () { return root.app.active }, 5000, "the window has the keyboard")
            verify(testService.keyClick(root.app, k, modifiers || 0))
        }
        function tab() { key(Qt.Key_Tab) }
        function backtab() { key(Qt.Key_Backtab) }

        // Whether the focus ring of `target` shows (the link field's ring is its box's).
        function ringShown(target) {
            const holder = target.objectName === "linkField" ? findChild(card(), "linkBox") : target
            for (let i = 0; i < holder.children.length; ++i) {
                const child = holder.children[i]
                if (child.objectName === "focusRing") return child.visible
            }
            return false
        }
        // Presses Tab (or Shift+Tab) until the focus is on an item named `name`, at most `limit`
        // times; the names passed on the way, the last one included.
        function tabTo(name, limit, backwards) {
            const passed = []
            for (let i = 0; i < (limit || 12); ++i) {
                if (backwards) backtab()
                else tab()
                passed.push(focusedName())
                if (focusedName() === name) {
                    verify(ringShown(focused()), "the focus ring shows on " + name)
                    return passed
                }
            }
            fail("Tab did not reach " + name + ": " + JSON.stringify(passed))
        }
        function rowOf(target) {
            let it = target
            while (it && it.objectName !== "transferRow") it = it.parent
            return it
        }
        function waitFocus(name) {
            tryVerify(function () { return focusedName() === name }, 5000,
                      "the focus on " + name + ", found " + focusedName() + " " + focused())
        }
        function waitStatus(id, status, timeout) {
            tryVerify(function () {
                const r = TransfersProvider.state.record(id)
                return r !== undefined && r.statusName === status
            }, timeout || 20000, "status " + status)
        }
        // The item whose visible rectangle is inside the visible part of `view`.
        function inView(view, target) {
            const top = target.mapToItem(view, 0, 0).y
            return top >= 0 && top + target.height <= view.height
        }
        // Opens the file dialog with `k` and `modifiers`, and chooses a new file in it.
        function chooseFile(name, size, k, modifiers) {
            const path = testService.makeFile(name, size)
            const files = page().fileDialog
            // The dialog stands for the desktop's own: the file is the one it shows chosen.
            files.currentFolder = "file://" + path.substring(0, path.lastIndexOf("/"))
            files.selectedFile = "file://" + path
            verify(!files.visible)
            key(k, modifiers)
            tryVerify(function () { return files.visible }, 10000, "the file dialog is open")
            files.accept()
            tryCompare(files, "visible", false)
        }

        function initTestCase() {
            const stored = []
            for (let i = 0; i < root.storedCount; ++i) {
                const id = ("S" + String(i).padStart(2, "0")).padEnd(21, "S") + "A"
                stored.push({
                    "id": id, "name": "old-" + i + ".bin", "size": 1048576,
                    "path": "/nowhere/old-" + i + ".bin",
                    "created": new Date(Date.UTC(2024, 0, 1 + i)).toISOString(),
                    "expiresAt": new Date(Date.UTC(2024, 0, 8 + i)).toISOString(),
                    "plan": "free", "link": "http://127.0.0.1:1/t/" + id, "partUrlTtlSeconds": 900,
                    "status": "revoked", "doneChunks": 1, "chunkCount": 1
                })
            }
            verify(testService.writeTransfers(JSON.stringify(stored)))
            root.app = appComponent.createObject(root)
            root.app.visible = true
            root.app.requestActivate()
            verify(waitForRendering(root.app.contentItem))
            tryVerify(function () { return TransfersProvider.ready }, 10000)
            tryVerify(function () { return AccountProvider.ready }, 10000)
        }

        function test_1_opensOnTheFirstSectionAndTabGoesRoundInReadingOrder() {
            waitFocus("navSend")
            // One page is made at the start: the hidden page under a second would take the focus.
            compare(shell().pages.depth, 1)
            verify(ringShown(focused()))
            const forward = []
            for (let i = 0; i < 5; ++i) {
                tab()
                forward.push(focusedName())
                verify(ringShown(focused()), focusedName())
            }
            compare(forward, ["navTransfers", "navSettings", "planLink", "dropZone", "navSend"])
            const backward = []
            for (let i = 0; i < 5; ++i) {
                backtab()
                backward.push(focusedName())
            }
            compare(backward, ["dropZone", "planLink", "navSettings", "navTransfers", "navSend"])

            // Arrows move between the section items; Enter and Space select; Ctrl+1/2/3 too.
            key(Qt.Key_Down)
            compare(focusedName(), "navTransfers")
            compare(SectionProvider.section, "send")
            key(Qt.Key_Space)
            compare(SectionProvider.section, "transfers")
            key(Qt.Key_Down)
            compare(focusedName(), "navSettings")
            key(Qt.Key_Return)
            compare(SectionProvider.section, "settings")
            key(Qt.Key_Up)
            key(Qt.Key_Up)
            compare(focusedName(), "navSend")
            key(Qt.Key_2, Qt.ControlModifier)
            compare(SectionProvider.section, "transfers")
            key(Qt.Key_3, Qt.ControlModifier)
            compare(SectionProvider.section, "settings")
            key(Qt.Key_1, Qt.ControlModifier)
            compare(SectionProvider.section, "send")
            tryVerify(function () { return !shell().pages.busy }, 3000)
            compare(focusedName(), "navSend")
        }

        function test_2_aChosenFileToItsLinkAndRevokedByKeyboard() {
            // Ctrl+O chooses a file.
            chooseFile("keyed.pdf", 3000, Qt.Key_O, Qt.ControlModifier)
            tryVerify(function () { return card() !== null }, 30000, "the link card")
            tryCompare(card(), "linkState", "available", 10000)
            const link = card().link
            const id = followed().recordId

            // The card's controls in reading order: the link field, then its buttons.
            const passed = tabTo("copyLink")
            compare(passed.slice(-2), ["linkField", "copyLink"])
            Platform.copyText("before")
            key(Qt.Key_Return)
            compare(Platform.clipboardText(), link)
            // Ctrl+C on the card (here in the link field, nothing selected) copies the link.
            Platform.copyText("before")
            tabTo("linkField", 1, true)
            key(Qt.Key_C, Qt.ControlModifier)
            compare(Platform.clipboardText(), link)

            tabTo("copyLink", 1)
            tabTo("qrButton", 1)
            key(Qt.Key_Space)
            verify(card().qrPanel.open)
            compare(card().qrButton.text, "Hide QR")
            compare(tabTo("revokeLink", 3), ["openLink", "sendAnother", "revokeLink"])

            // Ctrl+C on its row in the transfers list copies the same link. The list, shown,
            // has the focus on its first row.
            Platform.copyText("before")
            key(Qt.Key_2, Qt.ControlModifier)
            tryVerify(function () { return page().objectName === "transfers" && !shell().pages.busy }, 3000)
            tryVerify(function () { return focusedName() === "transferRow" && rowOf(focused()).index === 0 },
                      3000, "the focus on the first row")
            verify(ringShown(focused()))
            compare(rowOf(focused()).recordId, id)
            key(Qt.Key_C, Qt.ControlModifier)
            tryVerify(function () { return Platform.clipboardText() === link }, 5000, "the row's link copied")
            key(Qt.Key_1, Qt.ControlModifier)
            tryVerify(function () { return page().objectName === "send" && !shell().pages.busy }, 3000)
            tryVerify(function () { return card() !== null && card().available }, 5000)
            tabTo("revokeLink", 12)

            // The confirmation opens on "Keep"; Escape closes it, and so does Enter on "Keep",
            // both without an answer, the focus back on "Revoke link".
            key(Qt.Key_Return)
            tryVerify(function () { return dialog() !== null && dialog().opened })
            let confirm = dialog()
            compare(focused(), confirm.keepButton)
            verify(ringShown(focused()))
            key(Qt.Key_Escape)
            tryVerify(function () { return dialog() === null })
            compare(focusedName(), "revokeLink")
            key(Qt.Key_Return)
            tryVerify(function () { return dialog() !== null && dialog().opened })
            key(Qt.Key_Return)
            tryVerify(function () { return dialog() === null })
            compare(focusedName(), "revokeLink")
            compare(TransfersProvider.state.record(id).statusName, "ready")

            key(Qt.Key_Space)
            tryVerify(function () { return dialog() !== null && dialog().opened })
            confirm = dialog()
            tab()
            compare(focused(), confirm.revokeButton)
            key(Qt.Key_Return)
            waitStatus(id, "revoked")
        }

        function test_3_pauseAndResumeARowAndReachEveryRow() {
            // Back to the drop zone for the next file.
            for (let i = 0; i < 12 && !(item("dropView") && item("dropView").visible); ++i) {
                tab()
                if (focusedName() === "sendAnother" || focusedName() === "sendAnotherText")
                    key(Qt.Key_Return)
            }
            tryVerify(function () { return item("dropView") && item("dropView").visible })
            testService.stallParts(30000)
            // Enter on the drop zone chooses one too.
            tabTo("dropZone", 8)
            chooseFile("long.mov", 40 * 1024 * 1024, Qt.Key_Return)
            tryVerify(function () { return followed() !== null && followed().status === "uploading" }, 20000)
            const id = followed().recordId

            key(Qt.Key_2, Qt.ControlModifier)
            tryVerify(function () { return !shell().pages.busy }, 3000)
            const list = page()
            compare(list.objectName, "transfers")
            compare(list.count, root.storedCount + 2)

            // Tab reaches the newest row and its buttons.
            tabTo("rowPause", 12)
            compare(rowOf(focused()).recordId, id)
            key(Qt.Key_Return)
            testService.clearServiceFaults()
            waitStatus(id, "paused")
            // The pressed button went; its row keeps the focus.
            waitFocus("transferRow")
            compare(rowOf(focused()).recordId, id)
            tabTo("rowResume", 2)
            compare(rowOf(focused()).recordId, id)
            key(Qt.Key_Space)
            waitStatus(id, "uploading", 20000)

            // Tab goes on row by row past the screen's end: every row takes the focus, each one
            // comes into view when it does, and after the last the focus goes round to the start.
            const reached = []
            for (let i = 0; i < 4 * list.count && focusedName() !== "navSend"; ++i) {
                tab()
                if (focusedName() === "transferRow") {
                    reached.push(focused().index)
                    verify(inView(list, focused()), "row " + focused().index + " in view")
                    verify(ringShown(focused()))
                }
            }
            compare(focusedName(), "navSend", JSON.stringify(reached))
            const every = []
            for (let i = 0; i < list.count; ++i) every.push(i)
            compare(reached, every.slice(1))
            // Shift+Tab from the start comes back to the last row's last button, in view.
            backtab()
            compare(focusedName(), "rowRemove")
            compare(rowOf(focused()).index, list.count - 1)
            verify(inView(list, focused()))

            // PageUp, Home, PageDown and End scroll the list.
            tabTo("navSend", 3)
            key(Qt.Key_Home)
            tryVerify(function () { return list.atYBeginning })
            key(Qt.Key_PageDown)
            tryVerify(function () { return !list.atYBeginning })
            const after = list.contentY
            key(Qt.Key_End)
            tryVerify(function () { return list.atYEnd })
            key(Qt.Key_PageUp)
            tryVerify(function () { return !list.atYEnd })
            verify(list.contentY > after)
            key(Qt.Key_Home)
            tryVerify(function () { return list.atYBeginning })
            TransfersProvider.pause(id)
        }

        function test_4_signInAndOutOnTheSettingsPageByKeyboard() {
            key(Qt.Key_3, Qt.ControlModifier)
            tryVerify(function () { return !shell().pages.busy }, 3000)
            tabTo("signInButton", 8)
            const opener = focused()

            // Escape closes the sheet; the focus goes back to the button that opened it.
            key(Qt.Key_Return)
            tryVerify(function () { return SignIn.current !== null && SignIn.current.opened })
            waitFocus("emailField")
            key(Qt.Key_Escape)
            tryVerify(function () { return SignIn.current === null })
            compare(focused(), opener)

            key(Qt.Key_Space)
            tryVerify(function () { return SignIn.current !== null && SignIn.current.opened })
            waitFocus("emailField")
            // Tab goes through the sheet in reading order and stays in it.
            const order = []
            for (let i = 0; i < 8; ++i) {
                tab()
                order.push(focusedName())
                if (focusedName() === "emailField") break
            }
            compare(order, ["passwordField", "showPasswordButton", "registerLink", "resetLink",
                            "closeButton", "emailField"])
            verify(testService.keyClicks(root.app, testService.freeEmail()))
            key(Qt.Key_Return)
            compare(focusedName(), "passwordField")
            verify(testService.keyClicks(root.app, testService.freePassword()))
            key(Qt.Key_Return)
            tryVerify(function () { return AccountProvider.state.signedIn }, 10000)
            tryVerify(function () { return SignIn.current === null })
            tryVerify(function () { return AccountProvider.state.hasPlan }, 10000)

            // F5 checks the plan again.
            const plans = function () {
                return testService.serviceRequests().filter(function (r) { return r === "GET /v1/me" }).length
            }
            const before = plans()
            key(Qt.Key_F5)
            tryVerify(function () { return plans() > before }, 10000)

            tabTo("signOutButton", 4)
            key(Qt.Key_Return)
            tryVerify(function () { return !AccountProvider.state.signedIn }, 10000)
        }

        function test_5_escapeClosesTheUpdatesWindowAndTheFocusStays() {
            tabTo("updatesLine", 12)
            key(Qt.Key_Return)
            const updates = root.app.updateWindow
            tryCompare(updates, "visible", true)
            tryVerify(function () {
                return updates.activeFocusItem !== null && updates.activeFocusItem.objectName === "closeUpdateButton"
            }, 5000, "the focus on the updates window's first button")
            tryVerify(function () { return Updater.status !== "checking" }, 10000)
            verify(testService.keyClick(updates, Qt.Key_Escape))
            tryCompare(updates, "visible", false)
            // The main window has the keyboard again, with the focus where it was.
            tryVerify(function () { return root.app.active }, 5000)
            waitFocus("updatesLine")
            // The page scrolled to show the line when it took the focus, and scrolls by keys.
            verify(inView(page(), focused()))
            key(Qt.Key_Home)
            tryVerify(function () { return page().atYBeginning })
            key(Qt.Key_End)
            tryVerify(function () { return page().atYEnd })
        }
    }
}
