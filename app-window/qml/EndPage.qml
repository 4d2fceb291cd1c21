import QtQuick
import QtQuick.Layouts

// The last page: the message the program ends with and "Close".
ColumnLayout {
    id: page

    property string end_text: ""
    signal close()

    spacing: 12

    Label {
        objectName: "end_text"
        Layout.fillWidth: true
        text: page.end_text
        color: Theme.text
        wrapMode: Text.WordWrap
    }
    Item {
        Layout.fillWidth: true
        implicitHeight: 30
        implicitWidth: close_button.implicitWidth
        Layout.minimumWidth: 76

        Button {
            id: close_button
            objectName: "close"
            label: "Close"
            primary: true
            width: Math.min(Math.max(implicitWidth, 76), 328)
            x: Math.max(0, 328 - width)
            onClicked: page.close()
        }
    }
}
