import QtQuick

// Scrolls `view` (a flickable) so that the item inside it that gets the keyboard focus shows
// whole, with room for its focus ring; it moves the content no more than that needs.
Item {
    id: reveal
    property Flickable view: null
    // Space kept between the focused item and the edge of the view.
    property real margin: 16

    visible: false

    function insideView(item) {
        for (let it = item; it; it = it.parent) {
            if (it === view.contentItem) return true
        }
        return false
    }

    function show(item) {
        if (!view || !item || !insideView(item)) return
        const top = item.mapToItem(view.contentItem, 0, 0).y - margin
        const bottom = top + item.height + 2 * margin
        const least = view.originY - view.topMargin
        const most = Math.max(least, view.originY + view.contentHeight + view.bottomMargin - view.height)
        if (top < view.contentY)
            view.contentY = Math.max(least, top)
        else if (bottom > view.contentY + view.height)
            view.contentY = Math.min(most, Math.max(least, bottom - view.height))
    }

    Connections {
        target: reveal.view ? reveal.view.Window.window : null
        function onActiveFocusItemChanged() {
            const window = reveal.view.Window.window
            if (window) reveal.show(window.activeFocusItem)
        }
    }
}
