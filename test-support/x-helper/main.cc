// A small X client for tests under a virtual display (DISPLAY): finds a top-level window by name, asks it to
// close as a window manager would, saves it as PNG, reads its pixels and drives it with the pointer and the
// keyboard through XTest. Coordinates are relative to the window's top-left corner. Every wait is bounded.
//
//   x-helper find NAME [TIMEOUT_MS]        prints "ID X Y WIDTH HEIGHT" of a viewable top-level window named NAME
//   x-helper gone ID [TIMEOUT_MS]          waits until the window is unmapped or destroyed
//   x-helper close ID                      sends WM_DELETE_WINDOW
//   x-helper shot ID|root FILE             saves the window (or the whole screen) as PNG
//   x-helper pixel ID X Y                  prints the colour as "#RRGGBB"
//   x-helper column ID X RRGGBB            prints "FIRST LAST": the first run of rows with that colour at column X
//   x-helper wait ID MS X Y RRGGBB...      waits until every listed pixel has its colour at once (polled every 5 ms)
//   x-helper click ID X Y                  moves the pointer there, clicks the left button, then parks the pointer
//                                          in the screen's lower right corner, so that no hover colour stays
//   x-helper type ID TEXT                  focuses the window and types TEXT (letters, digits, space)
//   x-helper key ID NAME                   focuses the window and presses one key by its keysym name ("Return")
//
// Exit codes: 0 done, 1 not found or timed out, 2 usage or X errors.
// The toolkit first: Xlib's macros (Status, None, Bool) would break its headers.
#include <QImage>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& text, int code = 2) {
  std::fprintf(stderr, "x-helper: %s\n", text.c_str());
  std::exit(code);
}

[[noreturn]] void usage() {
  fail("usage: x-helper find NAME [MS] | gone ID [MS] | close ID | shot ID|root FILE | pixel ID X Y | "
       "column ID X RRGGBB | wait ID MS X Y RRGGBB... | click ID X Y | type ID TEXT | key ID NAME");
}

int on_x_error(Display* display, XErrorEvent* e) {
  char text[256];
  XGetErrorText(display, e->error_code, text, sizeof text);
  fail(std::string("X error: ") + text + " (request " + std::to_string(e->request_code) + ")");
}

long number(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0') fail(std::string("not a number: ") + text);
  return v;
}

// The colour of one pixel of an image in the server's format, whatever its channel masks.
QRgb rgb_at(XImage* img, int x, int y) {
  const unsigned long p = XGetPixel(img, x, y);
  const auto channel = [p](unsigned long mask) {
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1u) == 0) ++shift;
    return static_cast<int>(((p & mask) >> shift) * 255 / (mask >> shift));
  };
  return qRgb(channel(img->red_mask), channel(img->green_mask), channel(img->blue_mask));
}

struct Geometry {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
};

class X {
 public:
  X() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) fail("cannot open the display");
    XSetErrorHandler(on_x_error);
    root_ = DefaultRootWindow(display_);
  }
  ~X() { XCloseDisplay(display_); }
  X(const X&) = delete;
  X& operator=(const X&) = delete;

  Display* display() const { return display_; }
  Window root() const { return root_; }

  // The window's name: _NET_WM_NAME (UTF-8) when set, else WM_NAME.
  std::string name_of(Window w) const {
    const Atom net_name = XInternAtom(display_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(display_, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
      name.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
      if (!name.empty()) return name;
    }
    char* old = nullptr;
    if (XFetchName(display_, w, &old) && old != nullptr) {
      name = old;
      XFree(old);
    }
    return name;
  }

  bool viewable(Window w) const {
    XWindowAttributes a{};
    return XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable;
  }

  // A viewable window named `name` among the root's children (no window manager reparents them).
  std::optional<Window> find(const std::string& name) const {
    Window root_back = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    std::optional<Window> found;
    if (!XQueryTree(display_, root_, &root_back, &parent, &children, &count)) return found;
    for (unsigned i = count; i-- > 0 && !found;) {  // topmost first
      if (viewable(children[i]) && name_of(children[i]) == name) found = children[i];
    }
    if (children) XFree(children);
    return found;
  }

  // Position on the screen and size.
  Geometry geometry(Window w) const {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display_, w, &a)) fail("no such window");
    Geometry g{0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height)};
    Window child = 0;
    XTranslateCoordinates(display_, w, root_, 0, 0, &g.x, &g.y, &child);
    return g;
  }

  // Whether the window still exists and is viewable, with X errors for a gone window kept quiet.
  bool still_there(Window w) const {
    XSync(display_, False);
    auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XWindowAttributes a{};
    const bool there = XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable;
    XSync(display_, False);
    XSetErrorHandler(previous);
    return there;
  }

  QImage image(Window w) const {
    const Geometry g = geometry(w);
    XImage* img = XGetImage(display_, w, 0, 0, g.width, g.height, AllPlanes, ZPixmap);
    if (img == nullptr) fail("cannot read the window's pixels");
    QImage out(static_cast<int>(g.width), static_cast<int>(g.height), QImage::Format_RGB32);
    for (int y = 0; y < out.height(); ++y) {
      for (int x = 0; x < out.width(); ++x) out.setPixel(x, y, rgb_at(img, x, y));
    }
    XDestroyImage(img);
    return out;
  }

  void focus(Window w) const {
    XRaiseWindow(display_, w);
    XSetInputFocus(display_, w, RevertToParent, CurrentTime);
    XSync(display_, False);
    // Bounded wait until the server reports the focus where it was put.
    const auto deadline = Clock::now() + 2s;
    for (;;) {
      Window now = 0;
      int revert = 0;
      XGetInputFocus(display_, &now, &revert);
      if (now == w) return;
      if (Clock::now() > deadline) fail("the window did not take the focus", 1);
      std::this_thread::sleep_for(10ms);
    }
  }

  void press(KeySym sym, bool shift) const {
    const KeyCode code = XKeysymToKeycode(display_, sym);
    if (code == 0) fail("no key for keysym " + std::to_string(sym));
    const KeyCode shift_code = XKeysymToKeycode(display_, XK_Shift_L);
    if (shift) XTestFakeKeyEvent(display_, shift_code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(display_, shift_code, False, CurrentTime);
    XSync(display_, False);
  }

 private:
  Display* display_;
  Window root_ = 0;
};

Window window_arg(const char* text) { return static_cast<Window>(number(text)); }

std::chrono::milliseconds timeout_arg(int argc, char** argv, int at) {
  return std::chrono::milliseconds(argc > at ? number(argv[at]) : 10000);
}

int find(X& x, const std::string& name, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto w = x.find(name)) {
      const Geometry g = x.geometry(*w);
      std::printf("%lu %d %d %u %u\n", *w, g.x, g.y, g.width, g.height);
      return 0;
    }
    if (Clock::now() > deadline) fail("no window named \"" + name + "\"", 1);
    std::this_thread::sleep_for(20ms);
  }
}

int gone(X& x, Window w, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (x.still_there(w)) {
    if (Clock::now() > deadline) fail("the window is still there", 1);
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

int close(X& x, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(x.display(), "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(x.display(), "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(x.display(), w, False, NoEventMask, &e);
  XSync(x.display(), False);
  return 0;
}

int shot(X& x, const char* which, const char* file) {
  const Window w = std::strcmp(which, "root") == 0 ? x.root() : window_arg(which);
  if (!x.image(w).save(QString::fromLocal8Bit(file), "PNG")) fail(std::string("cannot write ") + file);
  return 0;
}

QRgb pixel_at(const QImage& img, long px, long py) {
  if (px < 0 || py < 0 || px >= img.width() || py >= img.height()) fail("the point lies outside the window");
  return img.pixel(static_cast<int>(px), static_cast<int>(py));
}

int pixel(X& x, Window w, long px, long py) {
  const QRgb c = pixel_at(x.image(w), px, py);
  std::printf("#%02X%02X%02X\n", qRed(c), qGreen(c), qBlue(c));
  return 0;
}

int column(X& x, Window w, long px, const char* colour) {
  const QImage img = x.image(w);
  const QRgb want = static_cast<QRgb>(number((std::string("0x") + colour).c_str())) | 0xFF000000u;
  long first = -1, last = -1;
  for (long y = 0; y < img.height(); ++y) {
    if (pixel_at(img, px, y) == want) {
      if (first < 0) first = y;
      last = y;
    } else if (first >= 0) {
      break;
    }
  }
  if (first < 0) fail(std::string("no row of #") + colour + " in that column", 1);
  std::printf("%ld %ld\n", first, last);
  return 0;
}

// One pixel of the window, read alone so that polling stays cheap.
QRgb pixel_now(X& x, Window w, long px, long py) {
  XImage* img = XGetImage(x.display(), w, static_cast<int>(px), static_cast<int>(py), 1, 1, AllPlanes, ZPixmap);
  if (img == nullptr) fail("cannot read the window's pixels");
  const QRgb c = rgb_at(img, 0, 0);
  XDestroyImage(img);
  return c;
}

int wait(X& x, Window w, std::chrono::milliseconds limit, char** probes, int count) {
  if (count == 0 || count % 3 != 0) usage();
  struct Want {
    long x, y;
    QRgb colour;
  };
  std::vector<Want> wants;
  const Geometry g = x.geometry(w);
  for (int i = 0; i < count; i += 3) {
    const Want want{number(probes[i]), number(probes[i + 1]),
                    static_cast<QRgb>(number((std::string("0x") + probes[i + 2]).c_str())) | 0xFF000000u};
    if (want.x < 0 || want.y < 0 || want.x >= static_cast<long>(g.width) || want.y >= static_cast<long>(g.height))
      fail("the point lies outside the window");
    wants.push_back(want);
  }
  const auto deadline = Clock::now() + limit;
  for (;;) {
    bool all = true;
    for (const auto& want : wants) all = all && pixel_now(x, w, want.x, want.y) == want.colour;
    if (all) return 0;
    if (Clock::now() > deadline) fail("the pixels did not take their colours", 1);
    std::this_thread::sleep_for(5ms);
  }
}

int click(X& x, Window w, long px, long py) {
  const Geometry g = x.geometry(w);
  if (px < 0 || py < 0 || px >= static_cast<long>(g.width) || py >= static_cast<long>(g.height))
    fail("the point lies outside the window");
  XTestFakeMotionEvent(x.display(), -1, g.x + static_cast<int>(px), g.y + static_cast<int>(py), CurrentTime);
  XSync(x.display(), False);
  XTestFakeButtonEvent(x.display(), 1, True, CurrentTime);
  XTestFakeButtonEvent(x.display(), 1, False, CurrentTime);
  XSync(x.display(), False);
  const Geometry screen = x.geometry(x.root());
  XTestFakeMotionEvent(x.display(), -1, static_cast<int>(screen.width) - 1, static_cast<int>(screen.height) - 1,
                       CurrentTime);
  XSync(x.display(), False);
  return 0;
}

int type(X& x, Window w, const std::string& text) {
  x.focus(w);
  for (const char c : text) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ';
    if (!upper && !plain) fail(std::string("cannot type '") + c + "'");
    // Latin-1 keysyms equal the characters; an upper-case letter is its lower-case key with Shift.
    x.press(static_cast<KeySym>(upper ? c - 'A' + 'a' : c), upper);
  }
  return 0;
}

int key(X& x, Window w, const char* name) {
  const KeySym sym = XStringToKeysym(name);
  if (sym == NoSymbol) fail(std::string("no keysym named ") + name);
  x.focus(w);
  x.press(sym, false);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) usage();
  const std::string command = argv[1];
  X x;
  if (command == "find") return find(x, argv[2], timeout_arg(argc, argv, 3));
  if (command == "gone") return gone(x, window_arg(argv[2]), timeout_arg(argc, argv, 3));
  if (command == "close" && argc == 3) return close(x, window_arg(argv[2]));
  if (command == "shot" && argc == 4) return shot(x, argv[2], argv[3]);
  if (command == "pixel" && argc == 5) return pixel(x, window_arg(argv[2]), number(argv[3]), number(argv[4]));
  if (command == "column" && argc == 5) return column(x, window_arg(argv[2]), number(argv[3]), argv[4]);
  if (command == "wait" && argc >= 7)
    return wait(x, window_arg(argv[2]), std::chrono::milliseconds(number(argv[3])), argv + 4, argc - 4);
  if (command == "click" && argc == 5) return click(x, window_arg(argv[2]), number(argv[3]), number(argv[4]));
  if (command == "type" && argc == 4) return type(x, window_arg(argv[2]), argv[3]);
  if (command == "key" && argc == 4) return key(x, window_arg(argv[2]), argv[3]);
  usage();
}
