import QtQuick
import QtQuick.Layouts

// The field for the invite: "Continue" and Return hand its text, as typed, to `submit`.
ColumnLayout {
    id: page

    property string invite_error: ""
    signal submit(string text)

    spacing: 8

    Title {
        Layout.fillWidth: true
    }
    Label {
        Layout.fillWidth: true
        text: "Paste your invite"
        color: Theme.grey
    }
    Rectangle {
        objectName: "field_box"
        Layout.fillWidth: true
        implicitHeight: 34
        Layout.minimumHeight: 34
        Layout.maximumHeight: 34
        color: Theme.dark
        radius: 8
        border.width: 1
        border.color: input.activeFocus ? Theme.rose : Theme.edge

        TextInput {
            id: input
            objectName: "invite_input"
            x: 10
            y: 0
            width: parent.width - 20
            height: 34
            color: Theme.text
            verticalAlignment: TextInput.AlignVCenter
            horizontalAlignment: TextInput.AlignLeft
            font.family: Theme.font_family
            font.pixelSize: Theme.font_size
            clip: true
            onAccepted: page.submit(text)
        }
    }
    Loader {
        objectName: "invite_error"
        active: page.invite_error !== ""
        visible: active
        Layout.fillWidth: true
        sourceComponent: Label {
            text: page.invite_error
            color: Theme.amber
            wrapMode: Text.WordWrap
        }
    }
    Item {
        Layout.fillWidth: true
        implicitHeight: 30
        implicitWidth: 76
        Layout.minimumWidth: 76

        Button {
            objectName: "continue"
            label: "Continue"
            primary: true
            width: Math.min(implicitWidth, parent.width)
            x: Math.max(0, parent.width - width)
            onClicked: page.submit(input.text)
        }
    }

    Component.onCompleted: input.forceActiveFocus()
}
