/*
 * Builds the window from the compiled QML markup and carries values and callbacks between it and
 * C++. `create` makes the engine, the bridge object and the component, hands the bridge to the
 * markup as the initial property `host`, then keeps the window and the item in its `root`
 * property. From then on values go down as properties set by name on that item, and clicks come up
 * through handlers stored in the bridge. Setters and handler installers depend on pointers that
 * `create` fills in, so they work only on a window it returned.
 */
#include "app_window.h"

#include <QIcon>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QVariantMap>
#include <QtQml/qqmlextensionplugin.h>

#include "host_bridge.h"

// The macro refers to the statically linked plugin, so that the linker keeps it and its QML types
// get registered.
Q_IMPORT_QML_PLUGIN(Cindral_WindowPlugin)

namespace window {
namespace {

// The length is passed along because a string_view need not end in a zero byte.
QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

AppWindow::AppWindow() = default;
// Defined here, where the engine, bridge and window types are complete, as their unique_ptr
// members need. Members go in reverse order of declaration: the window first, then the bridge its
// markup calls, then the engine.
AppWindow::~AppWindow() = default;

util::Result<std::shared_ptr<AppWindow>> AppWindow::create() {
  // The constructor is private, which std::make_shared could not reach.
  std::shared_ptr<AppWindow> w(new AppWindow());
  // Weak, so the window does not keep itself alive.
  w->self_ = w;
  w->engine_ = std::make_unique<QQmlEngine>();
  w->bridge_ = std::make_unique<HostBridge>();
  QQmlComponent component(w->engine_.get(), QUrl(QStringLiteral("qrc:/Cindral/Window/AppWindow.qml")));
  const auto failed = [&component] {
    std::string errors;
    for (const auto& e : component.errors()) errors += (errors.empty() ? "" : "; ") + e.toString().toStdString();
    return util::err(errors.empty() ? "the window markup could not be created" : errors);
  };
  // Creating from a component that failed to load crashes this toolkit version: ask first.
  if (!component.isReady()) return failed();
  // Initial properties are set before the object is completed, so the markup's bindings find
  // `host` from the start.
  QObject* made = component.createWithInitialProperties(
      QVariantMap{{QStringLiteral("host"), QVariant::fromValue<QObject*>(w->bridge_.get())}});
  if (made == nullptr) return failed();
  // The cast gives null for another type; `made` then still has no owner and is deleted below.
  w->window_.reset(qobject_cast<QQuickWindow*>(made));
  if (!w->window_) {
    delete made;
    return util::err("the window markup is not a window");
  }
  w->root_ = w->window_->property("root").value<QQuickItem*>();
  if (w->root_ == nullptr) return util::err("the window markup has no root item");
  w->window_->setIcon(QIcon(QStringLiteral(":/cindral/icon.png")));
  return w;
}

util::Result<util::Unit> AppWindow::show() {
  window_->show();
  // A null platform handle after showing means no native window was made.
  if (window_->handle() == nullptr) return util::err("the window system did not create the window");
  return util::Unit{};
}

QQuickWindow* AppWindow::window() const { return window_.get(); }
QQuickItem* AppWindow::root() const { return root_; }

// `name` must match a property the markup declares: for an unknown name setProperty adds a dynamic
// property and reports no error here.
void AppWindow::set(const char* name, std::string_view value) { root_->setProperty(name, qt(value)); }

void AppWindow::set_window_title(std::string_view v) { set("window_title", v); }
void AppWindow::set_font_family(std::string_view v) { set("font_family", v); }
void AppWindow::set_screen(std::string_view v) { set("screen", v); }
void AppWindow::set_starting_text(std::string_view v) { set("starting_text", v); }
void AppWindow::set_progress(float v) { root_->setProperty("progress", static_cast<double>(v)); }
void AppWindow::set_check_note(std::string_view v) { set("check_note", v); }
void AppWindow::set_invite_error(std::string_view v) { set("invite_error", v); }
void AppWindow::set_update_text(std::string_view v) { set("update_text", v); }
void AppWindow::set_headline(std::string_view v) { set("headline", v); }
void AppWindow::set_detail(std::string_view v) { set("detail", v); }
void AppWindow::set_tone(std::string_view v) { set("tone", v); }
void AppWindow::set_viewer_link(std::string_view v) { set("viewer_link", v); }
void AppWindow::set_notice(std::string_view v) { set("notice", v); }
void AppWindow::set_end_text(std::string_view v) { set("end_text", v); }
void AppWindow::set_confirm_end(bool v) { root_->setProperty("confirm_end", v); }
void AppWindow::set_ending(bool v) { root_->setProperty("ending", v); }

void AppWindow::on_submit_invite(std::function<void(std::string)> h) { bridge_->submit_invite_handler = std::move(h); }
void AppWindow::on_answer_update(std::function<void(bool)> h) { bridge_->answer_update_handler = std::move(h); }
void AppWindow::on_end_stream(std::function<void()> h) { bridge_->end_stream_handler = std::move(h); }
void AppWindow::on_keep_streaming(std::function<void()> h) { bridge_->keep_streaming_handler = std::move(h); }
void AppWindow::on_close_end(std::function<void()> h) { bridge_->close_end_handler = std::move(h); }
void AppWindow::on_open_host(std::function<void()> h) { bridge_->open_host_handler = std::move(h); }
void AppWindow::on_copy_host(std::function<bool()> h) { bridge_->copy_host_handler = std::move(h); }
void AppWindow::on_copy_viewer(std::function<bool()> h) { bridge_->copy_viewer_handler = std::move(h); }

}  // namespace window
