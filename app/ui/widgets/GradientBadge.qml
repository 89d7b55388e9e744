import QtQuick
import Qt5Compat.GraphicalEffects
import Ombrel

// A circle in the brand gradient with a violet glow below it and a white icon in its centre.
Item {
    id: badge
    property string icon
    property real size: 64
    implicitWidth: size
    implicitHeight: size

    DropShadow {
        anchors.fill: circle
        source: circle
        color: Brand.withAlpha(Brand.violet, 0.35)
        verticalOffset: 8
        radius: 24
        samples: 49
        transparentBorder: true
    }
    Rectangle {
        id: circle
        width: badge.size
        height: badge.size
        radius: badge.size / 2
        gradient: BrandGradient {}
    }
    Icon {
        anchors.centerIn: circle
        name: badge.icon
        size: 0.46 * badge.size
        color: Brand.white
    }
}
