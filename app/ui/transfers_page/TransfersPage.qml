import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel
import Ombrel.State

// Every transfer the application knows, newest first, with the actions its state allows. The
// rows come from a list model that follows the published snapshots row by row, and the list
// makes only the rows on screen, so a long history scrolls as lightly as a short one.
ListView {
    id: page
    readonly property TransfersSample sample: TransfersSample {}
    readonly property var transfers: sample.state
    readonly property real columnWidth: Math.max(0, Math.min(860, width - 80))
    readonly property real columnX: 40 + Math.max(0, (width - 80 - columnWidth) / 2)
    readonly property string title: "Transfers"
    // Read from the list's model, which announces its state again when an expiry passes: the
    // live and finished counts depend on the time as well.
    readonly property string subtitle: rows.state.count === 0
        ? "Nothing sent yet."
        : rows.state.liveCount + " live \u00b7 " + rows.state.runningCount + " in progress \u00b7 "
          + rows.state.count + " total"

    // Removes every finished transfer, one after another, each removal awaited. The list is the
    // one on screen when it starts; each record is judged at its turn.
    function clearFinished() {
        const state = TransfersProvider.state
        const copy = []
        for (let i = 0; i < state.count; ++i) copy.push(state.recordAt(i))
        const next = function (i) {
            while (i < copy.length && !copy[i].isFinished) ++i
            if (i >= copy.length) return
            TransfersProvider.remove(copy[i].id).then(function () { next(i + 1) })
        }
        next(0)
    }

    Accessible.role: Accessible.List
    Accessible.name: title

    // Moves the keyboard focus from `row` to the row after (or before) it, making it first when
    // it is off screen; past the ends the focus leaves the list as Tab would.
    function focusNextRow(row, forward) {
        const index = row.index + (forward ? 1 : -1)
        const reason = forward ? Qt.TabFocusReason : Qt.BacktabFocusReason
        if (index >= 0 && index < count) return focusRowAt(index, !forward, reason)
        if (forward) {
            // The list ends the window's reading order: Tab goes round to its start.
            const first = firstInWindow()
            if (first) first.forceActiveFocus(reason)
            return first !== null
        }
        const clear = headerItem ? headerItem.clearButton : null
        if (clear && clear.visible) {
            clear.forceActiveFocus(reason)
            return true
        }
        const before = nextItemInFocusChain(false)
        if (before) before.forceActiveFocus(reason)
        return before !== null
    }
    // Gives the focus to the row at `index` (to its last control when `last`), scrolling it into
    // view first so that it exists.
    function focusRowAt(index, last, reason) {
        if (index < 0 || index >= count) return false
        positionViewAtIndex(index, ListView.Contain)
        const row = itemAtIndex(index)
        if (!row) return false
        if (last) row.focusLast(reason)
        else row.forceActiveFocus(reason)
        return true
    }
    function firstInWindow() {
        return Window.window ? Window.window.contentItem.nextItemInFocusChain(true) : null
    }
    function insideList(item) {
        for (let it = item; it; it = it.parent) {
            if (it === contentItem) return true
        }
        return false
    }

    // The rows the list has made are in no fixed order among its children, so Tab from the
    // control before the list, or Shift+Tab from the window's start, would land on any of them:
    // entering the list, the focus goes to its first row, or to the last row's last control.
    property Item focusBefore: null
    Connections {
        target: page.Window.window
        function onActiveFocusItemChanged() {
            const item = page.Window.window.activeFocusItem
            const from = page.focusBefore
            page.focusBefore = item
            if (!from || !item || page.rowOf(item) === null || page.insideList(from)) return
            const window = page.Window.window
            if (from === window.contentItem || from === window.contentItem.parent) return
            const backwards = from === page.firstInWindow()
            const target = backwards ? page.count - 1 : 0
            if (page.rowOf(item).index === target && (!backwards || item !== page.rowOf(item))) return
            Qt.callLater(function () {
                page.focusRowAt(target, backwards, backwards ? Qt.BacktabFocusReason : Qt.TabFocusReason)
            })
        }
    }

    // A row, or a control in the header, that gets the focus off screen scrolls into view.
    RevealFocus { view: page }

    // A row button that hides while it has the focus (Pause once pressed, say) hands the focus
    // to its row, so that the keyboard goes on from there rather than from the window's start.
    property Item focusedRow: null
    function rowOf(item) {
        for (let it = item; it && it !== page; it = it.parent) {
            if (it.objectName === "transferRow" && it.list === page) return it
        }
        return null
    }
    Connections {
        target: page.Window.window
        function onActiveFocusItemChanged() {
            const window = page.Window.window
            const item = window.activeFocusItem
            const row = page.rowOf(item)
            const lost = !item || item === window.contentItem || item === window.contentItem.parent
            if (lost && page.focusedRow && page.focusedRow.visible)
                page.focusedRow.forceActiveFocus(Qt.OtherFocusReason)
            else
                page.focusedRow = row
        }
    }

    clip: true
    boundsBehavior: Flickable.StopAtBounds
    topMargin: 8
    bottomMargin: 40
    spacing: 8
    reuseItems: true
    cacheBuffer: 400
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

    model: TransfersModel {
        id: rows
        state: page.transfers
    }

    header: Item {
        readonly property Item clearButton: pageHeader.trailingItem
        width: page.width
        implicitHeight: pageHeader.implicitHeight + 24
        PageHeader {
            id: pageHeader
            x: page.columnX
            width: page.columnWidth
            title: page.title
            subtitle: page.subtitle
            trailing: rows.state.finishedCount > 0 ? clearComponent : null
        }
    }

    footer: Item {
        width: page.width
        implicitHeight: page.count === 0 ? empty.implicitHeight : 0
        Panel {
            id: empty
            objectName: "emptyTransfers"
            visible: page.count === 0
            x: page.columnX
            width: page.columnWidth
            topPadding: 48
            bottomPadding: 48
            ColumnLayout {
                spacing: 0
                GradientBadge {
                    Layout.alignment: Qt.AlignHCenter
                    icon: "swap_vert_rounded"
                    size: 48
                }
                Txt {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 16
                    role: "titleMedium"
                    text: "No transfers yet"
                }
                Txt {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 4
                    role: "bodySmall"
                    text: "Files you send show up here with their links, until they expire."
                }
            }
        }
    }

    Component {
        id: clearComponent
        AppButton {
            objectName: "clearFinished"
            kind: "text"
            iconName: "cleaning_services_rounded"
            iconSize: 16
            text: "Clear finished"
            onClicked: page.clearFinished()
            Keys.onTabPressed: function (event) { event.accepted = page.focusRowAt(0, false, Qt.TabFocusReason) }
        }
    }

    delegate: TransferRow {
        required property int index
        list: page
        x: page.columnX
        width: page.columnWidth
    }
}
