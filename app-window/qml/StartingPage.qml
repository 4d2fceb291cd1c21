import QtQuick
import QtQuick.Layouts

// What the program is doing before a session's links are known, a progress bar and the notice.
ColumnLayout {
    id: page

    property string starting_text: ""
    property real progress: -1
    property string notice: ""

    spacing: 8

    Title {
        Layout.fillWidth: true
    }
    Label {
        objectName: "starting_text"
        Layout.fillWidth: true
        text: page.starting_text
        color: Theme.grey
        wrapMode: Text.WordWrap
    }
    Loader {
        objectName: "progress_bar"
        active: page.progress >= 0
        visible: active
        Layout.fillWidth: true
        sourceComponent: Rectangle {
            implicitHeight: 6
            Layout.minimumHeight: 6
            Layout.maximumHeight: 6
            color: Theme.dark
            radius: 3

            Rectangle {
                objectName: "progress_fill"
                x: 0
                y: 0
                height: 6
                width: page.progress * 328
                color: Theme.rose
                radius: 3

                Behavior on width {
                    NumberAnimation {
                        duration: 300
                        easing.type: Easing.BezierSpline
                        easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
                    }
                }
            }
        }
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
