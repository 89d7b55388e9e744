import QtQuick
import QtTest
import Ombrel
import Ombrel.State

// The sign-in sheet against the real account controller and panel: validation without requests,
// each banner kind, busy state, Escape, and success.
Item {
    id: root
    width: 1080
    height: 720

    TestCase {
        name: "SignIn"
        when: windowShown

        property var sheet: null

        function init() {
            tryVerify(function () { return AccountProvider.ready }, 10000)
            sheet = SignIn.showSignIn(root)
            tryCompare(sheet, "opened", true)
        }
        function cleanup() {
            if (SignIn.current) SignIn.current.close()
            tryVerify(function () { return SignIn.current === null }, 5000)
            testService.releaseStalls()
            if (AccountProvider.state.signedIn) {
                AccountProvider.signOut()
                tryVerify(function () { return !AccountProvider.state.signedIn }, 10000)
            }
        }
        function type(field, text) {
            field.forceActiveFocus()
            field.selectAll()
            keyClick(Qt.Key_Delete)
            for (const c of text) keyClick(c)
        }
        function banner() { return findChild(sheet.contentItem, "banner") }

        function test_emailWithoutDotIsRefusedWithoutRequest() {
            const before = testService.panelLogins()
            verify(sheet.emailField.activeFocus, "the e-mail field has the focus at start")
            type(sheet.emailField, "me@example")
            type(sheet.passwordField, "secret")
            verify(sheet.submitButton.enabled)
            mouseClick(sheet.submitButton)
            compare(sheet.emailError, "Enter the email you use for HARBRIX.")
            verify(sheet.emailField.activeFocus)
            compare(testService.panelLogins(), before)
            // Typing in the e-mail field removes the message at once.
            sheet.emailField.forceActiveFocus()
            keyClick("x")
            compare(sheet.emailError, "")
        }

        function test_emptyPasswordDisablesAndEnterFocuses() {
            const before = testService.panelLogins()
            type(sheet.emailField, "me@example.com")
            verify(!sheet.submitButton.enabled)
            keyClick(Qt.Key_Return)
            verify(sheet.passwordField.activeFocus, "Enter in the e-mail field moves to the password")
            keyClick(Qt.Key_Return)
            verify(sheet.passwordField.activeFocus)
            compare(testService.panelLogins(), before)
        }

        function test_banners_data() {
            return [
                { tag: "credentials", fault: "", password: "wrong", icon: "lock_outline_rounded",
                  role: "error", message: "Email or password is not right." },
                { tag: "deviceLimit", fault: "deviceLimit", icon: "devices_rounded", role: "error" },
                { tag: "rateLimited", fault: "rateLimited", icon: "hourglass_top_rounded",
                  role: "onSurfaceVariant", message: "Too many attempts. Wait a minute and try again." },
                { tag: "network", fault: "network", icon: "wifi_off_rounded", role: "onSurfaceVariant" },
                { tag: "server", fault: "server", icon: "error_outline_rounded", role: "error",
                  message: "The panel is down for maintenance." },
            ]
        }
        function test_banners(data) {
            if (data.fault) testService.panelFault(data.fault)
            type(sheet.emailField, "  " + testService.freeEmail() + " ")
            type(sheet.passwordField, data.password || testService.freePassword())
            keyClick(Qt.Key_Return)
            tryVerify(function () { return sheet.error !== null }, 25000)
            verify(!sheet.busy)
            compare(sheet.error.kind, data.tag)
            compare(banner().iconName, data.icon)
            verify(Qt.colorEqual(banner().tint, Brand.colorOf(data.role)))
            if (data.message) compare(banner().message, data.message)
            verify(banner().message.length > 0)
            verify(sheet.opened, "no failure closes the sheet")
            if (data.tag === "credentials") {
                compare(sheet.passwordField.text, "")
                verify(sheet.passwordField.activeFocus)
                compare(sheet.emailField.text, "  " + testService.freeEmail() + " ")
            }
            // The e-mail went out trimmed.
            verify(testService.lastLoginBody().indexOf('"' + testService.freeEmail() + '"') >= 0,
                   testService.lastLoginBody())
        }

        function test_busyDisablesAndEscapeStillCloses() {
            testService.stallSignIn(20000)
            type(sheet.emailField, testService.freeEmail())
            type(sheet.passwordField, testService.freePassword())
            mouseClick(sheet.submitButton)
            verify(sheet.busy)
            verify(!sheet.emailField.enabled)
            verify(!sheet.passwordField.enabled)
            verify(!sheet.submitButton.enabled)
            verify(!findChild(sheet.contentItem, "closeButton").enabled)
            verify(findChild(sheet.submitButton, "busyCircle").visible)
            let result = null
            sheet.finished.connect(function (ok) { result = ok })
            keyClick(Qt.Key_Escape)
            tryVerify(function () { return SignIn.current === null }, 3000)
            compare(result, false)
            // The attempt goes on in the controller and still signs in.
            testService.releaseStalls()
        }

        function test_successCloses() {
            let result = null
            sheet.finished.connect(function (ok) { result = ok })
            type(sheet.emailField, testService.plusEmail())
            type(sheet.passwordField, testService.plusPassword())
            keyClick(Qt.Key_Return)
            tryVerify(function () { return result !== null }, 15000)
            compare(result, true)
            compare(AccountProvider.state.email, testService.plusEmail())
        }

        function test_linksAndNote() {
            mouseClick(findChild(sheet.contentItem, "registerLink"))
            mouseClick(findChild(sheet.contentItem, "resetLink"))
            const opened = Platform.opened()
            compare(opened[opened.length - 2], String(BuildInfo.accountPage("/register")))
            compare(opened[opened.length - 1], String(BuildInfo.accountPage("/reset")))
            verify(findChild(sheet.contentItem, "panelNote").text.indexOf("Your password goes only to " + BuildInfo.panelHost + ".") === 0)
            // The barrier closes it.
            mouseClick(root, 5, 5)
            tryVerify(function () { return SignIn.current === null }, 3000)
        }

        function test_showPasswordToggles() {
            compare(sheet.passwordField.echoMode, TextInput.Password)
            mouseClick(findChild(sheet.contentItem, "showPasswordButton"))
            compare(sheet.passwordField.echoMode, TextInput.Normal)
            compare(findChild(sheet.contentItem, "showPasswordButton").tooltip, "Hide password")
        }
    }
}
