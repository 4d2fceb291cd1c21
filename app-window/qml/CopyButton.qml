import QtQuick
import QtQuick.Layouts

// A button that runs `copy` and, when it reports success, says "Copied ✓" for 2000 ms. A click while confirming
// copies again but does not lengthen the confirmation.
Item {
    id: copy_button

    property var copy: null  // function returning bool; none counts as a failed copy
    property bool copied: false
    property bool timer_running: false

    implicitWidth: inner.implicitWidth
    implicitHeight: inner.label_height
    Layout.minimumWidth: 76
    Layout.preferredWidth: inner.Layout.preferredWidth
    Layout.minimumHeight: implicitHeight

    Button {
        id: inner
        objectName: "copy_inner"
        x: 0
        width: copy_button.width
        height: 30
        y: (copy_button.height - 30) / 2
        label: copy_button.copied ? "Copied ✓" : "Copy"
        text_color: copy_button.copied ? Theme.green : Theme.text
        onClicked: {
            const ok = copy_button.copy ? copy_button.copy() === true : false;
            if (!ok)
                return;
            copy_button.copied = true;
            copy_button.timer_running = true;
        }
    }
    Timer {
        interval: 2000
        running: copy_button.timer_running
        onTriggered: {
            copy_button.copied = false;
            copy_button.timer_running = false;
        }
    }
}
