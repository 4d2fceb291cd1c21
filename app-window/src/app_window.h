// The window component `AppWindow`: the compiled window markup behind one C++ handle. It creates the window,
// reports the markup's errors, takes the properties that `window::show` writes and holds the handlers of the
// window's callbacks.
//
// Threads: main thread only. A `QGuiApplication` must exist on that thread before `create`, and the caller runs
// its event loop; every setter, `show` and every handler run there. Other threads post closures to the event loop
// and upgrade `as_weak()` there. A callback without a handler does nothing; the copy callbacks then answer false.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/util/result.h"
#include "core/window/show.h"

class QQuickWindow;
class QQuickItem;
class QQmlEngine;

namespace window {

class HostBridge;

class AppWindow final : public Properties {
 public:
  /// The window with every property at its default, on the starting page, not yet visible; or the markup's
  /// errors as text.
  static util::Result<std::shared_ptr<AppWindow>> create();
  ~AppWindow() override;
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  /// Makes the window visible; an error when the window system did not expose it.
  util::Result<util::Unit> show();
  /// The toolkit window, for the host's close-request hook. Owned by this handle.
  QQuickWindow* window() const;
  /// The item that carries the public properties (tests read the scene from it).
  QQuickItem* root() const;
  std::weak_ptr<AppWindow> as_weak() { return self_; }

  void set_window_title(std::string_view value);
  void set_font_family(std::string_view value);
  void set_screen(std::string_view value) override;
  void set_starting_text(std::string_view value) override;
  void set_progress(float value) override;
  void set_check_note(std::string_view value) override;
  void set_invite_error(std::string_view value) override;
  void set_update_text(std::string_view value) override;
  void set_headline(std::string_view value) override;
  void set_detail(std::string_view value) override;
  void set_tone(std::string_view value) override;
  void set_viewer_link(std::string_view value) override;
  void set_notice(std::string_view value) override;
  void set_end_text(std::string_view value) override;
  void set_confirm_end(bool value) override;
  void set_ending(bool value) override;

  /// Installing a handler replaces the previous one. Handlers run synchronously while the click is handled.
  void on_submit_invite(std::function<void(std::string)> handler);
  void on_answer_update(std::function<void(bool)> handler);
  void on_end_stream(std::function<void()> handler);
  void on_keep_streaming(std::function<void()> handler);
  void on_close_end(std::function<void()> handler);
  void on_open_host(std::function<void()> handler);
  void on_copy_host(std::function<bool()> handler);
  void on_copy_viewer(std::function<bool()> handler);

 private:
  AppWindow();
  void set(const char* name, std::string_view value);

  std::weak_ptr<AppWindow> self_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<HostBridge> bridge_;
  std::unique_ptr<QQuickWindow> window_;
  QQuickItem* root_ = nullptr;  // owned by window_
};

}  // namespace window
