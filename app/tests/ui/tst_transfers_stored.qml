import QtQuick
import QtTest
import Ombrel
import Ombrel.State

// The transfers page over a list an earlier run left: a paused upload shows the parts its resume
// state holds, and a ready transfer whose expiry passes while the page is open turns expired
// without anything else happening.
Item {
    id: root
    width: 1080
    height: 900

    Component { id: pageComponent; TransfersPage { anchors.fill: parent } }

    TestCase {
        id: testCase
        name: "TransfersStored"
        when: windowShown

        property var page: null
        property int published: 0
        readonly property string paused: "PPPPPPPPPPPPPPPPPPPPPA"
        readonly property string soon: "SSSSSSSSSSSSSSSSSSSSSA"
        // Long enough for the list to load and the page to draw it first.
        readonly property int lifetimeMs: 4000
        property real expiry: 0

        function record(id, name, status, expiresAt, done, count) {
            return {
                "id": id, "name": name, "size": count * 4194304, "path": "/nowhere/" + name,
                "created": new Date(Date.now() - 60000).toISOString(), "expiresAt": expiresAt,
                "plan": "free", "link": "http://127.0.0.1:1/t/" + id, "partUrlTtlSeconds": 900,
                "status": status, "doneChunks": done, "chunkCount": count
            }
        }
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
        function status(id) { return findChild(row(id), "rowDetail").text.split("  \u00b7  ")[2] }
        function subtitle() { return findChild(page, "pageSubtitle").text }

        Connections {
            target: TransfersProvider
            function onStateChanged() { ++testCase.published }
        }

        function initTestCase() {
            expiry = Date.now() + lifetimeMs
            const week = new Date(Date.now() + 7 * 86400000).toISOString()
            // Killed while uploading: the list still says 0 of 144 parts, the resume state lists
            // the 16 that storage accepted.
            const list = [
                record(paused, "film.mov", "uploading", week, 0, 144),
                record(soon, "soon.zip", "ready", new Date(expiry).toISOString(), 1, 1)
            ]
            verify(testService.writeTransfers(JSON.stringify(list)))
            const done = {}
            for (let i = 0; i < 16; ++i) done[String((i * 37) % 144)] = "\"etag-" + i + "\""
            verify(testService.writeDataFile(paused + ".upload.json", JSON.stringify(
                {"v": 1, "id": paused, "uploadId": "upload-1", "done": done})))
            page = pageComponent.createObject(root)
            tryVerify(function () { return TransfersProvider.ready }, 10000)
            tryCompare(page, "count", 2)
            tryVerify(function () { return row(soon) !== null && row(paused) !== null })
        }

        function test_1_pausedUploadShowsThePartsItsResumeStateHolds() {
            compare(TransfersProvider.state.record(paused).doneChunks, 16)
            compare(status(paused), "16/144 parts uploaded")
            compare(findChild(row(paused), "rowProgress").value, 16 / 144)
            compare(buttons(paused), ["rowResume", "rowRevoke"])
        }

        function test_2_aReadyTransferExpiresWhileThePageIsOpen() {
            verify(Date.now() < expiry, "the page took longer to open than the transfer lived")
            compare(findChild(row(soon), "rowPill").label, "Live")
            compare(status(soon), "expires in a moment")
            compare(buttons(soon), ["rowCopy", "rowRevoke"])
            compare(row(soon).opacity, 1)
            compare(subtitle(), "1 live \u00b7 0 in progress \u00b7 2 total")
            verify(findChild(page, "clearFinished") === null)

            published = 0
            tryCompare(findChild(row(soon), "rowPill"), "label", "Expired",
                       expiry - Date.now() + 3000)
            verify(status(soon).indexOf("expired ") === 0, status(soon))
            compare(row(soon).opacity, 0.6)
            compare(buttons(soon), ["rowRemove"])
            compare(subtitle(), "0 live \u00b7 0 in progress \u00b7 2 total")
            verify(findChild(page, "clearFinished") !== null)
            // Nothing but the time changed: the controller published nothing meanwhile.
            compare(published, 0)
        }
    }
}
