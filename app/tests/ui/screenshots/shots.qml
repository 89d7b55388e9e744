import QtQuick
import QtTest
import Ombrel
import Ombrel.State

// Not a test: scripts/screenshots runs it to save what each page looks like, light and dark,
// into the folder given as `shotsDir`.
Item {
    id: root
    width: 1080
    height: 720

    Shell { id: shell; anchors.fill: parent }
    Component { id: updateComponent; UpdateWindow {} }

    TestCase {
        name: "Screenshots"
        when: windowShown

        function save(name, item) {
            // The window's content holds the popups too.
            const content = item || root.Window.contentItem
            wait(450)
            waitForRendering(content)
            let done = false
            content.grabToImage(function (result) {
                result.saveToFile(shotsDir + "/" + name + ".png")
                done = true
            })
            tryVerify(function () { return done }, 5000)
        }

        function shoot(theme) {
            Brand.isDark = theme === "dark"
            for (const key of ["send", "transfers", "settings"]) {
                SectionProvider.select(key)
                save(key + "-" + theme)
            }
            SectionProvider.select("send")
            const sheet = SignIn.showSignIn(shell)
            save("sign-in-" + theme)
            sheet.emailField.text = "someone@example"
            sheet.passwordField.text = "secret"
            save("sign-in-filled-" + theme)
            mouseClick(sheet.submitButton)
            save("sign-in-invalid-" + theme)
            sheet.close()
        }

        function shootUpdates(theme) {
            const dialog = createTemporaryObject(updateComponent, root)
            dialog.showCentered()
            for (const [version, status] of [["9.9.9", "available"], ["0.1.0", "upToDate"], ["x", "failed"]]) {
                testService.writeFeed(version)
                Updater.checkNow()
                tryCompare(Updater, "status", status, 10000)
                save("update-" + status + "-" + theme, dialog.contentItem)
            }
            dialog.close()
        }

        function test_shots() {
            tryVerify(function () { return AccountProvider.ready }, 10000)
            shoot("light")
            shootUpdates("light")
            shoot("dark")
            shootUpdates("dark")
            AccountProvider.signIn(testService.plusEmail(), testService.plusPassword())
            tryVerify(function () { return AccountProvider.state.isPlus }, 10000)
            SectionProvider.select("settings")
            save("settings-plus-light")
            Brand.isDark = true
            save("settings-plus-dark")
            AccountProvider.signOut()
            tryVerify(function () { return !AccountProvider.state.signedIn }, 10000)
            AccountProvider.signIn(testService.freeEmail(), testService.freePassword())
            tryVerify(function () { return AccountProvider.state.hasPlan }, 10000)
            save("settings-free-dark")
            Brand.isDark = false
            save("settings-free-light")
        }
    }
}
