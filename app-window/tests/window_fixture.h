// A shown window on the offscreen platform, with helpers to read its scene, sample its pixels and drive it with
// the pointer and the keyboard.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <memory>
#include <string>

#include "app_window.h"
#include "core/window/show.h"

namespace window_testing {

class WindowTest : public testing::Test {
 protected:
  void SetUp() override {
    auto made = window::AppWindow::create();
    ASSERT_TRUE(made.ok()) << made.error();
    w = std::move(made).value();
    w->set_font_family("Helvetica Neue");
    ASSERT_TRUE(w->show().ok());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window()));
    settle();
  }
  void TearDown() override {
    w.reset();
    QCoreApplication::processEvents();
  }

  // Lets bindings, deferred deletions and layouts run; layouts are polished only when a frame is made.
  void settle() const {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
      (void)w->window()->grabWindow();
    }
  }

  void show(const view::View& v) {
    window::show(*w, v);
    settle();
  }

  // The first item below the root with this object name, or null.
  QQuickItem* find(const char* name) const { return w->root()->findChild<QQuickItem*>(QString::fromUtf8(name)); }
  QObject* object(const char* name) const { return w->root()->findChild<QObject*>(QString::fromUtf8(name)); }
  bool present(const char* name) const {
    auto* item = find(name);
    return item != nullptr && item->isVisible();
  }
  // A Loader's loaded item.
  QQuickItem* loaded(const char* loader) const {
    auto* l = find(loader);
    return l ? l->property("item").value<QQuickItem*>() : nullptr;
  }
  // The item's rectangle in window coordinates.
  static QRectF scene_rect(QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

  QImage grab() const { return w->window()->grabWindow(); }
  QColor pixel(int x, int y) const { return grab().pixelColor(x, y); }
  static std::string hex(const QColor& c) { return c.name(QColor::HexRgb).toUpper().toStdString(); }

  // Pointer at the centre of an item, then a click there.
  void hover(QQuickItem* item) {
    const QPoint at = scene_rect(item).center().toPoint();
    QTest::mouseMove(w->window(), at);
    settle();
  }
  void click(QQuickItem* item) { click_at(scene_rect(item).center().toPoint()); }
  void click_at(QPoint at) {
    QTest::mouseClick(w->window(), Qt::LeftButton, Qt::NoModifier, at);
    settle();
  }

  std::shared_ptr<window::AppWindow> w;
};

}  // namespace window_testing
