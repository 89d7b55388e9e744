import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Templates as T
import Ombrel
import Ombrel.State

// The sign-in sheet: e-mail and password for the account service, the plan's perks, the panel's
// failure in a banner by its kind, and links to registration and password reset. It closes
// itself after a successful sign-in; Escape, the close button and a click outside close it too,
// also during an attempt, which then goes on in the account controller unreported.
Popup {
    id: sheet
    objectName: "signInSheet"

    property bool busy: false
    // The failure shown in the banner: {kind, message}, or null.
    property var error: null
    property string emailError: ""
    property bool showPassword: false
    property bool signedIn: false
    readonly property bool valid: emailField.text.trim().indexOf("@") >= 0 && passwordField.text.length > 0
    readonly property alias emailField: emailField
    readonly property alias passwordField: passwordField
    readonly property alias submitButton: submitButton

    signal finished(bool signedIn)

    readonly property var banners: ({
        "credentials": ["lock_outline_rounded", "error"],
        "deviceLimit": ["devices_rounded", "error"],
        "rateLimited": ["hourglass_top_rounded", "onSurfaceVariant"],
        "network": ["wifi_off_rounded", "onSurfaceVariant"],
        "server": ["error_outline_rounded", "error"]
    })

    function submit() {
        const email = emailField.text.trim()
        if (email.indexOf("@") < 0 || email.indexOf(".") < 0) {
            emailError = "Enter the email you use for HARBRIX."
            emailField.forceActiveFocus()
            return
        }
        if (passwordField.text.length === 0) {
            passwordField.forceActiveFocus()
            return
        }
        busy = true
        error = null
        emailError = ""
        AccountProvider.signIn(email, passwordField.text).then(function (answer) {
            sheet.busy = false
            // Closed during the attempt: nothing is reported; the sheet goes now.
            if (!sheet.opened) {
                sheet.destroy()
                return
            }
            if (answer.ok) {
                sheet.signedIn = true
                sheet.close()
            } else if (answer.kindName) {
                sheet.error = { "kind": answer.kindName, "message": answer.error }
                if (answer.kindName === "credentials") {
                    passwordField.clear()
                    passwordField.forceActiveFocus()
                }
            } else {
                sheet.error = { "kind": "server", "message": "Something went wrong: " + answer.error }
            }
        })
    }

    // A failure is read out as it appears, also when it replaces one already shown.
    onErrorChanged: if (error !== null) Announcer.alert(banner)

    onClosed: {
        finished(signedIn)
        // A running attempt still answers this sheet: it is released after that answer.
        if (!busy) sheet.destroy()
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(440, (parent ? parent.width : 440) - 48)
    margins: 24
    padding: 1.5
    modal: true
    dim: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    Overlay.modal: Rectangle { color: "#73000000" }
    onOpened: emailField.forceActiveFocus()
    // Screen readers see the popup's own item as the dialog.
    Component.onCompleted: contentItem.parent.Accessible.name = "Sign in with HARBRIX"

    background: Rectangle {
        radius: 20
        gradient: BrandGradient {}
    }

    contentItem: Rectangle {
        implicitHeight: body.implicitHeight + 48
        radius: 19
        color: Brand.surface

        ColumnLayout {
            id: body
            anchors { fill: parent; margins: 24 }
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                Mark { size: 40 }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Txt {
                        Layout.fillWidth: true
                        role: "titleMedium"; size: 19; font.letterSpacing: -0.3
                        text: "Sign in with HARBRIX"
                    }
                    Txt {
                        Layout.fillWidth: true
                        role: "bodySmall"
                        text: "One account for HARBRIX, Brisquet and Ombrel Plus."
                    }
                }
                QuietButton {
                    objectName: "closeButton"
                    Layout.alignment: Qt.AlignTop
                    iconName: "close_rounded"
                    tooltip: "Close"
                    handler: sheet.busy ? null : function () { sheet.close() }
                    contentItem: Icon { name: "close_rounded"; size: 20; color: Brand.muted }
                }
            }

            Item { implicitHeight: 18 }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: perks.implicitHeight + 28
                radius: 12
                color: Brand.surfaceContainerHighest
                RowLayout {
                    id: perks
                    anchors { fill: parent; margins: 14 }
                    spacing: 8
                    Perk { icon: "straighten_rounded"; title: "50 GB"; caption: "per transfer" }
                    Perk { icon: "schedule_rounded"; title: "30 days"; caption: "link lifetime" }
                    Perk { icon: "all_inclusive_rounded"; title: "Unlimited"; caption: "active links" }
                }
            }

            Item { implicitHeight: 18 }
            Field {
                id: emailBlock
                Layout.fillWidth: true
                label: "Email"
                errorText: sheet.emailError
                TextField {
                    id: emailField
                    objectName: "emailField"
                    enabled: !sheet.busy
                    inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                    onTextChanged: sheet.emailError = ""
                    Keys.onReturnPressed: passwordField.forceActiveFocus()
                    Keys.onEnterPressed: passwordField.forceActiveFocus()
                    field: emailBlock
                    Accessible.name: "Email"
                }
            }
            Item { implicitHeight: 12 }
            Field {
                id: passwordBlock
                Layout.fillWidth: true
                label: "Password"
                TextField {
                    id: passwordField
                    objectName: "passwordField"
                    enabled: !sheet.busy
                    echoMode: sheet.showPassword ? TextInput.Normal : TextInput.Password
                    passwordCharacter: "•"
                    inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    rightPadding: 44
                    field: passwordBlock
                    Keys.onReturnPressed: sheet.submit()
                    Keys.onEnterPressed: sheet.submit()
                    Accessible.name: "Password"
                    // Qt hides the name of a password field; its description, which Qt takes from
                    // the placeholder (not drawn by this field), still says what it is.
                    placeholderText: "Password"
                    Accessible.passwordEdit: !sheet.showPassword
                    QuietButton {
                        objectName: "showPasswordButton"
                        anchors { right: parent.right; rightMargin: 4; verticalCenter: parent.verticalCenter }
                        iconName: sheet.showPassword ? "visibility_off_outlined" : "visibility_outlined"
                        tooltip: sheet.showPassword ? "Hide password" : "Show password"
                        handler: function () { sheet.showPassword = !sheet.showPassword }
                        contentItem: Icon {
                            name: sheet.showPassword ? "visibility_off_outlined" : "visibility_outlined"
                            size: 19
                            color: Brand.muted
                        }
                    }
                }
            }

            Item {
                objectName: "errorArea"
                Layout.fillWidth: true
                implicitHeight: sheet.error ? banner.implicitHeight + 28 : 18
                clip: true
                Behavior on implicitHeight { NumberAnimation { duration: 160; easing.type: Easing.OutCubic } }
                Rectangle {
                    id: banner
                    objectName: "banner"
                    visible: sheet.error !== null
                    readonly property var look: sheet.error ? sheet.banners[sheet.error.kind] : ["", "error"]
                    readonly property color tint: Brand.colorOf(look[1])
                    readonly property string iconName: look[0]
                    readonly property string message: sheet.error ? sheet.error.message : ""
                    anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter }
                    implicitHeight: bannerRow.implicitHeight + 20
                    radius: 10
                    color: Brand.withAlpha(tint, 0.08)
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: message
                    RowLayout {
                        id: bannerRow
                        anchors { fill: parent; margins: 10; leftMargin: 12; rightMargin: 12 }
                        spacing: 10
                        Icon { name: banner.iconName; size: 16; color: banner.tint }
                        Txt {
                            Layout.fillWidth: true
                            text: banner.message
                            size: 12.5
                            weight: 600
                            color: banner.tint
                            Accessible.ignored: true
                        }
                    }
                }
            }

            AppButton {
                id: submitButton
                objectName: "signInButton"
                Layout.fillWidth: true
                implicitHeight: 46
                verticalPadding: 0
                text: "Sign in"
                busy: sheet.busy
                enabled: !sheet.busy && sheet.valid
                onClicked: sheet.submit()
            }

            Item { implicitHeight: 10 }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 4
                TextLink {
                    objectName: "registerLink"
                    text: "Create account"
                    onClicked: Platform.openUrl(BuildInfo.accountPage("/register"))
                }
                Txt { text: "·"; role: "bodySmall"; wrapMode: Text.NoWrap }
                TextLink {
                    objectName: "resetLink"
                    text: "Forgot password?"
                    onClicked: Platform.openUrl(BuildInfo.accountPage("/reset"))
                }
            }
            Item { implicitHeight: 14 }
            Divider { Layout.fillWidth: true }
            Item { implicitHeight: 14 }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Icon {
                    Layout.alignment: Qt.AlignTop
                    name: "shield_outlined"; size: 14; color: Brand.muted
                }
                Txt {
                    objectName: "panelNote"
                    Layout.fillWidth: true
                    role: "bodySmall"
                    size: 11.5
                    text: "Your password goes only to " + BuildInfo.panelHost
                          + ". Ombrel keeps its own session in the keychain and never shares it with other apps."
                }
            }
        }
    }

    // One plan benefit: a gradient icon above its title and caption.
    component Perk: ColumnLayout {
        property string icon
        property string title
        property string caption
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        spacing: 2
        GradientPaint { Icon { name: icon; size: 18 } }
        Item { implicitHeight: 4 }
        Txt { text: title; size: 13; weight: 800; wrapMode: Text.NoWrap }
        Txt { text: caption; size: 11; color: Brand.muted; wrapMode: Text.NoWrap }
    }

    // A labelled field: the label above, the field, and the error text under it when there is one.
    component Field: ColumnLayout {
        id: block
        property string label
        property string errorText: ""
        readonly property bool hasError: errorText.length > 0
        default property alias field: holder.data
        spacing: 6
        Txt {
            text: block.label
            role: "labelSmall"
            size: 12
            font.letterSpacing: 0.2
            color: block.hasError ? Brand.error : Brand.muted
        }
        Item {
            id: holder
            Layout.fillWidth: true
            implicitHeight: 44
        }
        Txt {
            objectName: "fieldError"
            visible: block.hasError
            Layout.fillWidth: true
            text: block.errorText
            size: 12
            color: Brand.error
        }
    }

    // The sheet's text field: dense, filled, with a rounded outline that is primary and 1.5 wide
    // while focused, and in error while its block shows an error.
    component TextField: T.TextField {
        id: input
        property var field: null
        anchors.fill: parent
        leftPadding: 12
        rightPadding: 12
        verticalAlignment: TextInput.AlignVCenter
        font.family: Brand.fontFamily
        font.pointSize: Brand.pt(14)
        color: Brand.ink
        selectionColor: Brand.withAlpha(Brand.primary, 0.3)
        selectedTextColor: Brand.ink
        selectByMouse: true
        background: Rectangle {
            radius: 10
            color: Brand.surfaceContainerHighest
            border.width: input.activeFocus ? 1.5 : 1
            border.color: input.field && input.field.hasError ? Brand.error
                          : input.activeFocus ? Brand.primary : Brand.outline
            opacity: input.enabled ? 1 : 0.6
        }
        Accessible.role: Accessible.EditableText
        // The field's error, read with the field.
        Accessible.description: field ? field.errorText : ""
    }
}
