import QtQuick

// Every text of the window: the default family at 13 px, exposed in the text role with its text as label.
Text {
    font.family: Theme.font_family
    font.pixelSize: Theme.font_size
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
