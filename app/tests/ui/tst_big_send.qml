import QtQuick
import QtTest
import Ombrel
import Ombrel.State

// A 2 GiB file sent through the main window: the interface keeps turning while it is fingerprinted,
// sealed and uploaded. A timer on the event loop must fire between every few stored chunks, and
// the send page must redraw the progress; nothing here depends on how fast the machine is.
Item {
    id: root

    Component { id: appComponent; OmbrelApp {} }
    property var app: null

    // Event-loop turns seen by a timer, and the turn count at each stored chunk.
    property int turns: 0
    property var turnsAtChunk: []
    property int lastDone: 0
    property int frames: 0

    Timer {
        interval: 5
        repeat: true
        running: true
        onTriggered: root.turns += 1
    }
    Connections {
        target: TransfersProvider
        function onStateChanged() {
            const state = TransfersProvider.state
            if (state.count === 0) return
            const done = state.recordAt(0).doneChunks
            if (done > root.lastDone) {
                root.lastDone = done
                root.turnsAtChunk.push(root.turns)
            }
        }
    }
    Connections {
        target: root.app
        function onFrameSwapped() { root.frames += 1 }
    }

    TestCase {
        name: "BigSend"
        when: windowShown

        function test_interfaceTurnsDuringA2GiBUpload() {
            root.app = createTemporaryObject(appComponent, root)
            root.app.visible = true
            verify(waitForRendering(root.app.contentItem))
            tryVerify(function () { return TransfersProvider.ready }, 10000)
            const shell = findChild(root.app.contentItem, "shell")
            const zone = findChild(shell.pages.currentItem, "dropZone")
            const size = 2 * 1024 * 1024 * 1024
            const turnsBefore = root.turns
            verify(testService.dragFiles(zone, [testService.makeFile("big.bin", size)], true))
            tryVerify(function () {
                const state = TransfersProvider.state
                return state.count === 1 && state.recordAt(0).statusName === "ready"
            }, 540000, "the upload finishes")
            const chunks = TransfersProvider.state.recordAt(0).chunkCount
            compare(chunks, 256)
            compare(root.turnsAtChunk.length > 0, true)
            // The timer fired during fingerprinting (before the first stored chunk) and between
            // every 8 stored chunks (64 MiB) after it.
            verify(root.turnsAtChunk[0] > turnsBefore, "turns while fingerprinting")
            for (let i = 8; i < root.turnsAtChunk.length; i += 8) {
                verify(root.turnsAtChunk[i] > root.turnsAtChunk[i - 8],
                       "no timer turn between chunk " + (i - 8) + " and " + i)
            }
            // The send page drew the upload as it went.
            verify(root.frames > chunks / 8, "frames drawn: " + root.frames)
            tryVerify(function () { return findChild(shell.pages.currentItem, "linkCard") !== null }, 10000)
        }
    }
}
