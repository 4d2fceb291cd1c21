import QtQuick
import QtQuick.Window
import QtQuick.Layouts

// The one window: 360 × 320, fixed. Its public properties live on the root item (on the Window, `screen` would
// shadow Window.screen); `host` answers the callbacks.
Window {
    id: app_window

    required property QtObject host
    readonly property Item root: root

    width: 360
    height: 320
    minimumWidth: 360
    maximumWidth: 360
    minimumHeight: 320
    maximumHeight: 320
    visible: false
    color: Theme.background
    title: root.window_title

    Item {
        id: root
        objectName: "root"
        anchors.fill: parent

        property string window_title: "Cindral"
        property string font_family: "Segoe UI"
        property string screen: "starting"
        property string tone: "muted"
        property real progress: -1.0
        property string starting_text: ""
        property string check_note: ""
        property string update_text: ""
        property string headline: ""
        property string detail: ""
        property string viewer_link: ""
        property string end_text: ""
        property string invite_error: ""
        property string notice: ""
        property bool confirm_end: false
        property bool ending: false

        property bool blink: true

        Binding {
            target: Theme
            property: "font_family"
            value: root.font_family
        }

        ColumnLayout {
            x: 16
            y: 16
            width: 328
            height: 288
            spacing: 12

            Loader {
                objectName: "starting_page"
                active: root.screen === "starting"
                visible: active
                Layout.fillWidth: true
                sourceComponent: StartingPage {
                    starting_text: root.starting_text
                    progress: root.progress
                    notice: root.notice
                }
            }
            Loader {
                objectName: "update_page"
                active: root.screen === "update"
                visible: active
                Layout.fillWidth: true
                sourceComponent: UpdatePage {
                    update_text: root.update_text
                    onAnswer: (yes) => app_window.host.answer_update(yes)
                }
            }
            Loader {
                objectName: "invite_page"
                active: root.screen === "invite"
                visible: active
                Layout.fillWidth: true
                sourceComponent: InvitePage {
                    invite_error: root.invite_error
                    onSubmit: (text) => app_window.host.submit_invite(text)
                }
            }
            Loader {
                objectName: "card_page"
                active: root.screen === "card"
                visible: active
                Layout.fillWidth: true
                sourceComponent: CardPage {
                    tone: root.tone
                    headline: root.headline
                    detail: root.detail
                    viewer_link: root.viewer_link
                    notice: root.notice
                    blink: root.blink
                    copy_viewer: function () { return app_window.host.copy_viewer(); }
                    copy_host: function () { return app_window.host.copy_host(); }
                    onOpen_host: app_window.host.open_host()
                }
            }
            Loader {
                objectName: "end_page"
                active: root.screen === "end"
                visible: active
                Layout.fillWidth: true
                sourceComponent: EndPage {
                    end_text: root.end_text
                    onClose: app_window.host.close_end()
                }
            }
            Item {
                Layout.fillHeight: true
            }
            Loader {
                objectName: "check_note"
                active: (root.screen === "starting" || root.screen === "card") && root.check_note !== ""
                visible: active
                Layout.fillWidth: true
                sourceComponent: CheckNote {
                    text: root.check_note
                }
            }
        }

        Loader {
            objectName: "overlay"
            active: root.confirm_end || root.ending
            visible: active
            anchors.fill: parent
            sourceComponent: EndOverlay {
                confirm_end: root.confirm_end
                ending: root.ending
                onKeep_streaming: app_window.host.keep_streaming()
                onEnd_stream: app_window.host.end_stream()
            }
        }

        Timer {
            objectName: "blink_timer"
            interval: 1000
            repeat: true
            running: root.screen === "card" && root.tone === "live"
            onTriggered: root.blink = !root.blink
        }
    }
}
