import QtQuick
import Ombrel.State

// Pressing and moving inside it moves the window through the window system; a double click
// maximises the window, or restores it when it is maximised.
MouseArea {
    acceptedButtons: Qt.LeftButton
    onPressed: Platform.startWindowMove(Window.window)
    onDoubleClicked: Platform.toggleMaximized(Window.window)
}
