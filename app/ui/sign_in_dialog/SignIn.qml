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
        // The focus goes back to the control that opened the sheet, when it is still there.
        const opener = window ? window.activeFocusItem : null
        sheet.finished.connect(function () {
            if (current === sheet) current = null
            if (opener && opener.visible) opener.forceActiveFocus(Qt.PopupFocusReason)
        })
        sheet.open()
        return sheet
    }
}
