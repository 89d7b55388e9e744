import QtQuick
import QtTest
import Ombrel
import Ombrel.State

// The shell with the real controllers against the local service and panel: navigation, the
// running-transfers badge, the plan card in each account state, and the drag strip.
Item {
    id: root
    width: 1080
    height: 720

    Shell { id: shell; anchors.fill: parent }

    TestCase {
        name: "Shell"
        when: windowShown

        function badge() { return findChild(findChild(shell, "navTransfers"), "badge") }
        function planText(name) { return findChild(shell, name) }

        function test_1_startsOnSendAndNavigates() {
            compare(SectionProvider.section, "send")
            compare(shell.pages.currentItem.objectName, "send")
            verify(findChild(shell, "navSend").selected)
            const first = shell.pages.currentItem
            mouseClick(findChild(shell, "navSettings"))
            compare(SectionProvider.section, "settings")
            tryCompare(shell.pages, "busy", false)
            compare(shell.pages.currentItem.objectName, "settings")
            verify(findChild(shell, "navSettings").selected)
            verify(!findChild(shell, "navSend").selected)
            // Back to send: a new page instance, not the old one.
            mouseClick(findChild(shell, "navSend"))
            tryCompare(shell.pages, "busy", false)
            compare(shell.pages.currentItem.objectName, "send")
            verify(shell.pages.currentItem !== first)
            // Tapping the selected item changes nothing.
            const current = shell.pages.currentItem
            mouseClick(findChild(shell, "navSend"))
            compare(shell.pages.currentItem, current)
        }

        function test_2_planCardSignedOutOpensSignIn() {
            tryVerify(function () { return AccountProvider.ready }, 10000)
            compare(planText("planWord").text, "FREE")
            compare(planText("planIcon").name, "lock_outline_rounded")
            compare(planText("planLimits").text, "2 GB per transfer · 7 days")
            const link = planText("planLink")
            verify(link.visible)
            compare(link.text, "Sign in with HARBRIX →")
            mouseClick(link)
            const sheet = SignIn.current
            verify(sheet !== null, "the sign-in sheet opened")
            tryCompare(sheet, "opened", true)
            sheet.close()
            tryVerify(function () { return SignIn.current === null }, 3000)
        }

        function test_3_planCardWhileThePlanIsFetchedAndWhenPlus() {
            // The plan answer is held: signed in, no plan yet.
            testService.stallPlan(20000)
            let answered = false
            AccountProvider.signIn(testService.plusEmail(), testService.plusPassword())
                .then(function () { answered = true })
            tryVerify(function () { return AccountProvider.state.signedIn }, 10000)
            verify(!AccountProvider.state.hasPlan)
            compare(planText("planWord").text, "FREE")
            compare(planText("planLink").text, "Renew at " + BuildInfo.accountSiteHost + " →")
            mouseClick(planText("planLink"))
            const opened = Platform.opened()
            compare(opened[opened.length - 1], String(BuildInfo.accountSite))
            testService.releaseStalls()
            AccountProvider.refresh()
            tryVerify(function () { return AccountProvider.state.isPlus }, 10000)
            compare(planText("planWord").text, "PLUS")
            compare(planText("planIcon").name, "verified_rounded")
            compare(planText("planLimits").text, "50 GB per transfer · 30 days")
            verify(!planText("planLink").visible)
            tryVerify(function () { return answered }, 10000)
            AccountProvider.signOut()
            tryVerify(function () { return !AccountProvider.state.signedIn }, 10000)
            compare(planText("planWord").text, "FREE")
        }

        function statusOf(id) {
            const record = TransfersProvider.state.record(id)
            return record ? record.statusName : ""
        }

        function test_4_badgeCountsRunningTransfers() {
            tryVerify(function () { return TransfersProvider.ready }, 10000)
            verify(!badge().visible)
            // Uploads that cannot finish: every part is held by the service.
            testService.stallParts(60000)

            // A paused transfer: six parts, paused while its first four are held; once they are
            // let through, its workers stop before the next part.
            let pausedId = ""
            TransfersProvider.send(testService.makeFile("paused.bin", 5 * 8388608 + 1))
            tryVerify(function () {
                const r = TransfersProvider.state.recordAt(0)
                if (r && r.statusName === "uploading") pausedId = r.id
                return pausedId !== ""
            }, 20000)
            tryCompare(shell, "runningCount", 1, 20000)
            TransfersProvider.pause(pausedId)
            testService.clearServiceFaults()
            tryVerify(function () { return statusOf(pausedId) === "paused" }, 30000)
            compare(shell.runningCount, 0)
            verify(!badge().visible)

            // Two uploads held again: the badge counts them, not the paused one.
            testService.stallParts(60000)
            TransfersProvider.send(testService.makeFile("a.bin", 3 * 1024 * 1024))
            TransfersProvider.send(testService.makeFile("b.bin", 3 * 1024 * 1024))
            tryCompare(shell, "runningCount", 2, 20000)
            verify(badge().visible)
            compare(findChild(badge(), "badgeText").text, "2")
            compare(statusOf(pausedId), "paused")
            testService.clearServiceFaults()
            tryCompare(shell, "runningCount", 0, 30000)
            verify(!badge().visible)
        }

        function test_5_dragStripToggleMaximised() {
            const strip = findChild(shell, "dragStrip")
            compare(strip.height, 12)
            const window = root.Window.window
            const before = window.visibility
            mouseDoubleClickSequence(strip, 100, 6)
            tryVerify(function () { return window.visibility === Window.Maximized }, 3000)
            mouseDoubleClickSequence(strip, 100, 6)
            tryVerify(function () { return window.visibility !== Window.Maximized }, 3000)
        }
    }
}
