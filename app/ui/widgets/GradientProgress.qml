import QtQuick
import Qt5Compat.GraphicalEffects
import Ombrel

// A bar with fully rounded ends: the brand gradient covers `value` (clamped to 0..1) of the
// track; while `indeterminate`, a shimmer sweeps the track instead and `value` is not shown.
Item {
    id: bar
    property real value: 0
    property bool indeterminate: false
    readonly property real shown: Math.max(0, Math.min(1, isNaN(value) ? 0 : value))
    // The shimmer while it runs (tests read its position).
    readonly property alias shimmer: shimmerLoader.item

    implicitHeight: 8
    Accessible.role: Accessible.ProgressBar
    Accessible.name: indeterminate ? "" : Math.round(shown * 100) + "%"

    Item {
        id: track
        anchors.fill: parent
        layer.enabled: true
        layer.effect: OpacityMask {
            maskSource: Rectangle { width: track.width; height: track.height; radius: 99 }
        }

        Rectangle {
            anchors.fill: parent
            color: Brand.surfaceContainerHighest
        }
        Rectangle {
            objectName: "fill"
            visible: !bar.indeterminate
            width: bar.shown * parent.width
            height: parent.height
            gradient: BrandGradient {}
        }
        Loader {
            id: shimmerLoader
            anchors.fill: parent
            active: bar.indeterminate
            sourceComponent: shimmerComponent
        }
    }

    Component {
        id: shimmerComponent
        // One sweep every 1400 ms: a segment 30 % of the track wide at alignment
        // x = 2.6 t - 1, which puts its left edge at (x + 1) / 2 of the free width.
        Item {
            id: shimmerItem
            property real t: 0
            readonly property real segmentWidth: width * 0.3
            readonly property bool running: sweep.running
            NumberAnimation on t {
                id: sweep
                from: 0; to: 1
                duration: 1400
                loops: Animation.Infinite
            }
            Rectangle {
                objectName: "segment"
                x: (2.6 * shimmerItem.t) / 2 * (shimmerItem.width - shimmerItem.segmentWidth)
                width: shimmerItem.segmentWidth
                height: shimmerItem.height
                gradient: BrandGradient {}
            }
        }
    }
}
