import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Ombrel
import Ombrel.State

// The send section. With no transfer of this run to follow it shows the drop zone (one file,
// dropped or picked) and the plan's facts; otherwise it follows that transfer through its phases
// and, once it is ready, hands over its link. Every action goes to the transfers controller.
PageFrame {
    id: page
    title: "Send a file"
    subtitle: "Encrypted on this PC before a single byte leaves it. Only people with the link can open it."
    maxWidth: 760

    // A drag carrying files is over the drop zone.
    property bool dragging: false
    // The notice under the drop zone; empty for none.
    property string dropError: ""

    readonly property var transfers: TransfersProvider.state
    readonly property string followedId: SendSession.followedId(transfers, SendSession.dismissed)
    readonly property bool isPlus: AccountProvider.state.isPlus
    readonly property alias fileDialog: fileDialog

    readonly property string oneFileText: "One file at a time \u2014 zip a folder first."

    function start(path) {
        dropError = ""
        // Failures show through the record, or not at all before one exists.
        TransfersProvider.send(path)
    }

    function onDrop(urls) {
        if (urls.length === 0) return
        if (urls.length > 1) {
            dropError = oneFileText
            Announcer.alert(dropNotice)
            return
        }
        start(Platform.localPath(urls[0]))
    }

    function pick() {
        fileDialog.open()
    }

    // Files named on the command line arrive as one drop on the first page built.
    Component.onCompleted: {
        const urls = SendSession.takeStartFiles()
        if (urls.length > 0) onDrop(urls)
    }

    // Ctrl+O chooses a file while the drop zone shows.
    Shortcut {
        sequence: StandardKey.Open
        enabled: page.visible && page.followedId.length === 0
        onActivated: page.pick()
    }

    FileDialog {
        id: fileDialog
        title: "Choose a file to send"
        fileMode: FileDialog.OpenFile
        onAccepted: page.start(Platform.localPath(selectedFile))
    }

    // --- the drop zone view ------------------------------------------------------------------
    ColumnLayout {
        objectName: "dropView"
        Layout.fillWidth: true
        visible: page.followedId.length === 0
        spacing: 0

        DropArea {
            id: dropArea
            objectName: "dropArea"
            Layout.fillWidth: true
            implicitHeight: zone.implicitHeight
            onEntered: function (drag) {
                if (!drag.hasUrls) {
                    drag.accepted = false
                    return
                }
                page.dragging = true
            }
            onExited: page.dragging = false
            onDropped: function (drop) {
                page.dragging = false
                const urls = drop.hasUrls ? drop.urls : []
                drop.acceptProposedAction()
                page.onDrop(urls)
            }

            DropZone {
                id: zone
                anchors.fill: parent
                dragging: page.dragging
                onPick: page.pick()
            }
        }
        Notice {
            id: dropNotice
            objectName: "dropNotice"
            Layout.fillWidth: true
            Layout.topMargin: 12
            visible: page.dropError.length > 0
            icon: "info_outline_rounded"
            text: page.dropError
            tint: Brand.error
        }
        Facts {
            Layout.fillWidth: true
            Layout.topMargin: 18
            isPlus: page.isPlus
        }
    }

    // --- the followed transfer ---------------------------------------------------------------
    // One instance per followed id: another transfer gets a new card (and a new link request).
    Repeater {
        model: page.followedId.length > 0 ? [page.followedId] : []
        delegate: CurrentTransfer {
            Layout.fillWidth: true
            recordId: modelData
            onDismiss: SendSession.dismiss(recordId)
        }
    }

    // --- the parts ---------------------------------------------------------------------------
    component DropZone: Item {
        id: dropZone
        property bool dragging: false
        readonly property bool hover: pointer.containsMouse
        readonly property bool highlighted: dragging || hover
        signal pick()

        objectName: "dropZone"
        implicitHeight: content.implicitHeight + 112
        Accessible.role: Accessible.Button
        Accessible.name: "Choose a file to send"
        Accessible.onPressAction: pick()
        activeFocusOnTab: true
        Keys.onReturnPressed: pick()
        Keys.onEnterPressed: pick()
        Keys.onSpacePressed: pick()
        ToolTip.visible: hover
        ToolTip.text: "Choose a file to send (Ctrl+O)"
        ToolTip.delay: 500

        RectangularGlow {
            anchors.fill: box
            anchors.topMargin: 12
            anchors.bottomMargin: -12
            glowRadius: 20
            spread: 0
            cornerRadius: box.radius + glowRadius
            color: Brand.violet
            opacity: dropZone.highlighted ? 0.10 : 0
            Behavior on opacity { NumberAnimation { duration: 160 } }
        }
        Rectangle {
            id: box
            anchors.fill: parent
            radius: 18
            color: dropZone.dragging ? Qt.tint(Brand.surface, Brand.withAlpha(Brand.primary, 0.06))
                                     : Brand.surface
            Behavior on color { ColorAnimation { duration: 160 } }
        }
        DashedBorder {
            anchors.fill: parent
            radius: 18
            active: dropZone.highlighted || dropZone.activeFocus
        }
        FocusRing { controlRadius: box.radius }
        ColumnLayout {
            id: content
            anchors.centerIn: parent
            width: parent.width - 48
            spacing: 0
            GradientBadge {
                Layout.alignment: Qt.AlignHCenter
                icon: "arrow_upward_rounded"
                size: 64
                scale: dropZone.dragging ? 1.08 : 1.0
                Behavior on scale { NumberAnimation { duration: 160 } }
            }
            Txt {
                objectName: "dropHeading"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 22
                role: "titleMedium"
                size: 19
                text: dropZone.dragging ? "Release to encrypt and send" : "Drop a file here"
            }
            Txt {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 6
                role: "bodySmall"
                textFormat: Text.StyledText
                text: "or <b><font color=\"" + Brand.primary + "\">choose a file</font></b> from this PC"
                Accessible.name: "or choose a file from this PC"
            }
        }
        MouseArea {
            id: pointer
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: dropZone.pick()
        }
    }

    component Notice: Rectangle {
        id: notice
        property string icon
        property string text
        // The message's colour (a Rectangle's own `color` is the tinted background).
        property color tint: Brand.error

        radius: 10
        color: Brand.withAlpha(notice.tint, 0.08)
        implicitHeight: noticeRow.implicitHeight + 20
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
        RowLayout {
            id: noticeRow
            anchors { fill: parent; leftMargin: 14; rightMargin: 14; topMargin: 10; bottomMargin: 10 }
            spacing: 8
            Icon { name: notice.icon; size: 16; color: notice.tint }
            Txt {
                Layout.fillWidth: true
                text: notice.text
                size: 13
                weight: 600
                color: notice.tint
                Accessible.ignored: true
            }
        }
    }

    component Facts: RowLayout {
        property bool isPlus: false
        spacing: 12
        Fact {
            icon: "lock_rounded"
            title: "End-to-end encrypted"
            subtitle: "XChaCha20-Poly1305, key only in the link"
        }
        Fact {
            icon: "schedule_rounded"
            title: parent.isPlus ? "Link lives 30 days" : "Link lives 7 days"
            subtitle: "Then the file is gone from the server"
        }
        Fact {
            icon: "straighten_rounded"
            title: parent.isPlus ? "Up to 50 GB" : "Up to 2 GB"
            subtitle: parent.isPlus ? "HARBRIX Plus" : "Free \u00b7 sign in for 50 GB"
        }
    }

    component Fact: Panel {
        id: fact
        property string icon
        property string title
        property string subtitle

        objectName: "fact"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.preferredWidth: 100
        padding: 14
        RowLayout {
            spacing: 10
            Icon {
                Layout.alignment: Qt.AlignTop
                name: fact.icon
                size: 18
                color: Brand.primary
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: 2
                Txt {
                    Layout.fillWidth: true
                    text: fact.title
                    weight: 700
                    lineHeight: 1.3
                }
                Txt {
                    Layout.fillWidth: true
                    role: "bodySmall"
                    size: 11.5
                    text: fact.subtitle
                }
            }
        }
    }
}
