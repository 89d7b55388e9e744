import QtQuick
import QtQuick.Layouts
import Ombrel

// The send section's page frame. The drop zone, the current transfer and the link card join it
// with the send flow.
PageFrame {
    title: "Send a file"
    subtitle: "Encrypted on this PC before a single byte leaves it. Only people with the link can open it."
    maxWidth: 760
}
