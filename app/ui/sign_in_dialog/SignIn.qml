pragma Singleton
import QtQuick

// Opens the sign-in sheet as a modal dialog over the window of `context`. The returned sheet
// emits finished(signedIn) when it closes: true only after a successful sign-in. Callers may
// ignore it.
QtObject {
    // The sheet on screen, or null.
    property var current: null
    readonly property Component sheetComponent: Qt.createComponent("SignInSheet.qml")

    function showSignIn(context) {
        const window = context.Window.window
        const host = window && window.contentItem ? window.contentItem : context
        const sheet = sheetComponent.createObject(host)
        if (!sheet) {
            console.warn(sheetComponent.errorString())
            return null
        }
        current = sheet
        sheet.finished.connect(function () { if (current === sheet) current = null })
        sheet.open()
        return sheet
    }
}
