import QtQuick
import QtTest
import Ombrel
import Ombrel.State

// The settings page against the real controllers: the account card in each state, the engine's
// facts, the version and the actions.
Item {
    id: root
    width: 1080
    height: 900

    Component { id: pageComponent; SettingsPage { anchors.fill: parent } }
    Component { id: updateComponent; UpdateWindow {} }

    TestCase {
        name: "Settings"
        when: windowShown

        function text(page, name) { return findChild(page, name).text }
        function trailing(page, line) { return findChild(findChild(page, line), "lineTrailing").text }

        function test_1_signedOutAndEngineFacts() {
            const page = createTemporaryObject(pageComponent, root)
            tryVerify(function () { return AccountProvider.ready }, 10000)
            compare(text(page, "accountTitle"), "Free")
            compare(text(page, "planChip"), "FREE")
            // The plans' sentence wraps, and the card grows to hold every line of it.
            const card = findChild(page, "accountCard")
            const status = findChild(page, "accountStatus")
            verify(status.lineCount > 1)
            tryVerify(function () {
                return status.mapToItem(card, 0, status.contentHeight).y <= card.height - 16
            }, 2000, "the last line ends " + status.mapToItem(card, 0, status.contentHeight).y
                     + " into a card " + card.height + " high")
            verify(findChild(page, "signInButton").visible)
            verify(!findChild(page, "signOutButton").visible)
            compare(trailing(page, "versionLine"), BuildInfo.version + " (" + "1" + ")")
            // The build's own service: where it stores uploads is said.
            compare(findChild(findChild(page, "serverLine"), "lineSubtitle").text,
                    "Only sealed bytes and sealed metadata are uploaded. Storage in Falkenstein, Germany (EU).")
            tryVerify(function () { return EngineInfo.ready }, 10000)
            compare(trailing(page, "encryptionLine"), "XChaCha20-Poly1305 · " + EngineInfo.cipherName)
            verify(EngineInfo.cipherName.length > 0)
            mouseClick(findChild(page, "dataFolderLine"))
            const opened = Platform.opened()
            compare(opened[opened.length - 1], "file://" + EngineInfo.dataDir)
        }

        function test_2_signedInStates() {
            const page = createTemporaryObject(pageComponent, root)
            // Checking: the plan answer is held.
            testService.stallPlan(20000)
            AccountProvider.signIn(testService.freeEmail(), testService.freePassword())
            tryVerify(function () { return AccountProvider.state.signedIn }, 10000)
            compare(text(page, "accountTitle"), testService.freeEmail())
            compare(text(page, "accountStatus"), "Checking your subscription…")
            verify(findChild(page, "checkingCircle").visible)
            verify(!findChild(page, "subscribeStrip").visible)
            testService.releaseStalls()
            AccountProvider.refresh()
            tryVerify(function () { return AccountProvider.state.hasPlan }, 10000)
            compare(text(page, "planChip"), "FREE")
            compare(text(page, "accountStatus"),
                    "This account has no active paid subscription, so Ombrel uses Free limits.")
            verify(findChild(page, "subscribeStrip").visible)
            verify(findChild(page, "recheckButton").visible)

            // Sign out is disabled while it runs, then the card is signed out again.
            const signOut = findChild(page, "signOutButton")
            verify(signOut.enabled)
            mouseClick(signOut)
            verify(!signOut.enabled || !AccountProvider.state.signedIn)
            tryVerify(function () { return !AccountProvider.state.signedIn }, 10000)
            compare(text(page, "accountTitle"), "Free")

            AccountProvider.signIn(testService.plusEmail(), testService.plusPassword())
            tryVerify(function () { return AccountProvider.state.isPlus }, 10000)
            compare(text(page, "planChip"), "PLUS")
            compare(findChild(page, "accountIcon").name, "verified_rounded")
            // 50 GiB and 30 days from the service's plan answer.
            compare(text(page, "accountStatus"),
                    Formats.bytes(AccountProvider.state.maxBytes)
                    + " per transfer · links live 30 days · unlimited active links")
            verify(!findChild(page, "subscribeStrip").visible)
        }

        function test_3_checkNowStartsAForegroundCheckEachTime() {
            const page = createTemporaryObject(pageComponent, root)
            let shown = 0
            const count = function () { shown += 1 }
            Updater.showRequested.connect(count)
            mouseClick(findChild(page, "updatesLine"))
            mouseClick(findChild(page, "updatesLine"))
            Updater.showRequested.disconnect(count)
            compare(shown, 2)
            verify(Updater.foreground)
        }

        function test_3_updatesLineClaimsSignaturesOnlyWithAKey_data() {
            return [
                { tag: "the build's updater, given the run's key", signed: undefined,
                  subtitle: "Checked once a day; signed with the same key as Brisquet." },
                { tag: "a build without a key", signed: false, subtitle: "Checked once a day." },
            ]
        }
        function test_3_updatesLineClaimsSignaturesOnlyWithAKey(data) {
            const page = data.signed === undefined
                ? createTemporaryObject(pageComponent, root)
                : createTemporaryObject(pageComponent, root, { updatesSigned: data.signed })
            if (data.signed === undefined) verify(Updater.signatureChecked)
            compare(findChild(findChild(page, "updatesLine"), "lineSubtitle").text, data.subtitle)
        }

        function test_4_updateWindowShowsEachVerdict_data() {
            return [
                { tag: "newer", version: "9.9.9", status: "available",
                  headline: "OMBREL 9.9.9 is available" },
                { tag: "same", version: "0.1.0", status: "upToDate",
                  headline: "OMBREL is up to date" },
                { tag: "malformed", version: "x", status: "failed",
                  headline: "The check for updates failed", detail: "The update feed could not be read." },
            ]
        }
        function test_4_updateWindowShowsEachVerdict(data) {
            const dialog = createTemporaryObject(updateComponent, root)
            testService.writeFeed(data.version)
            Updater.checkNow()
            tryCompare(Updater, "status", data.status, 10000)
            compare(findChild(dialog.contentItem, "updateHeadline").text, data.headline)
            if (data.detail) compare(findChild(dialog.contentItem, "updateDetail").text, data.detail)
            const open = findChild(dialog.contentItem, "openReleaseButton")
            compare(open.visible, data.status === "available")
            if (data.status === "available") {
                compare(findChild(dialog.contentItem, "updateNotes").text,
                        "Faster sealing of large files. Links show their expiry in the list.")
                mouseClick(open)
                const opened = Platform.opened()
                compare(opened[opened.length - 1], "https://ombrel.app/release/9.9.9")
            }
        }
    }
}
