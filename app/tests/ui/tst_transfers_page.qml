import QtQuick
import QtTest
import Ombrel
import Ombrel.State

// The transfers page over a stored list with a transfer in every state, plus a running upload and
// one being created: the subtitle counts, each row's texts, pill, bar and actions, and "Clear
// finished" removing only finished transfers.
Item {
    id: root
    width: 1080
    height: 900

    Component { id: pageComponent; TransfersPage { anchors.fill: parent } }
    Component { id: cardComponent; LinkCard { width: 700 } }

    TestCase {
        name: "TransfersPage"
        when: windowShown

        property var page: null
        readonly property string live: "LLLLLLLLLLLLLLLLLLLLLA"
        readonly property string lapsed: "EEEEEEEEEEEEEEEEEEEEEA"
        readonly property string paused: "PPPPPPPPPPPPPPPPPPPPPA"
        readonly property string failedBare: "FFFFFFFFFFFFFFFFFFFFFA"
        readonly property string failedText: "GGGGGGGGGGGGGGGGGGGGGA"
        readonly property string revoked: "RRRRRRRRRRRRRRRRRRRRRA"

        function record(id, name, status, created, expiresAt, done, count, error) {
            const r = {
                "id": id, "name": name, "size": 1048576, "path": "/nowhere/" + name,
                "created": created, "expiresAt": expiresAt, "plan": "free",
                "link": "http://127.0.0.1:1/t/" + id, "partUrlTtlSeconds": 900,
                "status": status, "doneChunks": done, "chunkCount": count
            }
            if (error !== undefined) r.error = error
            return r
        }
        function isoIn(days) { return new Date(Date.now() + days * 86400000).toISOString() }
        function row(id) {
            const items = page.contentItem.children
            for (let i = 0; i < items.length; ++i) {
                if (items[i].recordId === id) return items[i]
            }
            return null
        }
        function shown(id, name) { return findChild(row(id), name).visible }
        function buttons(id) {
            return ["rowCopy", "rowPause", "rowResume", "rowRevoke", "rowRemove"].filter(
                function (name) { return shown(id, name) })
        }
        function detail(id) { return findChild(row(id), "rowDetail").text }

        function initTestCase() {
            // Written before anything reads the list; newest first after loading.
            const list = [
                record(live, "photo.jpg", "ready", "2024-03-09T10:00:00.000Z", isoIn(7), 1, 1),
                record(lapsed, "old.zip", "ready", "2024-03-05T14:07:09.000Z", "2024-03-12T09:05:00.000Z", 1, 1),
                record(paused, "half.mov", "paused", "2024-03-08T10:00:00.000Z", isoIn(7), 3, 10),
                record(failedBare, "bare.bin", "failed", "2024-03-07T10:00:00.000Z", isoIn(7), 0, 2),
                record(failedText, "text.bin", "failed", "2024-03-06T10:00:00.000Z", isoIn(7), 0, 2,
                       "No connection. It will continue when you resume."),
                record(revoked, "gone.pdf", "revoked", "2024-03-04T10:00:00.000Z", isoIn(7), 1, 1)
            ]
            verify(testService.writeTransfers(JSON.stringify(list)))
            page = pageComponent.createObject(root)
            tryVerify(function () { return TransfersProvider.ready }, 10000)
            tryCompare(page, "count", 6)
            tryVerify(function () { return row(revoked) !== null })  // laid out
        }

        function test_1_everyStoredStateAsItsRowShowsIt() {
            compare(findChild(page, "pageSubtitle").text, "1 live \u00b7 0 in progress \u00b7 6 total")
            verify(findChild(page, "clearFinished") !== null)

            compare(detail(live).indexOf("1.00 MB  \u00b7  Mar 9 "), 0, detail(live))
            verify(detail(live).endsWith("  \u00b7  expires in 7 days"), detail(live))
            compare(findChild(row(live), "rowPill").label, "Live")
            compare(buttons(live), ["rowCopy", "rowRevoke"])
            verify(!shown(live, "rowProgress"))
            compare(row(live).opacity, 1)

            // Past its expiry: "Expired", dimmed, the date as the service wrote it, only remove.
            compare(detail(lapsed), "1.00 MB  \u00b7  Mar 5 14:07  \u00b7  expired Mar 12 09:05")
            compare(findChild(row(lapsed), "rowPill").label, "Expired")
            compare(row(lapsed).opacity, 0.6)
            compare(buttons(lapsed), ["rowRemove"])

            compare(detail(paused).split("  \u00b7  ")[2], "3/10 parts uploaded")
            compare(buttons(paused), ["rowResume", "rowRevoke"])
            verify(shown(paused, "rowProgress"))
            compare(findChild(row(paused), "rowProgress").value, 0.3)

            compare(detail(failedBare).split("  \u00b7  ")[2], "failed")
            compare(findChild(row(failedBare), "rowDetail").color, Brand.error)
            compare(detail(failedText).split("  \u00b7  ")[2], "No connection. It will continue when you resume.")
            compare(buttons(failedText), ["rowResume", "rowRevoke"])

            compare(detail(revoked).split("  \u00b7  ")[2], "revoked")
            compare(row(revoked).opacity, 0.6)
            compare(buttons(revoked), ["rowRemove"])
            compare(findChild(row(revoked), "rowName").text, "gone.pdf")
        }

        function test_2_copyWithoutAKeyDoesNothing() {
            Platform.copyText("before")
            mouseClick(findChild(row(live), "rowCopy"))
            wait(300)
            compare(Platform.clipboardText(), "before")
        }

        function test_3_runningRowsAndRevokeWithoutAsking() {
            testService.stallParts(30000)
            TransfersProvider.send(testService.makeFile("big.iso", 20 * 1024 * 1024))
            tryVerify(function () {
                const first = TransfersProvider.state.recordAt(0)
                return first.statusName === "uploading"
            }, 20000)
            const uploading = TransfersProvider.state.recordAt(0).id
            tryVerify(function () { return row(uploading) !== null })
            testService.stallCreate(30000)
            TransfersProvider.send(testService.makeFile("new.txt", 10))
            tryVerify(function () {
                const first = TransfersProvider.state.recordAt(0)
                const live = TransfersProvider.state.progressOf(first.id)
                return first.statusName === "preparing" && live && live.phase === "creating"
            }, 20000)
            const preparing = TransfersProvider.state.recordAt(0).id
            tryVerify(function () { return row(preparing) !== null })
            compare(findChild(page, "pageSubtitle").text, "1 live \u00b7 2 in progress \u00b7 8 total")

            compare(detail(uploading).split("  \u00b7  ")[2], "\u2014 \u00b7 \u2014 left")
            compare(buttons(uploading), ["rowPause", "rowRevoke"])
            verify(shown(uploading, "rowProgress"))
            compare(detail(preparing).split("  \u00b7  ")[2], "creating")
            compare(buttons(preparing), ["rowRevoke"])
            verify(findChild(row(preparing), "rowProgress").indeterminate)

            // Revoke acts at once: no dialog.
            mouseClick(findChild(row(uploading), "rowRevoke"))
            tryVerify(function () {
                return TransfersProvider.state.record(uploading).statusName === "revoked"
            }, 20000)
            testService.clearServiceFaults()
            tryVerify(function () { return TransfersProvider.state.runningCount === 0 }, 20000)
            // The revoked upload lets go of its transfer once its held part has returned.
            tryVerify(function () { return !TransfersProvider.isBusy(uploading) }, 20000)
        }

        // A ready transfer whose key is not stored: the card waits for good, all off.
        function test_3b_linkCardWithoutAKey() {
            const card = createTemporaryObject(cardComponent, root,
                                               { "record": TransfersProvider.state.record(live) })
            compare(card.linkField.text, "\u2026")
            tryCompare(card, "linkState", "none", 10000)
            compare(card.linkField.text, "\u2026")
            verify(!card.copyButton.enabled)
            verify(!card.qrButton.enabled)
            verify(!card.openButton.enabled)
            card.showQr = true
            verify(!card.qrPanel.open)
            compare(card.qrPanel.implicitHeight, 0)
            compare(findChild(card, "linkSummary").text, "photo.jpg  \u00b7  1.00 MB  \u00b7  expires in 7 days")
        }

        function test_4_clearFinishedRemovesOnlyFinishedRows() {
            const before = TransfersProvider.state
            const finished = []
            const kept = []
            for (let i = 0; i < before.count; ++i) {
                const r = before.recordAt(i)
                ;(r.isFinished ? finished : kept).push(r.id)
            }
            verify(finished.indexOf(lapsed) >= 0 && finished.indexOf(revoked) >= 0)
            verify(kept.indexOf(live) >= 0 && kept.indexOf(paused) >= 0)
            // The button appears with the page's next update after the last record finished.
            tryVerify(function () { return findChild(page, "clearFinished") !== null })
            mouseClick(findChild(page, "clearFinished"))
            tryCompare(page, "count", kept.length, 10000)
            for (const id of kept) verify(TransfersProvider.state.record(id) !== undefined, id)
            for (const id of finished) verify(TransfersProvider.state.record(id) === undefined, id)
            tryVerify(function () { return findChild(page, "clearFinished") === null })
        }

        function test_5_emptyList() {
            const state = TransfersProvider.state
            for (let i = state.count - 1; i >= 0; --i) {
                const id = state.recordAt(i).id
                TransfersProvider.revoke(id)
            }
            tryVerify(function () { return TransfersProvider.state.finishedCount === TransfersProvider.state.count }, 20000)
            // The button appears with the page's next update after the last record finished.
            tryVerify(function () { return findChild(page, "clearFinished") !== null })
            mouseClick(findChild(page, "clearFinished"))
            tryCompare(page, "count", 0, 10000)
            compare(findChild(page, "pageSubtitle").text, "Nothing sent yet.")
            tryVerify(function () { return findChild(page, "emptyTransfers").visible })
            verify(findChild(page, "clearFinished") === null)
        }
    }
}
