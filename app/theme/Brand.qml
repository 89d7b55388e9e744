pragma Singleton
import QtQuick
import Ombrel.State

// The application's two colour themes, the brand gradient and the text roles. Components read
// the current colours from here at drawing time; a change of the desktop's light or dark setting
// moves every colour to the other theme over 200 ms.
Item {
    id: brand
    visible: false

    // Both themes name their roles in this order: primary, onPrimary, window background,
    // brightness, onSurface (ink), tertiary, outline, onSurfaceVariant (muted), surface, error,
    // surfaceContainerHighest.
    function base(primary, onPrimary, background, brightness, onSurface, tertiary, outline,
                  onSurfaceVariant, surface, error, surfaceContainerHighest) {
        return {
            "primary": primary, "onPrimary": onPrimary, "background": background,
            "brightness": brightness, "onSurface": onSurface, "tertiary": tertiary,
            "outline": outline, "onSurfaceVariant": onSurfaceVariant, "surface": surface,
            "error": error, "surfaceContainerHighest": surfaceContainerHighest,
            "secondary": "#FF1F6FE0", "onSecondary": "#FFFFFFFF", "onError": "#FFFFFFFF",
            "onTertiary": "#FFFFFFFF"
        }
    }
    function light() {
        return base("#FF5433E0", "#FFFFFFFF", "#FFF7F6FB", "light", "#FF1A1230", "#FF1F8A5F",
                    "#FFDCD8EA", "#FF5F5779", "#FFFFFFFF", "#FFC33C50", "#FFEFEDF6")
    }
    function dark() {
        return base("#FFA394FF", "#FF14092C", "#FF0E0820", "dark", "#FFF1EEFB", "#FF46C58D",
                    "#FF2B2145", "#FFA8A0C4", "#FF17102C", "#FFEF7183", "#FF0A0518")
    }

    readonly property var lightTheme: light()
    readonly property var darkTheme: dark()
    // Follows the desktop; tests may set it.
    property bool isDark: SystemTheme.dark
    readonly property var theme: isDark ? darkTheme : lightTheme
    readonly property int changeDuration: 200

    // 0 shows the light theme, 1 the dark one; in between while the theme changes. (A Behavior
    // per colour would do the same, but Qt 6.4 crashes creating a singleton that has one.)
    property real darkness: 0
    Component.onCompleted: darkness = isDark ? 1 : 0
    NumberAnimation {
        id: fade
        target: brand
        property: "darkness"
        duration: brand.changeDuration
        easing.type: Easing.InOutQuad
    }
    onIsDarkChanged: {
        fade.stop()
        fade.from = darkness
        fade.to = isDark ? 1 : 0
        fade.start()
    }
    function mix(role) {
        const a = Qt.color(lightTheme[role])
        const b = Qt.color(darkTheme[role])
        const t = darkness
        return Qt.rgba(a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t,
                       a.a + (b.a - a.a) * t)
    }

    // QML reads a member named "on" + a capital as a signal handler, so the three "on" roles
    // go by other names here: ink (onSurface), muted (onSurfaceVariant), inkOnPrimary.
    readonly property color primary: mix("primary")
    readonly property color inkOnPrimary: mix("onPrimary")
    readonly property color background: mix("background")
    readonly property color ink: mix("onSurface")
    readonly property color tertiary: mix("tertiary")
    readonly property color outline: mix("outline")
    readonly property color muted: mix("onSurfaceVariant")
    readonly property color surface: mix("surface")
    readonly property color error: mix("error")
    readonly property color surfaceContainerHighest: mix("surfaceContainerHighest")
    readonly property color secondary: theme.secondary
    readonly property color inkOnSecondary: theme.onSecondary
    readonly property color inkOnError: theme.onError

    // The brand gradient, left to right, evenly spaced; and the violet of its glows.
    readonly property var gradientColors: ["#FF1F6FE0", "#FF5433E0", "#FF9B3FF0"]
    readonly property color violet: "#FF5433E0"
    readonly property color white: "#FFFFFFFF"

    // The first installed of the families in the fallback order.
    readonly property string fontFamily: AppFonts.text

    // Text roles: size in logical pixels, weight on the 100-900 scale, letter spacing, line
    // height, colour role.
    readonly property var roles: ({
        "headlineMedium": { "size": 28, "weight": 800, "spacing": -0.6, "lineHeight": 1, "color": "onSurface" },
        "titleMedium": { "size": 17, "weight": 700, "spacing": 0, "lineHeight": 1, "color": "onSurface" },
        "bodyMedium": { "size": 14, "weight": 400, "spacing": 0, "lineHeight": 1.5, "color": "onSurface" },
        "bodySmall": { "size": 12.5, "weight": 400, "spacing": 0, "lineHeight": 1.45, "color": "onSurfaceVariant" },
        "labelSmall": { "size": 11, "weight": 600, "spacing": 0.6, "lineHeight": 1, "color": "onSurfaceVariant" }
    })

    // Sizes are logical pixels, some with halves (12.5): fonts take them as points, which hold
    // fractions, at the logical 96 dots per inch that pixel sizes assume.
    function pt(pixels) { return pixels * 0.75 }
    readonly property var roleNames: ({ "onSurface": "ink", "onSurfaceVariant": "muted", "onPrimary": "inkOnPrimary",
                                         "onSecondary": "inkOnSecondary", "onError": "inkOnError" })
    // A colour by its Material role name.
    function colorOf(role) { return brand[roleNames[role] || role] }
    function withAlpha(c, alpha) { return Qt.rgba(c.r, c.g, c.b, alpha) }
}
