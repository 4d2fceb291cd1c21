import QtQuick
import QtQuick.Layouts

// A caption over a link with an optional "Open" button and a copy button.
ColumnLayout {
    id: link_row

    property string caption: ""
    property string link: ""
    property string empty_text: ""
    property bool show_open: false
    property var copy: null  // function returning bool
    signal open()

    spacing: 4

    Label {
        Layout.fillWidth: true
        text: link_row.caption
        font.pixelSize: 11
        font.weight: 600
        color: Theme.rose
    }
    RowLayout {
        Layout.fillWidth: true
        Layout.maximumHeight: link_row.show_open ? 30 : Number.POSITIVE_INFINITY
        spacing: 8

        Label {
            objectName: "link_text"
            Layout.fillWidth: true
            Layout.fillHeight: true
            text: link_row.link.length === 0 ? link_row.empty_text : link_row.link
            color: link_row.link.length === 0 ? Theme.grey : Theme.cyan
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        Loader {
            active: link_row.show_open
            visible: active
            Layout.alignment: Qt.AlignTop
            Layout.minimumWidth: 76
            Layout.preferredWidth: item ? item.implicitWidth : 0
            sourceComponent: Button {
                label: "Open"
                onClicked: link_row.open()
            }
        }
        CopyButton {
            Layout.fillHeight: true
            copy: function () { return link_row.copy ? link_row.copy() === true : false; }
        }
    }
}
