// The object the window markup calls for its callbacks; each method runs the stored handler, if any.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <string>

namespace window {

class HostBridge final : public QObject {
  Q_OBJECT

 public:
  std::function<void(std::string)> submit_invite_handler;
  std::function<void(bool)> answer_update_handler;
  std::function<void()> end_stream_handler, keep_streaming_handler, close_end_handler, open_host_handler;
  std::function<bool()> copy_host_handler, copy_viewer_handler;

  Q_INVOKABLE void submit_invite(const QString& text) {
    if (submit_invite_handler) submit_invite_handler(text.toStdString());
  }
  Q_INVOKABLE void answer_update(bool yes) {
    if (answer_update_handler) answer_update_handler(yes);
  }
  Q_INVOKABLE void end_stream() { run(end_stream_handler); }
  Q_INVOKABLE void keep_streaming() { run(keep_streaming_handler); }
  Q_INVOKABLE void close_end() { run(close_end_handler); }
  Q_INVOKABLE void open_host() { run(open_host_handler); }
  Q_INVOKABLE bool copy_host() { return copy_host_handler ? copy_host_handler() : false; }
  Q_INVOKABLE bool copy_viewer() { return copy_viewer_handler ? copy_viewer_handler() : false; }

 private:
  // A copy runs, so a handler that installs another one is not destroyed while it runs.
  static void run(std::function<void()> handler) {
    if (handler) handler();
  }
};

}  // namespace window
