import QtQuick
import Ombrel

// A thin line in the outline colour.
Rectangle {
    implicitHeight: 1
    implicitWidth: 1
    color: Brand.outline
}
