import QtQuick
import QtQuick.Layouts

// The veil over the whole window: the question with its two buttons, or "Ending…". It takes every click and hover.
Rectangle {
    id: overlay

    property bool confirm_end: false
    property bool ending: false
    signal keep_streaming()
    signal end_stream()

    color: Theme.veil

    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
    }
    ColumnLayout {
        x: 24
        width: parent.width - 48
        anchors.verticalCenter: parent.verticalCenter
        spacing: 16

        Label {
            objectName: "overlay_text"
            Layout.fillWidth: true
            text: overlay.ending ? "Ending…" : "End the stream? Your friends will be disconnected."
            color: Theme.text
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }
        Loader {
            objectName: "overlay_buttons"
            active: overlay.confirm_end
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: 30
            Layout.minimumHeight: 30
            Layout.maximumHeight: 30
            sourceComponent: Item {
                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 8

                    Button {
                        objectName: "keep_streaming"
                        label: "Keep streaming"
                        onClicked: overlay.keep_streaming()
                    }
                    Button {
                        objectName: "end_stream"
                        label: "End stream"
                        primary: true
                        onClicked: overlay.end_stream()
                    }
                }
            }
        }
    }
}
