import QtQuick
import Ombrel

// A transfer's status as a tinted pill with a dot and its label.
Rectangle {
    id: pill
    // A status name: preparing, uploading, paused, ready, failed, revoked, expired.
    property string status: "ready"

    readonly property var look: Widgets.statusLooks[status]
    readonly property string label: look ? look[0] : ""
    readonly property color tint: look ? Brand.colorOf(look[1]) : Brand.muted

    implicitWidth: row.implicitWidth + 18
    implicitHeight: row.implicitHeight + 6
    radius: 99
    color: Brand.withAlpha(tint, 0.12)
    Accessible.role: Accessible.StaticText
    Accessible.name: label

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 6; height: 6; radius: 3
            color: pill.tint
        }
        Txt {
            anchors.verticalCenter: parent.verticalCenter
            text: pill.label
            size: 11.5
            weight: 700
            font.letterSpacing: 0.2
            color: pill.tint
            wrapMode: Text.NoWrap
        }
    }
}
