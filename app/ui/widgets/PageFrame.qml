import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

// A page: the whole area scrolls; the content, at most `maxWidth` wide and centred, starts with a
// header (the title, the subtitle when set, the trailing action when set), then 24 of space, then
// the page's own items, stacked.
Flickable {
    id: frame
    property string title
    property string subtitle
    property Component trailing: null
    property real maxWidth: 760
    default property alias content: body.data

    clip: true
    contentWidth: width
    contentHeight: column.implicitHeight + 8 + 40
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

    // A control that gets the keyboard focus outside the visible part scrolls into view.
    RevealFocus { view: frame }

    ColumnLayout {
        id: column
        width: Math.max(0, Math.min(frame.maxWidth, frame.width - 80))
        x: 40 + Math.max(0, (frame.width - 80 - width) / 2)
        y: 8
        spacing: 0

        PageHeader {
            Layout.fillWidth: true
            title: frame.title
            subtitle: frame.subtitle
            trailing: frame.trailing
        }
        Item { implicitHeight: 24 }
        ColumnLayout {
            id: body
            Layout.fillWidth: true
            spacing: 0
        }
    }
}
