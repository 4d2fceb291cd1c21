#include "host.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMetaObject>
#include <QQuickWindow>
#include <QTimer>
#include <QtGlobal>

#include <chrono>
#include <clocale>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app_window.h"
#include "core/util/blocking_channel.h"
#include "core/util/stream_writer.h"
#include "core/view/view.h"
#include "core/window/show.h"
#include "mac/console.h"
#include "mac/failure.h"
#include "mac/platform.h"
#include "mac/ui/ui.h"
#include "mac/window/core.h"
#include "mac/window/log_file.h"
#include "mac/window/quit_now.h"
#include "mac/window/start_step.h"
#include "standin/appkit.h"

namespace window {
namespace {

using namespace std::chrono_literals;

// The host's state. Main thread only; created once and never destroyed, like the toolkit's own objects: the
// process leaves through an exit that runs no destructors while other threads may still post.
struct Host {
  std::shared_ptr<AppWindow> window;  // created first, kept for the whole run
  std::weak_ptr<AppWindow> shown;     // set once the start step has shown the window
  view::View view;
  std::optional<CoreThread> core;
  bool core_quit = false;  // the core thread asked the loop to quit as its last step
};

Host& host() {
  static auto* h = new Host;
  return *h;
}

// Into the event loop, from any thread; dropped when there is no loop to post to.
void post(std::function<void()> task) {
  if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

// Changes the view model and shows it on the window: every change the host makes goes through here.
template <class Change>
void update(AppWindow& window, Change&& change) {
  auto& h = host();
  std::forward<Change>(change)(h.view);
  show(window, h.view);
}

QuitFollowUp follow_up(view::EndRequest decision) {
  switch (decision) {
    case view::EndRequest::Refuse:
      return QuitFollowUp::cancel;
    case view::EndRequest::Leave:
      return QuitFollowUp::terminate;
    case view::EndRequest::Confirm:
      return QuitFollowUp::confirm;
    case view::EndRequest::End:
      break;
  }
  return QuitFollowUp::end;
}

// The decision over the view model shared by the system's quit and the close button; the model is shown after
// the change and before the caller's follow-up.
std::optional<QuitFollowUp> decide_end() {
  auto& h = host();
  auto window = h.shown.lock();
  if (!window) return std::nullopt;
  std::optional<view::EndRequest> decision;
  update(*window, [&](view::View& v) { decision = view::request_end(v); });
  return follow_up(*decision);
}

// The window's close button: like the system's quit, without its log-out test and without raising the windows.
// The window itself never closes: leaving ends the process instead.
void close_requested() {
  const auto next = decide_end();
  if (!next) return;
  switch (*next) {
    case QuitFollowUp::terminate:
      console::exit_now(0);
    case QuitFollowUp::end:
      end();
      return;
    case QuitFollowUp::confirm:
    case QuitFollowUp::cancel:
      return;
  }
}

// Refuses every close request of the window and answers it with `close_requested`.
class CloseFilter final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Close) return QObject::eventFilter(watched, event);
    event->ignore();
    close_requested();
    return true;
  }
};

void install_handlers(AppWindow& window, util::BlockingSender<std::string> invites, util::BlockingSender<bool> answers) {
  const auto weak = window.as_weak();
  // A handler runs while the window handles a click, so the window exists; `weak` avoids a cycle through it.
  const auto with_window = [weak](auto&& change) {
    if (auto w = weak.lock()) update(*w, change);
  };
  window.on_submit_invite([with_window, invites](std::string text) {
    std::optional<std::string> invite;
    with_window([&](view::View& v) { invite = v.submit_invite(text); });
    if (invite) (void)invites.send(std::move(*invite));  // a closed channel: the shell no longer asks
  });
  window.on_answer_update([with_window, answers](bool yes) {
    with_window([](view::View& v) { v.answer_update(); });
    (void)answers.send(yes);
  });
  window.on_copy_viewer([] { return platform::copy_text(host().view.viewer_link); });
  window.on_copy_host([] { return platform::copy_text(host().view.control_link); });
  window.on_open_host([] { console::open_browser(host().view.control_link); });
  window.on_keep_streaming([with_window] { with_window([](view::View& v) { v.confirm_end = false; }); });
  window.on_end_stream([with_window] {
    with_window([](view::View& v) {
      v.confirm_end = false;
      v.ending = true;
    });
    end();
  });
  // exit, not quit: the toolkit's quit first sends every window a close request, which the close filter would
  // answer by leaving at once with code 0 instead of the core's code.
  window.on_close_end([] { QCoreApplication::exit(0); });
  window.window()->installEventFilter(new CloseFilter(window.window()));
}

// The sink of the registered window: posts each event to the main thread and never waits for it.
void sink(std::weak_ptr<AppWindow> weak, view::Event event) {
  post([weak, event = std::move(event)]() mutable {
    if (auto w = weak.lock()) update(*w, [&](view::View& v) { v.apply(std::move(event)); });
  });
}

// Before the toolkit exists: its fatal messages (no display, no platform plugin) become the "window" failure, and
// the others go to standard error as its own handler would put them, through the writer, so that a reader that
// does not read holds up no thread of the toolkit's (the main thread among them).
void route_toolkit_messages() {
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
      const QString line = qFormatLogMessage(type, context, text);
      if (!line.isNull()) util::standard_error().write(line.toStdString() + "\n");
      return;
    }
    util::standard_error().write(text.toStdString() + "\n");
    failure::stop("window");
  });
}

}  // namespace

int run(int& argc, char** argv, Steps steps) {
  route_toolkit_messages();
  auto* app = new QGuiApplication(argc, argv);  // never destroyed: see `Host`
  // The toolkit set every locale category from the environment; numbers are read and written in the C form.
  std::setlocale(LC_NUMERIC, "C");
  app->setQuitOnLastWindowClosed(false);

  auto& h = host();
  auto made = AppWindow::create();
  if (!made.ok()) {
    util::standard_error().write(made.error() + "\n");
    failure::stop("window");
  }
  h.window = std::move(made).value();
  hold_activity();
  h.window->set_window_title("Cindral");
  h.window->set_font_family("Helvetica Neue");

  auto [invite_tx, invite_rx] = util::blocking_channel<std::string>();
  auto [answer_tx, answer_rx] = util::blocking_channel<bool>();
  ui::use_window({[weak = h.window->as_weak()](view::Event e) { sink(weak, std::move(e)); }, std::move(invite_rx),
                  std::move(answer_rx)});
  failure::install([](std::string_view sentence) { ui::fatal(sentence); });
  install_handlers(*h.window, std::move(invite_tx), std::move(answer_tx));
  // The system's quit requests reach the main thread through the running loop.
  standin::appkit::Application::shared().set_main_poster([](std::function<void()> task) { post(std::move(task)); });

  QTimer::singleShot(0, app, [steps = std::move(steps)]() mutable {
    auto& h = host();
    h.core = start_step({
        .steps = std::move(steps),
        .show =
            [] {
              auto& h = host();
              if (!h.window->show().ok()) failure::stop("show window");
              h.shown = h.window;
            },
        .decide = decide_end,
        .core_done =
            [] {
              post([] {
                auto& h = host();
                if (h.shown.expired() || h.view.screen == view::kEnd) return;  // the end page waits for the user
                h.core_quit = true;
                QCoreApplication::exit(0);  // no close requests, as for "Close"
              });
            },
    });
  });

  if (app->exec() < 0) failure::stop("event loop");

  // A core that asked for the quit is in its last steps: wait for its code. Otherwise allow a moment only, so a
  // busy or stuck core never holds the exit.
  const auto grace = h.core_quit ? 5000ms : 500ms;
  const CoreState state = h.core ? h.core->state(grace) : CoreState{};
  return exit_code(state);
}

}  // namespace window
