import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Ombrel
import Ombrel.State

// The main window: its options are set here while it is still hidden (the program shows it), the
// theme follows the desktop's light or dark setting, and the shell is its home screen.
ApplicationWindow {
    id: window
    objectName: "mainWindow"
    visible: false
    width: 1080
    height: 720
    minimumWidth: 880
    minimumHeight: 600
    color: "transparent"
    title: "OMBREL"

    Material.theme: Brand.isDark ? Material.Dark : Material.Light
    Material.primary: Brand.primary
    Material.accent: Brand.primary
    Material.background: Brand.background
    Material.foreground: Brand.ink
    font.family: Brand.fontFamily

    Shell {
        id: shell
        objectName: "shell"
        anchors.fill: parent
    }

    readonly property alias updateWindow: updateWindow
    UpdateWindow {
        id: updateWindow
        transientParent: window
    }
    Connections {
        target: Updater
        function onShowRequested() { updateWindow.showCentered() }
        function onUpdateOffered() { updateWindow.showCentered() }
    }
}
