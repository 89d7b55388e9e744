import QtQuick
import Ombrel

// Text in one of the theme's text roles; `size` and `weight` override the role's. It reaches the
// accessibility tree as read-only text.
Text {
    id: txt
    property string role: "bodyMedium"
    property real size: -1
    property int weight: -1
    readonly property var style: Brand.roles[role]

    font.family: Brand.fontFamily
    font.pointSize: Brand.pt(size > 0 ? size : style.size)
    font.weight: weight > 0 ? weight : style.weight
    font.letterSpacing: style.spacing
    lineHeightMode: Text.ProportionalHeight
    lineHeight: style.lineHeight
    color: Brand.colorOf(style.color)
    wrapMode: Text.Wrap

    Accessible.role: Accessible.StaticText
    Accessible.name: text
    Accessible.readOnly: true
}
