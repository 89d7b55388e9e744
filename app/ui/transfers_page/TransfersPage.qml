import QtQuick
import QtQuick.Layouts
import Ombrel
import Ombrel.State

// The transfers section's page frame with its counts. The rows and their actions join it with
// the list model.
PageFrame {
    readonly property var transfers: TransfersProvider.state
    title: "Transfers"
    maxWidth: 860
    subtitle: transfers.count === 0 ? "Nothing sent yet." : ""
}
