import QtQuick

// The header: the rose dot and the product name, together at the left.
Row {
    spacing: 6

    Label {
        text: "●"
        font.pixelSize: 15
        color: Theme.rose
    }
    Label {
        text: "Cindral"
        font.pixelSize: 15
        font.weight: 600
        color: Theme.text
    }
}
