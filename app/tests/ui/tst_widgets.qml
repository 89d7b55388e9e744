import QtQuick
import QtTest
import Ombrel
import Ombrel.State

// The shared components and operations, drawn in a real scene.
Item {
    id: root
    width: 800
    height: 600

    Component { id: progressComponent; GradientProgress { width: 300; height: 8 } }
    Component { id: markComponent; Mark {} }
    Component { id: pillComponent; StatusPill {} }
    Component { id: eyebrowComponent; Eyebrow {} }
    Component { id: dashedComponent; DashedBorder { width: 200; height: 120 } }
    Component { id: shellComponent; Shell { width: 1080; height: 720 } }
    Component { id: sampleComponent; TransfersSample {} }

    TestCase {
        name: "Widgets"
        when: windowShown

        function test_fileIcon_data() {
            return [
                { tag: "upper-case image", name: "Photo.JPG", icon: "image_outlined" },
                { tag: "last extension", name: "backup.tar.gz", icon: "folder_zip_outlined" },
                { tag: "no dot", name: "README", icon: "insert_drive_file_outlined" },
                { tag: "ending in a dot", name: "notes.", icon: "insert_drive_file_outlined" },
                { tag: "dot file", name: ".env", icon: "insert_drive_file_outlined" },
                { tag: "video", name: "clip.webm", icon: "movie_outlined" },
                { tag: "audio", name: "a.M4A", icon: "music_note_outlined" },
                { tag: "pdf", name: "x.pdf", icon: "picture_as_pdf_outlined" },
                { tag: "document", name: "letter.docx", icon: "description_outlined" },
                { tag: "sheet", name: "t.numbers", icon: "table_chart_outlined" },
                { tag: "slides", name: "deck.key", icon: "slideshow_outlined" },
                { tag: "object member name", name: "x.constructor", icon: "insert_drive_file_outlined" },
            ]
        }
        function test_fileIcon(data) {
            compare(Widgets.fileIcon(data.name), data.icon)
        }

        function test_statusPill_data() {
            return [
                { tag: "preparing", label: "Preparing", role: "primary" },
                { tag: "uploading", label: "Uploading", role: "primary" },
                { tag: "paused", label: "Paused", role: "onSurfaceVariant" },
                { tag: "ready", label: "Live", role: "tertiary" },
                { tag: "failed", label: "Failed", role: "error" },
                { tag: "revoked", label: "Revoked", role: "onSurfaceVariant" },
                { tag: "expired", label: "Expired", role: "onSurfaceVariant" },
            ]
        }
        function test_statusPill(data) {
            const pill = createTemporaryObject(pillComponent, root, { status: data.tag })
            compare(pill.label, data.label)
            verify(Qt.colorEqual(pill.tint, Brand.colorOf(data.role)), pill.tint + " vs " + Brand.colorOf(data.role))
            verify(pill.implicitWidth > 30, "the pill has its label")
        }

        function test_progressClamps_data() {
            return [
                { tag: "above one", value: 1.7, fraction: 1 },
                { tag: "below zero", value: -0.2, fraction: 0 },
                { tag: "inside", value: 0.25, fraction: 0.25 },
            ]
        }
        function test_progressClamps(data) {
            const bar = createTemporaryObject(progressComponent, root, { value: data.value })
            const fill = findChild(bar, "fill")
            compare(fill.width, data.fraction * bar.width)
            compare(bar.shimmer, null)
        }

        function test_shimmerRunsOnlyWhileIndeterminate() {
            const bar = createTemporaryObject(progressComponent, root, { indeterminate: true })
            verify(bar.shimmer !== null)
            verify(bar.shimmer.running)
            const segment = findChild(bar.shimmer, "segment")
            compare(segment.width, 0.3 * bar.width)
            const first = segment.x
            tryVerify(function () { return segment.x !== first }, 2000, "the segment moves")
            verify(!findChild(bar, "fill").visible)
            bar.indeterminate = false
            compare(bar.shimmer, null)
            verify(findChild(bar, "fill").visible)
        }

        function test_markChoosesItsImage_data() {
            return [
                { tag: "28", size: 28, file: "mark-64.png" },
                { tag: "64", size: 64, file: "mark-64.png" },
                { tag: "65", size: 65, file: "mark-256.png" },
            ]
        }
        function test_markChoosesItsImage(data) {
            const mark = createTemporaryObject(markComponent, root, { size: data.size })
            compare(String(mark.source), "qrc:/assets/" + data.file)
            tryCompare(mark, "status", Image.Ready)
        }

        function test_eyebrowIsUpperCase() {
            compare(createTemporaryObject(eyebrowComponent, root, { label: "About" }).text, "ABOUT")
        }

        function test_dashedBorderRepaintsOnlyWhenItsLookChanges() {
            const border = createTemporaryObject(dashedComponent, root)
            const painter = border.painter
            tryVerify(function () { return painter.paintCount >= 1 })
            waitForRendering(border)
            const settled = painter.paintCount
            border.radius = 18      // unchanged
            border.width = 200      // unchanged
            wait(50)
            compare(painter.paintCount, settled)
            border.active = true
            tryCompare(painter, "paintCount", settled + 1)
        }

        function test_secondCopyReplacesTheFirst() {
            const shell = createTemporaryObject(shellComponent, root)
            const confirmation = shell.copyConfirmation
            Widgets.copyToClipboard(shell.pages.currentItem, "https://a.test/t/1#k=one")
            compare(Platform.clipboardText(), "https://a.test/t/1#k=one")
            verify(confirmation.visible)
            wait(1000)
            Widgets.copyToClipboard(shell.pages.currentItem, "https://a.test/t/2#k=two")
            compare(Platform.clipboardText(), "https://a.test/t/2#k=two")
            compare(confirmation.shownCount, 2)
            // The second one has its full 1600 ms: still shown when the first would have gone.
            wait(800)
            verify(confirmation.visible)
            tryCompare(confirmation, "visible", false, 2000)
        }

        // Changes show at once; progress ticks within the interval wait, and the newest of them
        // shows when it ends.
        function test_transfersSampleDelaysOnlyProgressTicks() {
            tryVerify(function () { return TransfersProvider.ready }, 10000)
            const sample = createTemporaryObject(sampleComponent, root, { "interval": 600000 })
            const before = TransfersProvider.state.count
            TransfersProvider.send(testService.makeFile("sampled.bin", 40 * 1024 * 1024))
            // Every phase change shows without waiting for the interval.
            tryVerify(function () { return TransfersProvider.state.count === before + 1 }, 10000)
            compare(sample.state.count, before + 1)
            tryVerify(function () { return TransfersProvider.state.recordAt(0).statusName === "uploading" }, 20000)
            compare(sample.state.recordAt(0).statusName, "uploading")
            // Then the ticks of the upload wait.
            tryVerify(function () {
                if (!sample.pending) return false
                const id = sample.state.recordAt(0).id
                const shown = sample.state.progressOf(id)
                const latest = TransfersProvider.state.progressOf(id)
                return shown !== undefined && latest !== undefined
                    && (latest.sentBytes > shown.sentBytes
                        || TransfersProvider.state.record(id).doneChunks > sample.state.record(id).doneChunks)
            }, 20000, "a newer tick waits")
            // Its end is no tick: it shows at once.
            tryVerify(function () { return TransfersProvider.state.recordAt(0).statusName === "ready" }, 30000)
            compare(sample.state.recordAt(0).statusName, "ready")
        }
    }
}
