import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel
import Ombrel.State

// The home screen: the sidebar (wordmark, navigation, plan card) on the left, the selected
// section's page on the right under a 12-pixel window drag strip. A section change builds a new
// page instance and cross-fades to it over 180 ms.
Item {
    id: shell
    // The host of the pages' transient messages (see Widgets.copyToClipboard).
    readonly property alias copyConfirmation: confirmation
    readonly property alias pages: stack
    readonly property string section: SectionProvider.section

    // The controllers as the sidebar reads them: nothing yet counts as no running transfer and the
    // signed-out account.
    readonly property int runningCount: TransfersProvider.state.runningCount
    readonly property var account: AccountProvider.state

    function pageFor(key) {
        return key === "transfers" ? transfersPage : key === "settings" ? settingsPage : sendPage
    }
    // The first page is made once the shell is complete: a section change reported while the
    // shell is still being made (the binding's first value) must not add a second page under it.
    onSectionChanged: {
        if (stack.depth > 0 && stack.currentItem.objectName !== section)
            stack.replace(null, pageFor(section))
    }

    // The window opens with the keyboard focus on the first section item.
    Component.onCompleted: {
        if (stack.depth === 0) stack.push(pageFor(section), {}, StackView.Immediate)
        navSend.forceActiveFocus()
    }

    // The section items in their order, for the arrow keys and Ctrl+1/2/3.
    readonly property var navItems: [navSend, navTransfers, navSettings]
    function selectByKeyboard(index) {
        SectionProvider.select(navItems[index].key)
    }
    Shortcut { sequence: "Ctrl+1"; onActivated: shell.selectByKeyboard(0) }
    Shortcut { sequence: "Ctrl+2"; onActivated: shell.selectByKeyboard(1) }
    Shortcut { sequence: "Ctrl+3"; onActivated: shell.selectByKeyboard(2) }

    // PageUp, PageDown, Home and End that no focused control took scroll the page on screen (a
    // page or the transfers list, both flickables).
    function scrollPage(key) {
        const view = stack.currentItem
        if (!view || view.contentY === undefined) return false
        const top = function () { return view.originY - view.topMargin }
        const bottom = function () {
            return Math.max(top(), view.originY + view.contentHeight + view.bottomMargin - view.height)
        }
        const step = Math.max(40, view.height - 60)
        if (key === Qt.Key_Home) {
            // A list makes its first rows (and learns its true origin) before going there.
            if (view.positionViewAtBeginning) view.positionViewAtBeginning()
            view.contentY = top()
        } else if (key === Qt.Key_End) {
            if (view.positionViewAtEnd) view.positionViewAtEnd()
            view.contentY = bottom()
        } else if (key === Qt.Key_PageUp) {
            view.contentY = Math.max(top(), view.contentY - step)
        } else if (key === Qt.Key_PageDown) {
            view.contentY = Math.min(bottom(), view.contentY + step)
        } else {
            return false
        }
        return true
    }
    Keys.onPressed: function (event) {
        event.accepted = event.modifiers === Qt.NoModifier && scrollPage(event.key)
    }

    Rectangle {
        anchors.fill: parent
        color: Brand.background
    }

    Rectangle {
        id: sidebar
        objectName: "sidebar"
        width: 232
        anchors { top: parent.top; bottom: parent.bottom; left: parent.left }
        color: Brand.surface
        Rectangle {
            anchors { top: parent.top; bottom: parent.bottom; right: parent.right }
            width: 1
            color: Brand.outline
        }

        ColumnLayout {
            anchors { fill: parent; margins: 14; rightMargin: 15 }
            spacing: 2

            Item {
                objectName: "wordmark"
                Layout.fillWidth: true
                implicitHeight: 56
                WindowDragArea { anchors.fill: parent }
                Row {
                    anchors { left: parent.left; leftMargin: 8; verticalCenter: parent.verticalCenter }
                    spacing: 10
                    Mark { size: 28; anchors.verticalCenter: parent.verticalCenter }
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        Txt {
                            text: "VARNO"; size: 17; weight: 800; font.letterSpacing: -0.4
                            color: Brand.ink; wrapMode: Text.NoWrap
                        }
                        Txt {
                            text: "Ombrel"; size: 17; weight: 800; font.letterSpacing: -0.4
                            color: Brand.primary; wrapMode: Text.NoWrap
                        }
                    }
                }
            }
            Item { implicitHeight: 10 }

            NavItem {
                id: navSend
                objectName: "navSend"
                icon: "upload_rounded"; label: "Send"; key: "send"; shortcutHint: "Ctrl+1"
                KeyNavigation.down: navTransfers
            }
            NavItem {
                id: navTransfers
                objectName: "navTransfers"
                icon: "swap_vert_rounded"; label: "Transfers"; key: "transfers"; shortcutHint: "Ctrl+2"
                badge: shell.runningCount >= 1 ? String(shell.runningCount) : ""
                KeyNavigation.up: navSend
                KeyNavigation.down: navSettings
            }
            NavItem {
                id: navSettings
                objectName: "navSettings"
                icon: "tune_rounded"; label: "Settings"; key: "settings"; shortcutHint: "Ctrl+3"
                KeyNavigation.up: navTransfers
            }

            Item { Layout.fillHeight: true }

            PlanCard {
                objectName: "planCard"
                Layout.fillWidth: true
                isPlus: shell.account.isPlus
                signedIn: shell.account.signedIn
                onTapped: {
                    if (signedIn) Platform.openUrl(BuildInfo.accountSite)
                    else SignIn.showSignIn(shell)
                }
            }
        }
    }

    Item {
        id: content
        anchors { top: parent.top; bottom: parent.bottom; left: sidebar.right; right: parent.right }

        WindowDragArea {
            objectName: "dragStrip"
            anchors { top: parent.top; left: parent.left; right: parent.right }
            height: 12
        }
        StackView {
            id: stack
            anchors { top: parent.top; topMargin: 12; bottom: parent.bottom; left: parent.left; right: parent.right }
            replaceEnter: Transition {
                NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 180; easing.type: Easing.OutCubic }
            }
            replaceExit: Transition {
                NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 180 }
            }
        }
        CopyConfirmation {
            id: confirmation
            anchors { horizontalCenter: parent.horizontalCenter; bottom: parent.bottom; bottomMargin: 24 }
            z: 10
        }
    }

    Component { id: sendPage; SendPage { objectName: "send" } }
    Component { id: transfersPage; TransfersPage { objectName: "transfers" } }
    Component { id: settingsPage; SettingsPage { objectName: "settings" } }

    // One navigation item: a 38-high row with rounded corners; selected when its section is.
    component NavItem: Rectangle {
        id: item
        property string icon
        property string label
        property string key
        property string badge: ""
        property bool hovered: false
        property string shortcutHint
        readonly property bool selected: SectionProvider.section === key

        Layout.fillWidth: true
        implicitHeight: 38
        radius: 10
        color: selected ? Brand.withAlpha(Brand.primary, 0.10)
               : hovered ? Brand.surfaceContainerHighest : "transparent"
        Behavior on color { ColorAnimation { duration: 120 } }
        Accessible.role: Accessible.PageTab
        Accessible.name: label
        Accessible.selected: selected
        Accessible.onPressAction: SectionProvider.select(key)
        activeFocusOnTab: true
        Keys.onReturnPressed: SectionProvider.select(key)
        Keys.onEnterPressed: SectionProvider.select(key)
        Keys.onSpacePressed: SectionProvider.select(key)
        ToolTip.visible: hovered
        ToolTip.text: label + " (" + shortcutHint + ")"
        ToolTip.delay: 500
        FocusRing { controlRadius: item.radius }

        RowLayout {
            anchors { fill: parent; leftMargin: 12; rightMargin: 10 }
            spacing: 12
            Icon {
                name: item.icon
                size: 19
                color: item.selected ? Brand.primary : Brand.muted
            }
            Txt {
                text: item.label
                size: 13.5
                lineHeight: 1
                weight: item.selected ? 700 : 500
                color: item.selected ? Brand.primary : Brand.ink
                wrapMode: Text.NoWrap
                Accessible.ignored: true
            }
            Item { Layout.fillWidth: true }
            Rectangle {
                objectName: "badge"
                visible: item.badge.length > 0
                implicitWidth: Math.max(height, badgeText.implicitWidth + 14)
                implicitHeight: badgeText.implicitHeight + 4
                radius: height / 2
                gradient: BrandGradient {}
                Txt {
                    id: badgeText
                    objectName: "badgeText"
                    anchors.centerIn: parent
                    text: item.badge
                    size: 11
                    weight: 700
                    color: Brand.white
                    wrapMode: Text.NoWrap
                }
            }
        }
        MouseArea {
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onEntered: item.hovered = true
            onExited: item.hovered = false
            onClicked: SectionProvider.select(item.key)
        }
    }

    // The plan that applies, at the sidebar's foot; free plans lead to sign-in or the account site.
    component PlanCard: Panel {
        id: card
        property bool isPlus: false
        property bool signedIn: false
        signal tapped()

        padding: 14
        fill: Brand.surfaceContainerHighest

        ColumnLayout {
            spacing: 6
            RowLayout {
                Layout.fillWidth: true
                GradientPaint {
                    Txt {
                        objectName: "planWord"
                        text: card.isPlus ? "PLUS" : "FREE"
                        size: 12; weight: 800; font.letterSpacing: 1
                        wrapMode: Text.NoWrap
                    }
                }
                Item { Layout.fillWidth: true }
                Icon {
                    objectName: "planIcon"
                    name: card.isPlus ? "verified_rounded" : "lock_outline_rounded"
                    size: 15
                    color: Brand.muted
                }
            }
            Txt {
                objectName: "planLimits"
                Layout.fillWidth: true
                text: card.isPlus ? "50 GB per transfer · 30 days" : "2 GB per transfer · 7 days"
                size: 12
                lineHeight: 1.4
                color: Brand.muted
            }
            TextLink {
                objectName: "planLink"
                visible: !card.isPlus
                Layout.leftMargin: -4
                text: card.signedIn ? "Renew at " + BuildInfo.accountSiteHost + " →"
                                    : "Sign in with HARBRIX →"
                size: 12
                onClicked: card.tapped()
            }
        }
    }
}
