import QtQuick
import Ombrel
import Ombrel.State

// A Material icon by its name and style: "upload_rounded" is the rounded style of "upload",
// "image_outlined" the outlined style of "image". The icon fonts draw each name as one glyph.
Text {
    property string name
    property real size: 24
    readonly property bool outlined: name.endsWith("_outlined")

    text: name.replace(/_(rounded|outlined)$/, "")
    font.family: outlined ? AppFonts.iconsOutlined : AppFonts.iconsRound
    font.pixelSize: Math.round(size)
    width: Math.round(size)
    height: Math.round(size)
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    color: Brand.ink
    Accessible.ignored: true
}
