import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel
import Ombrel.State

// The account and its plan with sign-in, sign-out and re-check; where keys and data go; the
// version, the update check, the data folder and the product page. It keeps no state of its own.
PageFrame {
    id: page
    title: "Settings"
    maxWidth: 680

    readonly property var account: AccountProvider.state
    // Whether offered updates are checked against the build's release key (a build without one
    // offers none, and does not claim the signature).
    property bool updatesSigned: Updater.signatureChecked

    // F5 checks the plan again while signed in.
    Shortcut {
        sequence: "F5"
        enabled: page.visible && page.account.signedIn
        onActivated: AccountProvider.refresh()
    }

    Eyebrow { label: "Account" }
    Item { implicitHeight: 10 }
    AccountCard { Layout.fillWidth: true }

    Item { implicitHeight: 28 }
    Eyebrow { label: "Security" }
    Item { implicitHeight: 10 }
    Panel {
        Layout.fillWidth: true
        ColumnLayout {
            spacing: 0
            Line {
                objectName: "encryptionLine"
                icon: "enhanced_encryption_rounded"
                title: "Encryption"
                trailing: "XChaCha20-Poly1305 · " + (EngineInfo.ready ? EngineInfo.cipherName : "…")
                subtitle: "Each 8 MB part is sealed with its own nonce. The file name and size are sealed too."
            }
            Divider { Layout.fillWidth: true }
            Line {
                icon: "key_rounded"
                title: "Keys"
                trailing: BuildInfo.keyStoreName
                subtitle: "Link keys and owner tokens are stored by the OS, never in a plain file. Revoking a link erases them."
            }
            Divider { Layout.fillWidth: true }
            Line {
                objectName: "serverLine"
                icon: "cloud_outlined"
                title: "Server"
                trailing: BuildInfo.serviceHost
                subtitle: BuildInfo.serverNote
            }
        }
    }

    Item { implicitHeight: 28 }
    Eyebrow { label: "About" }
    Item { implicitHeight: 10 }
    Panel {
        Layout.fillWidth: true
        ColumnLayout {
            spacing: 0
            Line {
                objectName: "versionLine"
                icon: "info_outline_rounded"
                title: "OMBREL"
                trailing: BuildInfo.versionText
                subtitle: "Format v1 · " + BuildInfo.publisherNotice
            }
            Divider { Layout.fillWidth: true }
            Line {
                objectName: "updatesLine"
                icon: "system_update_alt_rounded"
                title: "Updates"
                trailing: "Check now"
                subtitle: page.updatesSigned
                          ? "Checked once a day; signed with the same key as Brisquet."
                          : "Checked once a day."
                action: function () { Updater.checkNow() }
            }
            Divider { Layout.fillWidth: true }
            Line {
                objectName: "dataFolderLine"
                icon: "folder_outlined"
                title: "Data folder"
                trailing: "Open"
                subtitle: EngineInfo.ready ? EngineInfo.dataDir : ""
                action: EngineInfo.ready ? function () { Platform.openFolder(EngineInfo.dataDir) } : null
            }
            Divider { Layout.fillWidth: true }
            Line {
                objectName: "websiteLine"
                icon: "language_rounded"
                title: "Website"
                trailing: BuildInfo.productPageText
                subtitle: "Receiving works in any browser at " + BuildInfo.receiveHost + "."
                action: function () { Platform.openUrl(BuildInfo.productPage) }
            }
        }
    }

    // One row of information; the whole row is the tap target when it has an action.
    component Line: Item {
        id: line
        property string icon
        property string title
        property string trailing
        property string subtitle
        property var action: null
        readonly property bool hasAction: action !== null && action !== undefined

        Layout.fillWidth: true
        implicitHeight: row.implicitHeight + 28
        Accessible.role: hasAction ? Accessible.Button : Accessible.StaticText
        Accessible.name: title + ", " + trailing
        Accessible.description: subtitle
        Accessible.onPressAction: if (hasAction) action()
        activeFocusOnTab: hasAction
        Keys.onReturnPressed: if (hasAction) action()
        Keys.onEnterPressed: if (hasAction) action()
        Keys.onSpacePressed: if (hasAction) action()
        // Inside the panel's border, which the panel would otherwise draw over.
        FocusRing { anchors.margins: 3; controlRadius: 11 }

        Rectangle {
            anchors.fill: parent
            radius: 14
            color: Brand.ink
            opacity: line.hasAction ? (mouse.pressed ? 0.08 : mouse.containsMouse ? 0.04 : 0) : 0
        }
        RowLayout {
            id: row
            anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 18 }
            spacing: 14
            Icon {
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: 1
                name: line.icon
                size: 18
                color: Brand.muted
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Txt {
                    Layout.fillWidth: true; text: line.title; weight: 700; lineHeight: 1.3
                    Accessible.ignored: true
                }
                Txt {
                    objectName: "lineSubtitle"
                    // Read as part of the line.
                    Accessible.ignored: true
                    Layout.fillWidth: true
                    visible: text.length > 0
                    role: "bodySmall"
                    size: 12
                    text: line.subtitle
                }
            }
            Txt {
                objectName: "lineTrailing"
                // Read as part of the line.
                Accessible.ignored: true
                Layout.alignment: Qt.AlignTop
                role: "bodySmall"
                weight: 600
                wrapMode: Text.NoWrap
                text: line.trailing
                color: line.hasAction ? Brand.primary : Brand.ink
            }
        }
        MouseArea {
            id: mouse
            anchors.fill: parent
            enabled: line.hasAction
            hoverEnabled: true
            cursorShape: line.hasAction ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: line.action()
        }
    }

    // A small plan badge: PLUS on the brand gradient, FREE tinted.
    component PlanChip: Item {
        property bool isPlus: false
        implicitWidth: chipText.implicitWidth + 14
        implicitHeight: chipText.implicitHeight + 4
        Rectangle {
            anchors.fill: parent
            radius: height / 2
            visible: parent.isPlus
            gradient: BrandGradient {}
        }
        Rectangle {
            anchors.fill: parent
            radius: height / 2
            visible: !parent.isPlus
            color: Brand.withAlpha(Brand.muted, 0.12)
        }
        Txt {
            id: chipText
            objectName: "planChip"
            anchors.centerIn: parent
            text: parent.isPlus ? "PLUS" : "FREE"
            size: 10.5
            weight: 800
            font.letterSpacing: 0.8
            color: parent.isPlus ? Brand.white : Brand.muted
            wrapMode: Text.NoWrap
        }
    }

    // The account: signed out with the way to sign in, or signed in with its plan.
    component AccountCard: Panel {
        id: card
        objectName: "accountCard"
        readonly property var account: page.account
        readonly property bool signedIn: account.signedIn
        readonly property bool checking: signedIn && !account.hasPlan
        readonly property bool plus: signedIn && !checking && account.isPlus
        readonly property bool free: signedIn && !checking && !account.isPlus
        readonly property string statusLine: checking ? "Checking your subscription…"
            : plus ? Formats.bytes(account.maxBytes) + " per transfer · links live "
                     + Math.floor(account.ttlSeconds / 86400) + " days · unlimited active links"
            : "This account has no active paid subscription, so Ombrel uses Free limits."

        ColumnLayout {
            spacing: 0
            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 20
                spacing: 14
                Rectangle {
                    Layout.alignment: Qt.AlignTop
                    implicitWidth: 44
                    implicitHeight: 44
                    radius: 12
                    color: Brand.surfaceContainerHighest
                    Rectangle {
                        anchors.fill: parent
                        radius: parent.radius
                        visible: card.plus
                        gradient: BrandGradient {}
                    }
                    Icon {
                        objectName: "accountIcon"
                        anchors.centerIn: parent
                        name: !card.signedIn ? "person_outline_rounded"
                              : card.plus ? "verified_rounded" : "person_rounded"
                        size: 22
                        color: card.plus ? Brand.white : Brand.muted
                    }
                }
                // A column, not a layout: a layout sets its texts' width and height at once, and
                // keeps the height of one line for the status that the width then wraps.
                Column {
                    Layout.fillWidth: true
                    spacing: 4
                    RowLayout {
                        width: parent.width
                        spacing: 8
                        Txt {
                            objectName: "accountTitle"
                            Layout.maximumWidth: Math.max(0, parent.width - 70)
                            role: "titleMedium"
                            text: card.signedIn ? card.account.email : "Free"
                            elide: Text.ElideRight
                            wrapMode: Text.NoWrap
                            maximumLineCount: 1
                        }
                        BusyIndicator {
                            objectName: "checkingCircle"
                            visible: card.checking
                            running: card.checking
                            implicitWidth: 14
                            implicitHeight: 14
                            padding: 0
                        }
                        PlanChip {
                            visible: !card.checking
                            isPlus: card.plus
                        }
                        Item { Layout.fillWidth: true }
                    }
                    Txt {
                        objectName: "accountStatus"
                        width: parent.width
                        role: "bodySmall"
                        text: card.signedIn ? card.statusLine
                              : "2 GB per transfer, links live 7 days, 3 active links. A paid HARBRIX subscription unlocks 50 GB, 30 days and unlimited links."
                    }
                }
                AppButton {
                    objectName: "signInButton"
                    visible: !card.signedIn
                    Layout.alignment: Qt.AlignVCenter
                    text: "Sign in with HARBRIX"
                    onClicked: SignIn.showSignIn(card)
                }
                AppButton {
                    objectName: "signOutButton"
                    visible: card.signedIn
                    Layout.alignment: Qt.AlignVCenter
                    kind: "outlined"
                    text: "Sign out"
                    enabled: !card.account.busy
                    onClicked: AccountProvider.signOut()
                }
            }
            Divider { Layout.fillWidth: true; visible: card.free }
            Item {
                objectName: "subscribeStrip"
                visible: card.free
                Accessible.role: Accessible.Link
                Accessible.name: stripText.text
                Accessible.onPressAction: Platform.openUrl(BuildInfo.accountSite)
                Layout.fillWidth: true
                implicitHeight: strip.implicitHeight + 24
                activeFocusOnTab: true
                Keys.onReturnPressed: Platform.openUrl(BuildInfo.accountSite)
                Keys.onEnterPressed: Platform.openUrl(BuildInfo.accountSite)
                Keys.onSpacePressed: Platform.openUrl(BuildInfo.accountSite)
                FocusRing { anchors.margins: 3; controlRadius: 11 }
                Rectangle {
                    anchors.fill: parent
                    color: Brand.primary
                    opacity: stripMouse.containsMouse ? 0.05 : 0
                    radius: 14
                }
                MouseArea {
                    id: stripMouse
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: Platform.openUrl(BuildInfo.accountSite)
                }
                RowLayout {
                    id: strip
                    anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; leftMargin: 20; rightMargin: 12 }
                    spacing: 12
                    Icon { name: "workspace_premium_outlined"; size: 18; color: Brand.primary }
                    Txt {
                        id: stripText
                        Layout.fillWidth: true
                        role: "bodySmall"
                        Accessible.ignored: true
                        text: "Subscribe or renew at " + BuildInfo.accountSiteHost
                              + " — Plus switches on here within minutes."
                    }
                    AppButton {
                        objectName: "recheckButton"
                        kind: "text"
                        text: "Re-check"
                        shortcutHint: "F5"
                        onClicked: AccountProvider.refresh()
                    }
                }
            }
        }
    }
}
