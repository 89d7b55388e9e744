import QtQuick
import QtTest
import Ombrel
import Ombrel.State

// Not a test: scripts/screenshots runs it to save what each page looks like, light and dark,
// into the folder given as `shotsDir`.
Item {
    id: root
    width: 1080
    height: 720

    Shell { id: shell; anchors.fill: parent }
    Component { id: updateComponent; UpdateWindow {} }

    TestCase {
        name: "Screenshots"
        when: windowShown

        function save(name, item) {
            // The window's content holds the popups too.
            const content = item || root.Window.contentItem
            wait(450)
            waitForRendering(content)
            let done = false
            content.grabToImage(function (result) {
                result.saveToFile(shotsDir + "/" + name + ".png")
                done = true
            })
            tryVerify(function () { return done }, 5000)
        }

        function shoot(theme) {
            Brand.isDark = theme === "dark"
            for (const key of ["send", "transfers", "settings"]) {
                SectionProvider.select(key)
                save(key + "-" + theme)
            }
            SectionProvider.select("send")
            const sheet = SignIn.showSignIn(shell)
            save("sign-in-" + theme)
            sheet.emailField.text = "someone@example"
            sheet.passwordField.text = "secret"
            save("sign-in-filled-" + theme)
            mouseClick(sheet.submitButton)
            save("sign-in-invalid-" + theme)
            sheet.close()
        }

        function shootUpdates(theme) {
            const dialog = createTemporaryObject(updateComponent, root)
            dialog.showCentered()
            for (const [version, status] of [["9.9.9", "available"], ["0.1.0", "upToDate"], ["x", "failed"]]) {
                testService.writeFeed(version)
                Updater.checkNow()
                tryCompare(Updater, "status", status, 10000)
                save("update-" + status + "-" + theme, dialog.contentItem)
            }
            dialog.close()
        }

        // The current screen in both themes.
        function both(name) {
            const dark = Brand.isDark
            Brand.isDark = false
            save(name + "-light")
            Brand.isDark = true
            save(name + "-dark")
            Brand.isDark = dark
        }
        function page() { return shell.pages.currentItem }
        // The keyboard focus (and so its ring) on `item`, in both themes.
        function focusBoth(name, item) {
            item.forceActiveFocus(Qt.TabFocusReason)
            both("focus-" + name)
        }

        // The send flow and the transfers list, after the other pages.
        function test_theSendFlow() {
            SectionProvider.select("send")
            tryVerify(function () { return TransfersProvider.ready }, 10000)
            const zone = findChild(page(), "dropZone")
            focusBoth("section-item", findChild(shell, "navSend"))
            focusBoth("text-link", findChild(shell, "planLink"))
            focusBoth("drop-zone", zone)
            testService.hoverFiles(zone, [testService.makeFile("hover.bin", 10)])
            both("send-dragging")
            testService.leaveDrag(zone)
            testService.dragFiles(zone, [testService.makeFile("a.bin", 1), testService.makeFile("b.bin", 1)], true)
            both("send-two-files")

            testService.stallParts(60000)
            testService.dragFiles(zone, [testService.makeFile("Quarterly report 2026.pdf", 44 * 1024 * 1024)], true)
            tryVerify(function () {
                const current = findChild(page(), "currentTransfer")
                return current && current.status === "uploading"
            }, 20000)
            both("send-uploading")
            const current = findChild(page(), "currentTransfer")
            mouseClick(findChild(page(), "cancelButton"))
            tryVerify(function () { return current.confirmation && current.confirmation.opened })
            both("send-cancel-dialog")
            current.confirmation.close()
            tryVerify(function () { return current.confirmation === null })
            wait(300)
            mouseClick(findChild(page(), "pauseButton"))
            testService.clearServiceFaults()
            tryVerify(function () { return current.status === "paused" }, 20000)
            both("send-paused")
            mouseClick(findChild(page(), "resumeButton"))
            tryVerify(function () { return findChild(page(), "linkCard") !== null }, 30000)
            const card = findChild(page(), "linkCard")
            tryCompare(card, "linkState", "available", 10000)
            both("send-link")
            focusBoth("link-field", card.linkField)
            focusBoth("button", card.copyButton)
            focusBoth("text-button", findChild(page(), "revokeLink"))
            mouseClick(card.qrButton)
            wait(300)
            both("send-link-qr")

            // A second one paused and a third revoked, for the list.
            mouseClick(findChild(page(), "sendAnother"))
            testService.stallParts(60000)
            // More parts than upload workers: a pause lets the parts in flight end and stops
            // before the next, so with every part in flight at once it would never stop.
            testService.dragFiles(findChild(page(), "dropZone"), [testService.makeFile("holiday.mov", 60 * 1024 * 1024)], true)
            tryVerify(function () {
                const c = findChild(page(), "currentTransfer")
                return c && c.status === "uploading"
            }, 20000)
            const second = findChild(page(), "currentTransfer").recordId
            TransfersProvider.pause(second)
            testService.clearServiceFaults()
            tryVerify(function () { return TransfersProvider.state.record(second).statusName === "paused" }, 20000)
            testService.stallParts(60000)
            TransfersProvider.send(testService.makeFile("notes.txt", 12 * 1024 * 1024))
            tryVerify(function () { return TransfersProvider.state.recordAt(0).statusName === "uploading" }, 20000)
            const third = TransfersProvider.state.recordAt(0).id
            SectionProvider.select("transfers")
            both("transfers-running")
            TransfersProvider.revoke(third)
            testService.clearServiceFaults()
            tryVerify(function () { return TransfersProvider.state.record(third).statusName === "revoked" }, 20000)
            both("transfers-list")
            const first = page().itemAtIndex(0)
            focusBoth("row", first)
            focusBoth("row-button", findChild(first, "rowRemove").visible ? findChild(first, "rowRemove")
                                                                          : findChild(first, "rowRevoke"))
        }

        function test_shots() {
            tryVerify(function () { return AccountProvider.ready }, 10000)
            shoot("light")
            shootUpdates("light")
            shoot("dark")
            shootUpdates("dark")
            AccountProvider.signIn(testService.plusEmail(), testService.plusPassword())
            tryVerify(function () { return AccountProvider.state.isPlus }, 10000)
            SectionProvider.select("settings")
            Brand.isDark = false
            save("settings-plus-light")
            Brand.isDark = true
            save("settings-plus-dark")
            AccountProvider.signOut()
            tryVerify(function () { return !AccountProvider.state.signedIn }, 10000)
            AccountProvider.signIn(testService.freeEmail(), testService.freePassword())
            tryVerify(function () { return AccountProvider.state.hasPlan }, 10000)
            save("settings-free-dark")
            Brand.isDark = false
            save("settings-free-light")
            focusBoth("settings-line", findChild(page(), "updatesLine"))
            focusBoth("subscribe-strip", findChild(page(), "subscribeStrip"))
        }
    }
}
