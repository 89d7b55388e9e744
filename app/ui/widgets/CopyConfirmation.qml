import QtQuick
import Ombrel
import Ombrel.State

// The floating "Link copied" confirmation: one at a time; showing it again replaces the one on
// screen at once and starts its 1600 ms anew.
Rectangle {
    id: snack
    readonly property int duration: 1600
    property int shownCount: 0

    function show() {
        shownCount += 1
        visible = true
        hideTimer.restart()
        // Also when it replaces one on screen, which is no new appearance to a screen reader.
        Announcer.alert(snack)
    }

    visible: false
    width: 220
    height: 44
    radius: 12
    color: Brand.surface
    border.width: 1
    border.color: Brand.outline
    Accessible.role: Accessible.AlertMessage
    Accessible.name: "Link copied"

    Row {
        anchors.centerIn: parent
        spacing: 8
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            name: "check_rounded"
            size: 18
            color: Brand.tertiary
        }
        Txt {
            anchors.verticalCenter: parent.verticalCenter
            text: "Link copied"
            size: 14
            wrapMode: Text.NoWrap
            Accessible.ignored: true
        }
    }
    Timer {
        id: hideTimer
        interval: snack.duration
        onTriggered: snack.visible = false
    }
}
