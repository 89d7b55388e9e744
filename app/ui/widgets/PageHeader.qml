import QtQuick
import QtQuick.Layouts
import Ombrel

// A page's header: the title, the subtitle when set, and the trailing action when set.
RowLayout {
    id: header
    property string title
    property string subtitle
    property Component trailing: null
    // The trailing action once made, or null.
    readonly property Item trailingItem: trailingLoader.item

    spacing: 16
    ColumnLayout {
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignTop
        spacing: 4
        Txt {
            objectName: "pageTitle"
            Layout.fillWidth: true
            role: "headlineMedium"
            text: header.title
            Accessible.role: Accessible.Heading
        }
        Txt {
            objectName: "pageSubtitle"
            Layout.fillWidth: true
            visible: header.subtitle.length > 0
            role: "bodySmall"
            text: header.subtitle
        }
    }
    Loader {
        id: trailingLoader
        objectName: "pageTrailing"
        Layout.alignment: Qt.AlignTop
        active: header.trailing !== null
        sourceComponent: header.trailing
    }
}
