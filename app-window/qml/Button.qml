import QtQuick
import QtQuick.Layouts

// The rounded push button, dark or rose; reacts to the pointer only.
Rectangle {
    id: button

    property string label: ""
    property bool primary: false
    property color text_color: Theme.text
    signal clicked()

    readonly property bool hovered: area.containsMouse
    readonly property real label_height: caption.implicitHeight

    implicitWidth: Math.max(76, caption.implicitWidth + 24)
    implicitHeight: 30
    Layout.minimumWidth: 76
    Layout.preferredWidth: caption.implicitWidth + 24
    Layout.minimumHeight: 30
    Layout.maximumHeight: 30
    radius: 8
    border.color: Theme.edge
    border.width: primary ? 0 : 1
    color: primary ? (hovered ? Theme.rose_hover : Theme.rose) : (hovered ? Theme.edge : Theme.dark)

    Label {
        id: caption
        x: 12
        width: parent.width - 24
        height: parent.height
        text: button.label
        color: button.text_color
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
