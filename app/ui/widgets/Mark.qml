import QtQuick

// The application's mark, `size` square: the 256-pixel image above 64, else the 64-pixel one.
Image {
    property real size: 28
    source: size > 64 ? "qrc:/assets/mark-256.png" : "qrc:/assets/mark-64.png"
    width: size
    height: size
    implicitWidth: size
    implicitHeight: size
    sourceSize.width: size > 64 ? 256 : 64
    sourceSize.height: size > 64 ? 256 : 64
    fillMode: Image.PreserveAspectFit
    smooth: true
    mipmap: true
    Accessible.ignored: true
}
