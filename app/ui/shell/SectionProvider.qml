pragma Singleton
import QtQml

// The selected section of the window: "send", "transfers" or "settings". It starts at "send" at
// every start and is not stored; only the sidebar's navigation items change it.
QtObject {
    readonly property var sections: ["send", "transfers", "settings"]
    property string section: "send"

    function select(key) {
        if (sections.indexOf(key) >= 0) section = key
    }
}
