import QtQuick

// The application's mark, `size` square: the 256-pixel image above 64, else the 64-pixel one.
Item {
    id: mark
    property real size: 28
    readonly property alias source: image.source
    readonly property alias status: image.status

    implicitWidth: size
    implicitHeight: size
    Accessible.ignored: true

    Image {
        id: image
        anchors.fill: parent
        source: mark.size > 64 ? "qrc:/assets/mark-256.png" : "qrc:/assets/mark-64.png"
        sourceSize.width: mark.size > 64 ? 256 : 64
        sourceSize.height: mark.size > 64 ? 256 : 64
        fillMode: Image.PreserveAspectFit
        smooth: true
        mipmap: true
    }
}
