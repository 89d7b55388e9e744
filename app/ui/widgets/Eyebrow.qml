import QtQuick
import Ombrel

// A section label: its text in upper case, in the small label style.
Txt {
    property string label
    role: "labelSmall"
    text: label.toUpperCase()
}
