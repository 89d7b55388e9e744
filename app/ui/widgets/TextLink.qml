import QtQuick
import Ombrel

// A small text link in primary with a rounded highlight; a tap runs `clicked`.
Rectangle {
    id: link
    property alias text: label.text
    property real size: 12.5
    signal clicked()

    implicitWidth: label.implicitWidth + 8
    implicitHeight: label.implicitHeight + 4
    radius: 6
    color: mouse.pressed ? Brand.withAlpha(Brand.primary, 0.16)
           : mouse.containsMouse ? Brand.withAlpha(Brand.primary, 0.08) : "transparent"

    Txt {
        id: label
        anchors.centerIn: parent
        size: link.size
        weight: 700
        color: Brand.primary
        wrapMode: Text.NoWrap
        Accessible.ignored: true
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: link.clicked()
    }
    activeFocusOnTab: true
    Keys.onReturnPressed: link.clicked()
    Keys.onEnterPressed: link.clicked()
    Keys.onSpacePressed: link.clicked()
    FocusRing { controlRadius: link.radius }

    Accessible.role: Accessible.Link
    Accessible.name: label.text
    Accessible.onPressAction: link.clicked()
}
