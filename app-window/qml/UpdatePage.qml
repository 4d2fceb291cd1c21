import QtQuick
import QtQuick.Layouts

// The offer of a newer version: "Not now" answers false, "Update" true.
ColumnLayout {
    id: page

    property string update_text: ""
    signal answer(bool yes)

    spacing: 8

    Title {
        Layout.fillWidth: true
    }
    Label {
        Layout.fillWidth: true
        text: page.update_text
        color: Theme.text
        wrapMode: Text.WordWrap
    }
    Item {
        Layout.fillWidth: true
        implicitHeight: 30
        implicitWidth: 76 + 8 + 76
        Layout.minimumWidth: 76 + 8 + 76

        Row {
            anchors.right: parent.right
            spacing: 8

            Button {
                objectName: "not_now"
                label: "Not now"
                onClicked: page.answer(false)
            }
            Button {
                objectName: "update"
                label: "Update"
                primary: true
                onClicked: page.answer(true)
            }
        }
    }
}
