import QtQuick
import QtQuick.Layouts

// The bottom line after the first success: a green check mark and the note, cut with "…" when too long.
RowLayout {
    id: note

    property string text: ""

    spacing: 4

    Label {
        Layout.fillHeight: true
        text: "✓"
        font.pixelSize: 11
        color: Theme.green
    }
    Label {
        objectName: "check_note_text"
        Layout.fillWidth: true
        Layout.fillHeight: true
        text: note.text
        font.pixelSize: 11
        color: Theme.grey
        elide: Text.ElideRight
    }
}
