// Capture, damage, input and blanking against a private Xvfb server, checked
// with the test's own X clients (XGetImage, XRecord, XQueryPointer, XKB and
// MIT-SCREEN-SAVER).
// GoogleTest before Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>
// clang-format off
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>
// clang-format on
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../../tests/child_process.hpp"
#include "capture_viewer.hpp"
#include "screen/capture.hpp"
#include "screen/capture_kernel.hpp"
#include "screen/input_player.hpp"
#include "xvfb_server.hpp"

namespace {

using capture_test::Bytes;
using capture_test::Viewer;
using capture_test::XvfbServer;

using Handle = std::unique_ptr<KyCaptureMac, int (*)(KyCaptureMac*)>;

Handle Start(uint8_t bpp) {
  return Handle(ck_KernelStartEx(nullptr, 2, bpp, 0, false, false, 0, 0, 0, 0), ck_KernelStop);
}

// Polls `done` (with `step` run before each look) for up to a minute.
bool Eventually(const std::function<bool()>& done, const std::function<void()>& step = [] {}) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    step();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Paints a pattern over the root window from the test's own client.
void PaintRoot(Display* d, int width, int height) {
  const Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  for (int y = 0; y < height; y += 20)
    for (int x = 0; x < width; x += 24) {
      XSetForeground(d, gc, uint32_t(x * 2654435761u ^ y * 40503u) & 0xFFFFFF);
      XFillRectangle(d, root, gc, x, y, 24, 20);
    }
  XSetForeground(d, gc, 0xFFFFFF);
  XDrawString(d, root, gc, 30, 30, "remote screen", 13);
  XFreeGC(d, gc);
  XSync(d, False);
}

// The root as the test's client reads it, as a 32-bit picture.
platform::screen::Image RootImage(Display* d) {
  XWindowAttributes a;
  XGetWindowAttributes(d, DefaultRootWindow(d), &a);
  XImage* x = XGetImage(d, DefaultRootWindow(d), 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  platform::screen::Image image;
  image.width = uint16_t(a.width);
  image.height = uint16_t(a.height);
  image.row_bytes = uint32_t(a.width) * 4;
  image.pixels.resize(size_t(image.row_bytes) * a.height);
  for (int y = 0; y < a.height; ++y)
    for (int px = 0; px < a.width; ++px) {
      const unsigned long v = XGetPixel(x, px, y);
      uint8_t* p = &image.pixels[size_t(y) * image.row_bytes + px * 4];
      p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
    }
  XDestroyImage(x);
  return image;
}

// One capture call into the viewer; the number of bytes, -1 when the call
// failed or its records were refused.
int CaptureOnce(KyCaptureMac* h, Viewer* viewer) {
  static Bytes buffer(60000);
  int length = 0, more = 0;
  const bool called =
      ck_CaptureCrt(h, buffer.data(), uint16_t(buffer.size()), &length, &more) == 1;
  const bool failed = ck_CaptureFailed(h) != 0;
  const bool fed = viewer->Feed(buffer.data(), size_t(length));
  EXPECT_TRUE(called);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(fed);
  return called && !failed && fed ? length + more : -1;
}

// Captures until the stream has nothing more. Stops on a failure of its own
// calls only, so an earlier failed check never cuts a later stream short.
void Drain(KyCaptureMac* h, Viewer* viewer) {
  while (CaptureOnce(h, viewer) > 0) {
  }
}

void ExpectViewerShows(Viewer& viewer, const platform::screen::Image& image,
                       const KyCaptureMac& h) {
  ASSERT_EQ(viewer.canvas.tiles.size(), size_t(h.tiles_across()) * h.tiles_down());
  const Bytes nearest = capture_test::NearestTable(viewer.canvas.Palette(),
                                                   capture_test::PaletteEntries(h.bpp()));
  for (const auto& tile : viewer.canvas.tiles) {
    const Bytes expected = capture_test::ExpectedTile(image, tile.first.first, tile.first.second,
                                                      h.tile_width(), h.tile_height(), h.bpp(),
                                                      nearest);
    ASSERT_EQ(tile.second, expected) << "tile " << tile.first.first << "," << tile.first.second;
  }
}

// The decoded stream equals the root as XGetImage reads it, converted by the
// test to each depth.
void ExpectGuestSeesTheRoot(int width, int height, const std::vector<uint8_t>& depths) {
  XvfbServer server(width, height);
  ASSERT_TRUE(server.ok());
  PaintRoot(server.display(), width, height);
  const platform::screen::Image root = RootImage(server.display());
  for (uint8_t bpp : depths) {
    SCOPED_TRACE(::testing::Message() << width << "x" << height << " at " << int(bpp));
    Handle h = Start(bpp);
    ASSERT_NE(h, nullptr);
    Viewer viewer(false, 0);
    Drain(h.get(), &viewer);
    ExpectViewerShows(viewer, root, *h);
  }
  // Only the test's own painting is on the display: a mismatch above is the
  // capture's, not a picture that changed under it.
  EXPECT_TRUE(RootImage(server.display()).pixels == root.pixels);
}

TEST(X11Capture, GuestSeesTheRootAt1440x900InEveryDepth) {
  ExpectGuestSeesTheRoot(1440, 900, {32, 24, 16, 8, 4, 1});
  XvfbServer server(1440, 900);
  ASSERT_TRUE(server.ok());
  Handle h32 = Start(32), h8 = Start(8);
  EXPECT_EQ(h32->tiles_across(), 45);
  EXPECT_EQ(h32->tiles_down(), 29);
  EXPECT_EQ(h8->tiles_across(), 24);
  EXPECT_EQ(h8->tiles_down(), 20);
}

TEST(X11Capture, GuestSeesTheRootAt1680x1050) { ExpectGuestSeesTheRoot(1680, 1050, {32}); }

TEST(X11Capture, GuestSeesTheRootAt1366x768) { ExpectGuestSeesTheRoot(1366, 768, {32}); }

TEST(X11Capture, OnlyTheDrawnRectanglesTilesAreResent) {
  XvfbServer server(640, 480);
  ASSERT_TRUE(server.ok());
  Display* d = server.display();
  PaintRoot(d, 640, 480);
  Handle h = Start(32);
  Viewer viewer(false, 0);
  Drain(h.get(), &viewer);
  EXPECT_EQ(viewer.tiles, 20 * 15);
  // Quiet: nothing follows.
  viewer.tiles = 0;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CaptureOnce(h.get(), &viewer), 0);
  EXPECT_EQ(viewer.tiles, 0);
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  XSetForeground(d, gc, 0x00FF00);
  XFillRectangle(d, DefaultRootWindow(d), gc, 100, 70, 40, 20);  // columns 3-4, rows 2-2
  XFreeGC(d, gc);
  XSync(d, False);
  viewer.canvas.tiles.clear();
  ASSERT_TRUE(Eventually([&] { return viewer.canvas.tiles.size() >= 2; },
                         [&] { CaptureOnce(h.get(), &viewer); }));
  Drain(h.get(), &viewer);
  std::set<std::pair<int, int>> sent;
  for (const auto& t : viewer.canvas.tiles) sent.insert(t.first);
  EXPECT_EQ(sent, (std::set<std::pair<int, int>>{{3, 2}, {4, 2}}));
  EXPECT_EQ(viewer.tiles, 2);
  // Those tiles, read as a rectangle of the root, equal the root as
  // XGetImage reads it.
  const platform::screen::Image root = RootImage(d);
  const Bytes nearest =
      capture_test::NearestTable(viewer.canvas.Palette(), capture_test::PaletteEntries(32));
  for (const auto& t : viewer.canvas.tiles)
    EXPECT_EQ(t.second, capture_test::ExpectedTile(root, t.first.first, t.first.second,
                                                   h->tile_width(), h->tile_height(), 32, nearest))
        << "tile " << t.first.first << "," << t.first.second;
}

TEST(X11Capture, ScreenSaverTimeoutReturnsAfterOverlappingCaptures) {
  XvfbServer server(640, 480);
  ASSERT_TRUE(server.ok());
  Display* d = server.display();
  XSetScreenSaver(d, 600, 0, PreferBlanking, AllowExposures);
  XSync(d, False);
  auto timeout = [d] {
    int t, i, b, e;
    XGetScreenSaver(d, &t, &i, &b, &e);
    return t;
  };
  Handle first = Start(32);
  Handle second = Start(32);
  EXPECT_EQ(timeout(), 0);
  first.reset();
  EXPECT_EQ(timeout(), 0);
  second.reset();
  EXPECT_EQ(timeout(), 600);
}

// ---- input ----

// Records key and button events of the server through RECORD, as
// "<keysym name>+/-" and "b<button>+/-".
class Recorder {
 public:
  explicit Recorder(Display* control) : control_(control) {
    data_ = XOpenDisplay(DisplayString(control));
    XRecordRange* range = XRecordAllocRange();
    range->device_events.first = KeyPress;
    range->device_events.last = ButtonRelease;
    XRecordClientSpec clients = XRecordAllClients;
    context_ = XRecordCreateContext(control_, 0, &clients, 1, &range, 1);
    XFree(range);
    XSync(control_, False);
    ok_ = context_ != 0 && XRecordEnableContextAsync(data_, context_, &Recorder::Got,
                                                     reinterpret_cast<XPointer>(this));
  }
  ~Recorder() {
    XRecordDisableContext(control_, context_);
    XSync(control_, False);
    XRecordFreeContext(control_, context_);
    XCloseDisplay(data_);
  }
  bool ok() const { return ok_; }

  // Plays a marker key from the test's client and collects everything
  // recorded before it.
  std::vector<std::string> Collect() {
    const KeyCode marker = XKeysymToKeycode(control_, XK_F12);
    const char* name = XKeysymToString(XkbKeycodeToKeysym(control_, marker, 0, 0));
    const std::string release = std::string(name ? name : "?") + "-";
    XTestFakeKeyEvent(control_, marker, True, CurrentTime);
    XTestFakeKeyEvent(control_, marker, False, CurrentTime);
    XSync(control_, False);
    const bool seen = Eventually([&] { return events_.size() >= 2 && events_.back() == release; },
                                 [&] { XRecordProcessReplies(data_); });
    EXPECT_TRUE(seen);
    std::vector<std::string> out(events_.begin(), events_.end() - (seen ? 2 : 0));
    events_.clear();
    return out;
  }

 private:
  static void Got(XPointer self, XRecordInterceptData* data) {
    auto* r = reinterpret_cast<Recorder*>(self);
    if (data->category == XRecordFromServer) {
      const uint8_t* p = data->data;
      const int type = p[0] & 0x7F, detail = p[1];
      if (type == KeyPress || type == KeyRelease) {
        const KeySym sym = XkbKeycodeToKeysym(r->control_, KeyCode(detail), 0, 0);
        const char* name = XKeysymToString(sym);
        r->events_.push_back(std::string(name ? name : "?") + (type == KeyPress ? "+" : "-"));
      } else if (type == ButtonPress || type == ButtonRelease) {
        r->events_.push_back("b" + std::to_string(detail) + (type == ButtonPress ? "+" : "-"));
      }
    }
    XRecordFreeData(data);
  }

  Display* control_;
  Display* data_ = nullptr;
  XRecordContext context_ = 0;
  bool ok_ = false;
  std::vector<std::string> events_;
};

bool CapsLockOn(Display* d) {
  Bool state = False;
  XkbGetNamedIndicator(d, XInternAtom(d, "Caps Lock", False), nullptr, &state, nullptr, nullptr);
  return state == True;
}

TEST(X11Input, GuestRecordsBecomeXEvents) {
  XvfbServer server(800, 600);
  ASSERT_TRUE(server.ok());
  Display* d = server.display();
  Recorder recorder(d);
  ASSERT_TRUE(recorder.ok());
  KyInputPlayer player;
  player.Init();
  player.InitKeyboard();
  player.SetKeyboardPlaybackSupport(true);
  using Events = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<uint8_t> codes;
    Events events;
  } cases[] = {
      {"Ctrl+C", {0x1D, 0x2E, 0x9D, 0xAE}, {"Control_L+", "c+", "Control_L-", "c-"}},
      {"Ctrl alone", {0x1D, 0x9D}, {}},
      {"Ctrl+Alt is Option", {0x1D, 0x38, 0xB8, 0x9D}, {"ISO_Level3_Shift+", "ISO_Level3_Shift-"}},
      {"Alt is Command", {0x38, 0xB8}, {"Alt_L+", "Alt_L-"}},
      {"Ctrl+Alt+Del swallowed", {0xE0, 0x1D, 0x38, 0x53, 0xD3, 0xB8, 0x9D}, {}},
      {"Caps Lock", {0x3A, 0xBA}, {"Caps_Lock+", "Caps_Lock-"}},
      {"buttons", {0xF1, 0xF0}, {"b1+", "b1-"}},
      {"right button", {0xF2, 0xF0}, {"b3+", "b3-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TKbdScancodes record;
    record.count = uint8_t(c.codes.size());
    std::copy(c.codes.begin(), c.codes.end(), record.codes);
    player.PutScancodes(&record);
    EXPECT_EQ(recorder.Collect(), c.events);
  }
  EXPECT_TRUE(CapsLockOn(d));
  // Caps Lock once more turns the lock off.
  TKbdScancodes caps;
  caps.count = 2;
  caps.codes[0] = 0x3A;
  caps.codes[1] = 0xBA;
  player.PutScancodes(&caps);
  recorder.Collect();
  EXPECT_FALSE(CapsLockOn(d));

  player.PutUnicode('A', 0, 0);
  player.PutUnicode('A', 0, INT32_MIN);
  EXPECT_EQ(recorder.Collect(), (Events{"Shift_L+", "a+", "a-", "Shift_L-"}));

  player.SetMousePos(123, 45, false);
  recorder.Collect();
  Window root, child;
  int x = 0, y = 0, wx, wy;
  unsigned int mask;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
  EXPECT_EQ(x, 123);
  EXPECT_EQ(y, 45);
}

// ---- blanking ----

class X11Blanking : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("zelvo-blank-" + std::to_string(getpid()));
    std::filesystem::create_directories(root_ / "usr/sbin");
    std::filesystem::create_symlink(ZELVO_RC_BLSCR, root_ / "usr/sbin/rc_blscr");
    setenv("ZELVO_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    if (ck_BlankerPid() != 0) ck_BlankDisplay(false);
    unsetenv("ZELVO_ROOT");
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_;
};

TEST_F(X11Blanking, SaverRunsWhileOnAndTheCaptureStillSeesThePicture) {
  XvfbServer server(640, 480);
  ASSERT_TRUE(server.ok());
  Display* d = server.display();
  PaintRoot(d, 640, 480);
  auto saver_on = [d] {
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    XScreenSaverQueryInfo(d, DefaultRootWindow(d), info);
    const bool on = info->state == ScreenSaverOn;
    XFree(info);
    return on;
  };
  ck_BlankDisplay(true);
  const int pid = ck_BlankerPid();
  ASSERT_GT(pid, 0);
  ck_BlankDisplay(true);
  EXPECT_EQ(ck_BlankerPid(), pid);
  ASSERT_TRUE(Eventually(saver_on));

  const platform::screen::Image root = RootImage(d);
  Handle h = Start(32);
  Viewer viewer(false, 0);
  Drain(h.get(), &viewer);
  ExpectViewerShows(viewer, root, *h);
  EXPECT_TRUE(saver_on());

  ck_BlankDisplay(false);
  EXPECT_EQ(ck_BlankerPid(), 0);
  EXPECT_TRUE(Eventually([pid] { return kill(pid, 0) != 0; }));
  EXPECT_TRUE(Eventually([&] { return !saver_on(); }));
}

TEST_F(X11Blanking, AHelperThatEndedByItselfIsNotSignalled) {
  // No display: the blanker ends at once.
  const char* old = getenv("DISPLAY");
  const std::string saved = old ? old : "";
  setenv("DISPLAY", ":65000", 1);
  ck_BlankDisplay(true);
  EXPECT_TRUE(Eventually([] { return ck_BlankerPid() == 0; }));
  ck_BlankDisplay(false);  // nothing to signal
  if (old)
    setenv("DISPLAY", saved.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

// The helpers take no arguments: given any, they print their usage and end
// at once instead of blanking the display or taking its keyboard; --help
// is the one that asks for it.
TEST(HelperPrograms, ArgumentsPrintTheUsageAndEndAtOnce) {
  XvfbServer server(320, 240);
  ASSERT_TRUE(server.ok());
  const struct {
    const char* program;
    const char* argument;
    int code;
  } cases[] = {
      {ZELVO_RC_BLSCR, "--help", 0},
      {ZELVO_RC_BLSCR, "--display=:0", 2},
      {ZELVO_LOCK_KEYBOARD, "--help", 0},
      {ZELVO_LOCK_KEYBOARD, "-x", 2},
  };
  for (const auto& c : cases) {
    testpeers::ChildProcess helper({c.program, c.argument}, {}, true);
    const int status = helper.Wait(std::chrono::seconds(60));
    ASSERT_NE(status, -1) << c.program << " " << c.argument << " is still running";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.code) << c.program << " " << c.argument;
    const std::string name = std::filesystem::path(c.program).filename();
    EXPECT_EQ(helper.ReadAll().rfind("usage: " + name + " ", 0), 0u) << helper.output();
  }
}

}  // namespace
