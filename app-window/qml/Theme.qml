pragma Singleton
import QtQuick

// The window's palette and its default font family (the root binds `font_family` here).
QtObject {
    property string font_family: "Segoe UI"
    readonly property int font_size: 13

    readonly property color background: "#0B0B0D"
    readonly property color veil: "#EE0B0B0D"
    readonly property color panel: "#141417"
    readonly property color dark: "#1C1C20"
    readonly property color edge: "#2C2C32"
    readonly property color rose: "#E11D48"
    readonly property color rose_hover: "#BE123C"
    readonly property color text: "#F4F4F5"
    readonly property color grey: "#A1A1AA"
    readonly property color amber: "#F5A524"
    readonly property color green: "#4ADE80"
    readonly property color cyan: "#22D3EE"
}
