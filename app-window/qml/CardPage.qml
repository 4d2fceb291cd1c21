import QtQuick
import QtQuick.Layouts

// The session's card: headline with the live dot, detail, the two link rows and the notice.
ColumnLayout {
    id: page

    property string tone: "muted"
    property string headline: ""
    property string detail: ""
    property string viewer_link: ""
    property string notice: ""
    property bool blink: true
    property var copy_viewer: null  // functions returning bool
    property var copy_host: null
    signal open_host()

    spacing: 12

    Rectangle {
        objectName: "panel"
        Layout.fillWidth: true
        implicitHeight: panel_column.implicitHeight + 24
        color: Theme.panel
        border.width: 1
        border.color: Theme.edge
        radius: 10

        ColumnLayout {
            id: panel_column
            x: 12
            y: 12
            width: parent.width - 24
            spacing: 4

            // Exactly the column's width, whatever the headline's: a long headline runs past the row's end on its
            // one line instead of widening the column, and with it the detail line.
            RowLayout {
                objectName: "headline_row"
                Layout.minimumWidth: panel_column.width
                Layout.preferredWidth: panel_column.width
                Layout.maximumWidth: panel_column.width
                spacing: 8

                Loader {
                    objectName: "live_dot"
                    active: page.tone === "live"
                    visible: active
                    Layout.minimumWidth: 10
                    Layout.preferredWidth: 10
                    Layout.maximumWidth: 10
                    Layout.preferredHeight: 10
                    Layout.alignment: Qt.AlignVCenter
                    sourceComponent: Rectangle {
                        width: 10
                        height: 10
                        radius: 5
                        color: Theme.rose
                        opacity: page.blink ? 1.0 : 0.3
                    }
                }
                Label {
                    objectName: "headline"
                    Layout.fillHeight: true
                    text: page.headline
                    font.pixelSize: 20
                    font.weight: 600
                    color: page.tone === "live" ? Theme.rose : page.tone === "warning" ? Theme.amber : Theme.grey
                    verticalAlignment: Text.AlignTop
                }
                // Takes the row's spare width, so the dot and the headline pack to the left.
                Item {
                    Layout.fillWidth: true
                }
            }
            Loader {
                objectName: "detail"
                active: page.detail !== ""
                visible: active
                Layout.fillWidth: true
                sourceComponent: Label {
                    text: page.detail
                    color: Theme.grey
                    wrapMode: Text.WordWrap
                }
            }
        }
    }
    LinkRow {
        objectName: "viewer_row"
        Layout.fillWidth: true
        caption: "Viewer link"
        link: page.viewer_link
        copy: function () { return page.copy_viewer ? page.copy_viewer() : false; }
    }
    LinkRow {
        objectName: "control_row"
        Layout.fillWidth: true
        caption: "Control page"
        empty_text: "Keep it to yourself"
        show_open: true
        copy: function () { return page.copy_host ? page.copy_host() : false; }
        onOpen: page.open_host()
    }
    Loader {
        objectName: "notice"
        active: page.notice !== ""
        visible: active
        Layout.fillWidth: true
        sourceComponent: Label {
            text: page.notice
            color: Theme.amber
            wrapMode: Text.WordWrap
        }
    }
}
