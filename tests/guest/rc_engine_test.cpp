// The remote-control session as a guest meets it: the real zelvohost on a
// private Xvfb, configured under its own ZELVO_ROOT (host password, a TCP
// profile on a free port, an allowed endpoint set naming an echo server),
// driven by the test guest over loopback. The test checks the screen the
// guest decodes against the X server's root image, the effect of the
// guest's keys and mouse on the X server, and TCP connections forwarded
// through the session.
// GoogleTest before Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "guest/rc_host_env.hpp"
#include "ktl/drivers/tests/raw_caller.hpp"
#include "tunnel/frame.hpp"
#include "guest/rc_engine_fixture.hpp"

#include <gtest/gtest-spi.h>

namespace {

Bytes FromHex(const std::string& h) {
  Bytes v;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    v.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return v;
}

// The extra information 0x15 (L = 28, or 67 with a JPEG quality).
Bytes ExtraInfo(std::uint8_t colour, std::uint8_t transmission, std::uint8_t jpeg = 0) {
  const std::size_t length = jpeg != 0 ? 67 : 28;
  Bytes r(length + 1, 0);
  r[0] = 0x15;
  r[1] = colour;
  r[6] = transmission;
  r[22] = static_cast<unsigned char>(length);
  if (jpeg != 0) {
    r[65] = 1;
    r[66] = jpeg;
  }
  return r;
}

Bytes TunnelCommand(const Bytes& frames) {
  const auto n = static_cast<std::uint32_t>(frames.size());
  Bytes r{0x54, 9, static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
          static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  r.insert(r.end(), frames.begin(), frames.end());
  return r;
}

Bytes Frame(std::uint16_t idx, std::uint8_t cmd, const std::string& payload) {
  tunnel::BufferHeader h;
  h.idx = idx;
  h.uid = 1;
  h.length = static_cast<std::uint16_t>(payload.size());
  h.cmd = cmd;
  char header[tunnel::kHeaderSize];
  h.save(header, sizeof header);
  Bytes r(header, header + sizeof header);
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

// The host's tunnel frames as the guest received them (0x56 0x02 records),
// cut into frames of connection `idx`.
struct HostFrames {
  std::string stream;
  std::vector<std::pair<std::uint8_t, std::string>> frames;  // cmd, payload
  void Add(const Bytes& record) {
    if (record.size() < 6 || record[0] != 0x56 || record[1] != 0x02) return;
    std::uint32_t n = 0;
    std::memcpy(&n, &record[2], 4);
    stream.append(record.begin() + 6, record.begin() + 6 + n);
    for (;;) {
      tunnel::BufferHeader h;
      if (stream.size() < tunnel::kHeaderSize || h.load(stream.data(), tunnel::kHeaderSize) < 0) return;
      if (stream.size() < tunnel::kHeaderSize + h.length) return;
      frames.emplace_back(h.cmd, stream.substr(tunnel::kHeaderSize, h.length));
      frames.back().second.insert(0, 1, static_cast<char>(h.idx));
      stream.erase(0, tunnel::kHeaderSize + h.length);
    }
  }
};

// The screen at 32 bits per pixel, a window drawn by another X client (only
// its tiles travel), a stop, a start again at 8 bits per pixel, and JPEG.
// A test guest that ends without a word is a refused line only when it
// ended by itself: one that crashed or was killed before its first line
// fails the test that waits for that line.
TEST(TestGuestLine, AGuestKilledBeforeItsFirstLineFailsItsTest) {
  Guest killed("/nonexistent", 1);
  kill(killed.child().pid(), SIGKILL);
  Guest::LineOutcome outcome = Guest::kLineOpen;
  EXPECT_NONFATAL_FAILURE(outcome = killed.OpenLine(), "killed by signal 9");
  EXPECT_EQ(outcome, Guest::kLineSilent);
}

TEST_F(RcEngineTest, ScreenMatchesTheRootImage) {
  Guest& g = LoggedIn();
  PaintRoot(0);
  g.Say("SCREEN");
  Raw(g, ExtraInfo(4, 1));  // automatic depth: 32 bits per pixel
  const std::string full = FrameMatchesRoot(g);
  EXPECT_EQ(full.substr(0, 18), "FRAME 1440 900 32 ") << full;
  std::istringstream f(full);
  std::string word;
  int width = 0, height = 0, bpp = 0, tiles = 0;
  f >> word >> width >> height >> bpp >> tiles;

  // A small window: only the tiles under it are sent again.
  const Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 300, 200, 120, 90, 0,
                                       0, 0x123456);
  XMapWindow(display_, w);
  XSync(display_, False);
  const std::string after = FrameMatchesRoot(g);
  std::istringstream a(after);
  int tilesAfter = 0;
  a >> word >> width >> height >> bpp >> tilesAfter;
  EXPECT_GT(tilesAfter, tiles) << after;
  EXPECT_LT(tilesAfter - tiles, tiles / 10) << full << " / " << after;
  XDestroyWindow(display_, w);

  // Stop, then start again at 8 bits per pixel (pure colours are in the
  // palette, so the frame matches exactly).
  Raw(g, ExtraInfo(4, 2));
  g.Say("SCREEN");
  PaintRoot(3);
  Raw(g, ExtraInfo(3, 1));
  const std::string eight = FrameMatchesRoot(g);
  EXPECT_EQ(eight.substr(0, 17), "FRAME 1440 900 8 ") << eight;

  // JPEG tiles (quality 85, 24 bits per pixel) stay within 30 dB.
  Raw(g, ExtraInfo(4, 2));
  g.Say("SCREEN 85 0");
  PaintRoot(1);
  Raw(g, ExtraInfo(4, 1, 85));
  const std::string jpeg = FrameMatchesRoot(g, 30.0);
  EXPECT_EQ(jpeg.substr(0, 18), "FRAME 1440 900 24 ") << jpeg;
}

// Keys and the mouse reach the X server.
TEST_F(RcEngineTest, KeysAndMouseReachTheDisplay) {
  Guest& g = LoggedIn();
  const Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, kWidth, kHeight,
                                       0, 0, 0xFFFFFF);
  XSelectInput(display_, w, KeyPressMask | ButtonPressMask);
  XMapWindow(display_, w);
  XSync(display_, False);
  ASSERT_TRUE(Eventually([&] {
    XWindowAttributes attributes;
    XGetWindowAttributes(display_, w, &attributes);
    return attributes.map_state == IsViewable;
  }));
  XSetInputFocus(display_, w, RevertToParent, CurrentTime);
  XSync(display_, False);
  // "abc", then Ctrl+C, then a Unicode 'x' (down and up), then a move and
  // a left click.
  Raw(g, {0x09, 6, 0x1E, 0x9E, 0x30, 0xB0, 0x2E, 0xAE});
  Raw(g, {0x09, 4, 0x1D, 0x2E, 0xAE, 0x9D});
  Raw(g, {0x45, 0, 'x', 0, 0, 0, 0, 0, 0, 0, 0x45, 0, 'x', 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
  Raw(g, {0x0D, 200, 0, 150, 0, 0, 0, 0x09, 2, 0xF1, 0xF0});
  std::string typed;
  int clicks = 0;
  ASSERT_TRUE(Eventually([&] {
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type == KeyPress) {
        char text[8] = {};
        KeySym sym = 0;
        XLookupString(&e.xkey, text, sizeof text - 1, &sym, nullptr);
        typed += (e.xkey.state & ControlMask) ? "^" + std::string(1, static_cast<char>(sym)) : text;
      } else if (e.type == ButtonPress && e.xbutton.button == 1) {
        ++clicks;
        EXPECT_EQ(e.xbutton.x_root, 200);
        EXPECT_EQ(e.xbutton.y_root, 150);
      }
    }
    return typed.size() >= 6 && clicks > 0;
  })) << typed << " clicks " << clicks << "\n" << g.All();
  EXPECT_EQ(typed, "abc^cx");
  Window rootReturn, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(display_, DefaultRootWindow(display_), &rootReturn, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ(rx, 200);
  EXPECT_EQ(ry, 150);
  // Nothing is left pressed.
  char keys[32];
  XQueryKeymap(display_, keys);
  EXPECT_EQ(std::string(keys, 32), std::string(32, '\0'));
}

// A forwarded connection to the echo server carries data back byte for
// byte; a blocked port and a port outside the allowed set are refused
// before anything connects.
TEST_F(RcEngineTest, ForwardedConnectionsWithinTheEndpointSets) {
  Guest& g = LoggedIn();
  Raw(g, TunnelCommand({}));
  // The first tunnel command brings the port list (one last piece).
  const std::string list = g.Next("RECV 5605");
  EXPECT_NE(list, "") << g.All();
  HostFrames host;
  const auto collect = [&](std::size_t frames) {
    return Eventually([&] {
      for (;;) {
        const std::string r = g.Next("RECV 5602", std::chrono::seconds(1));
        if (r.empty()) break;
        host.Add(FromHex(r.substr(5)));
      }
      return host.frames.size() >= frames;
    });
  };
  const std::string payload = "hello through the tunnel\x01\x02\xFF";
  Bytes frames = Frame(1, tunnel::CmdConnect, "127.0.0.1:" + std::to_string(echoPort_));
  Raw(g, TunnelCommand(frames));
  ASSERT_TRUE(collect(1)) << g.All();
  EXPECT_EQ(host.frames[0].first, tunnel::CmdComplete);
  Raw(g, TunnelCommand(Frame(1, tunnel::CmdData, payload)));
  // Complete for our data, and the echo.
  ASSERT_TRUE(collect(3)) << g.All();
  std::string echoed;
  for (auto& f : host.frames)
    if (f.first == tunnel::CmdData) echoed += f.second.substr(1);
  EXPECT_EQ(echoed, payload);

  for (std::uint16_t refused : {blocked_.port(), unlisted_.port()}) {
    SCOPED_TRACE(refused);
    const std::size_t before = host.frames.size();
    const auto idx = static_cast<std::uint16_t>(2 + before);
    Raw(g, TunnelCommand(Frame(idx, tunnel::CmdConnect, "127.0.0.1:" + std::to_string(refused))));
    ASSERT_TRUE(collect(before + 1)) << g.All();
    EXPECT_EQ(host.frames[before].first, tunnel::CmdClose);
    EXPECT_EQ(host.frames[before].second[0], static_cast<char>(idx));
  }
  EXPECT_FALSE(blocked_.Connected());
  EXPECT_FALSE(unlisted_.Connected());
}

// Before the login, input closes the session; an idle admitted session gets
// keep-alives.
TEST_F(RcEngineTest, InputBeforeAdmissionClosesAndIdleSessionsKeepAlive) {
  {
    guest_ = std::make_unique<Guest>(guestRoot_, port_);
    Guest& g = *guest_;
    ASSERT_EQ(g.OpenLine(), Guest::kLineOpen) << g.All();
    g.Say("CALL");
    ASSERT_NE(g.Next("OPEN"), "") << g.All();
    g.Say("DISPATCH 6");
    ASSERT_NE(g.Next("STREAM "), "") << g.All();
    g.Say("RCINIT 2 2100000 800 0x48 20002");
    ASSERT_NE(g.Next("RECV 0e"), "") << g.All();
    Raw(g, {0x09, 2, 0x1E, 0x9E});
    EXPECT_NE(g.Next("CLOSED"), "") << g.All();
  }
  Guest& g = LoggedIn();
  EXPECT_NE(g.Next("RECV 0000", std::chrono::seconds(180)), "") << g.All();
}

// The engine with shortened guard settings: a guest connection has 8 s to
// set up its session, one address holds at most 3 callers before their
// login, and the login back-off starts at 1 s (well above the time an
// answer takes, so that an answer sent without the wait shows).
class GuardedEngineTest : public RcEngineTest {
 protected:
  void SetUp() override {
    RcEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Guests' calls are answered once the listening session is there.
    ASSERT_TRUE(Logged("Create RC Server Session")) << EngineLog();
  }
  std::string HostIni() override {
    return "[TCP]\nGuestSetupTimeoutSeconds=8\n"
           "[HOST]\nMaxSessionsBeforeLoginPerAddress=3\nLoginBackoffFirstDelayMs=1000\n";
  }
  // A connection to the engine from 127.0.0.2 that sends nothing.
  int Idle() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000002);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  // Everything the engine sends on a connection until it closes it; "open"
  // when it did not close it in time.
  static std::string UntilClosed(int fd) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char b[256];
      const ssize_t n = read(fd, b, sizeof b);
      if (n <= 0) return got;
      got.append(b, static_cast<std::size_t>(n));
    }
    return "open";
  }
};

// Connections that send nothing: beyond the cap from one address they are
// refused at once with the no-more-session packet; a guest from another
// address still logs in; those held are closed after the set-up time.
TEST_F(GuardedEngineTest, IdleConnectionsAreCappedAndClosed) {
  std::vector<int> idle;
  std::string refusal;
  for (std::size_t i = 1; i <= 5; ++i) {
    idle.push_back(Idle());
    // One at a time: each is accepted or refused before the next comes.
    if (i <= 3) {
      ASSERT_TRUE(Logged("TCP connection from 127.0.0.2 accepted", i)) << EngineLog();
      continue;
    }
    const std::string refused = UntilClosed(idle.back());
    ASSERT_EQ(refused.size(), 26u) << i << ": " << Hex(Bytes(refused.begin(), refused.end()));
    refusal = refused;
  }
  // The first refusal in full, the second in the summary of its 10 seconds.
  EXPECT_TRUE(Logged("TCP connection from 127.0.0.2 refused: 3 callers from that address are "
                     "before their login"));
  EXPECT_TRUE(Logged("TCP connections refused (3 callers from that address are before their "
                     "login): 1 more from 127.0.0.2 in the last 1"))
      << EngineLog();

  LoggedIn();

  for (std::size_t i = 0; i < 3; ++i) {
    const std::string held = UntilClosed(idle[i]);
    // Held, not refused: heartbeats and the host's name broadcasts came
    // before the close, never the no-more-session packet.
    EXPECT_EQ(held.find(refusal), std::string::npos) << i << ": " << Hex(Bytes(held.begin(), held.end()));
  }
  // The closes in full once, the others counted in the summary.
  const std::string closed = "TCP connection from 127.0.0.2 closed: no guest session set up within "
                             "8 seconds",
                    kind = "TCP connections closed (no guest session set up within 8 seconds)";
  EXPECT_TRUE(Eventually([&] { return TimesCounted(closed, kind) >= 3; })) << EngineLog();
  EXPECT_EQ(TimesLogged(closed), 1u) << EngineLog();
  for (int fd : idle) close(fd);
}

// A guest of the record form on the engine (whose configuration allows
// streams only): its init record carries the refusal, its password gets no
// answer and the session ends.
TEST_F(GuardedEngineTest, RecordFormGuestIsRefusedBeforeItsLogin) {
  guest_ = std::make_unique<Guest>(guestRoot_, port_);
  Guest& g = *guest_;
  ASSERT_EQ(g.OpenLine(), Guest::kLineOpen) << g.All();
  g.Say("CALL");
  ASSERT_NE(g.Next("OPEN"), "") << g.All();
  g.Say("DISPATCH 5");
  ASSERT_EQ(g.Next("RECV 01").substr(0, 11), "RECV 010500") << g.All();
  g.Say("INIT 2 2100000 800 0x48");
  const std::string init = g.Next("RECV ");
  ASSERT_GT(init.size(), 5u + 156u) << g.All();
  EXPECT_EQ(init.substr(5 + 6, 4), "0000") << init;  // no version: an error
  EXPECT_EQ(init.substr(5 + 154, 2), "3c") << init;  // the refusal (60)
  g.Say("PASSWORD Secret1");
  EXPECT_NE(g.Next("CLOSED"), "") << g.All();
  EXPECT_EQ(g.All().find("RECV 0a"), std::string::npos) << g.All();
  EXPECT_TRUE(Logged("Init record with error")) << EngineLog();
  EXPECT_EQ(EngineLog().find("Login admitted"), std::string::npos) << EngineLog();
}

// Three sessions with a wrong host password from one address: the fourth
// session's logins are answered after the back-off's delay, the right
// password still admits. Each outcome is in the log with the address.
TEST_F(GuardedEngineTest, FailedSessionsBackOff) {
  for (int i = 0; i < 3; ++i) {
    Guest& g = AtLogin();
    g.Say("PASSWORD wrong");
    EXPECT_EQ(g.Next("RECV 0a"), "RECV 0a010000") << g.All();
  }
  EXPECT_TRUE(Logged("Login refused (try 1 of 3): peer 127.0.0.1, access mode host password", 3))
      << EngineLog();
  EXPECT_EQ(EngineLog().find("Login back-off"), std::string::npos);

  // The answer leaves the engine only once the delay has passed: it cannot
  // reach the guest sooner after the password was sent (a lower bound on the
  // monotonic clock, which a slow machine only lengthens).
  const auto answeredAfter = [](Guest& guest, const std::string& say, const std::string& answer) {
    const auto sent = std::chrono::steady_clock::now();
    guest.Say(say);
    EXPECT_EQ(guest.Next("RECV 0a"), answer) << guest.All();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 sent);
  };
  Guest& g = AtLogin();
  EXPECT_GE(answeredAfter(g, "PASSWORD wrong", "RECV 0a010000").count(), 1000);
  EXPECT_TRUE(Logged("Login back-off: the answer is delayed by 1000 ms after 3 failed sessions"))
      << EngineLog();
  EXPECT_GE(answeredAfter(g, "PASSWORD Secret1", "RECV 0a000000").count(), 2000);
  EXPECT_TRUE(Logged("Login back-off: the answer is delayed by 2000 ms after 4 failed sessions"))
      << EngineLog();
  EXPECT_TRUE(Logged("Login admitted (credentials accepted): peer 127.0.0.1, access mode host "
                     "password"));
}

// The engine with the default guards (16 connections without a login per
// address).
class DefaultGuardsEngineTest : public GuardedEngineTest {
 protected:
  std::string HostIni() override { return ""; }
};

// Guests that call from 127.0.0.2 and stop at their login, more than the
// host has guest places: those beyond the bound of callers before their
// login from one address (4) are refused at their connection and logged
// (in full once per 10 seconds, the repeats counted), and a guest from
// another address still logs in.
TEST_F(DefaultGuardsEngineTest, SessionsBeforeTheirLoginLeaveTheGuestPlacesFree) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Guest>> waiting;
  int answered = 0;
  for (int i = 0; i < 9; ++i) {
    waiting.push_back(std::make_unique<Guest>(guestRoot_, port_, "127.0.0.2"));
    Guest& g = *waiting.back();
    // A connection the engine refused fails as the line opens, or takes no
    // call.
    const Guest::LineOutcome line = g.OpenLine();
    if (line == Guest::kLineRefused) continue;
    ASSERT_EQ(line, Guest::kLineOpen) << i << g.All();
    g.Say("CALL");
    const std::string open = g.Next("OPEN");
    if (open.rfind("OPENERR", 0) == 0) continue;
    ASSERT_EQ(open, "OPEN") << i << g.All();
    g.Say("DISPATCH 6");
    const std::string answer = g.Next("RECV 0");
    ASSERT_GE(answer.size(), 7u) << i << g.All();
    if (answer.substr(5, 2) != "01") continue;
    ++answered;
    ASSERT_NE(g.Next("STREAM "), "") << i << g.All();
    g.Say("RCINIT 2 2100000 800 0x48 20002");
    ASSERT_NE(g.Next("RECV 0e"), "") << i << g.All();
  }
  // Places freed by the first guests' 60-s login time-outs (a slow run) may
  // go to later guests; beyond those, at most 4 are before their login.
  const std::size_t timedOut = TimesLogged("Login timed out: peer 127.0.0.2");
  EXPECT_GE(answered, 4);
  EXPECT_LE(static_cast<std::size_t>(answered), 4 + timedOut) << EngineLog();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const std::string full = "TCP connection from 127.0.0.2 refused: 4 callers from that address "
                           "are before their login",
                    kind = "TCP connections refused (4 callers from that address are before their "
                           "login)";
  // When the first guests' logins time out meanwhile (a loaded machine),
  // their address is refused for a while for it: those refusals count too.
  const std::string penalty = "TCP connection from 127.0.0.2 refused: callers from that address "
                              "keep ending before their login",
                    penaltyKind = "TCP connections refused (callers from that address keep "
                                  "ending before their login)";
  const auto refusals = [&] { return TimesCounted(full, kind) + TimesCounted(penalty, penaltyKind); };
  const std::size_t refused = 9 - static_cast<std::size_t>(answered);
  EXPECT_TRUE(Eventually([&] { return refusals() >= refused; })) << EngineLog();
  EXPECT_EQ(refusals(), refused) << EngineLog();
  EXPECT_LE(TimesLogged(full), 1 + static_cast<std::size_t>(seconds.count()) / 10) << EngineLog();
  LoggedIn();
  EXPECT_TRUE(Logged("Login admitted (credentials accepted): peer 127.0.0.1")) << EngineLog();
  // The guest's own hang-up is logged with its address.
  guest_.reset();
  EXPECT_TRUE(Logged("the TCP connection with 127.0.0.1 ended (hung up by the peer)"))
      << EngineLog();
}

// Four guests from 127.0.0.2 at their login, then a fifth whose line is
// still opening when the host's refusal reaches it (its connect completes
// only once the host hung up): its line is refused at once, and the refusal
// is logged with the address.
TEST_F(DefaultGuardsEngineTest, RefusalThatOvertakesTheLineOpenIsTold) {
  std::vector<std::unique_ptr<Guest>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::make_unique<Guest>(guestRoot_, port_, "127.0.0.2"));
    Guest& g = *waiting.back();
    ASSERT_EQ(g.OpenLine(), Guest::kLineOpen) << i << g.All();
    g.Say("CALL");
    ASSERT_EQ(g.Next("OPEN"), "OPEN") << i << g.All();
    g.Say("DISPATCH 6");
    ASSERT_NE(g.Next("STREAM "), "") << i << g.All();
    g.Say("RCINIT 2 2100000 800 0x48 20002");
    ASSERT_NE(g.Next("RECV 0e"), "") << i << g.All();
  }
  Guest late(guestRoot_, port_, "127.0.0.2", false, {"--late-line"});
  EXPECT_EQ(late.OpenLine(), Guest::kLineRefused) << late.All();
  // The refusal came while the line opened, not once it was open.
  EXPECT_EQ(late.All().rfind("LINEERR ", 0), 0u) << late.All();
  EXPECT_TRUE(Logged("TCP connection from 127.0.0.2 refused: 4 callers from that address are "
                     "before their login"))
      << EngineLog();
}

// Twenty connections from 127.0.0.2 that send nothing (sixteen over the bound
// of callers from one address), each opened again at once when the engine
// refuses or closes it, while a guest from 127.0.0.1 logs in again and
// again: no login is refused, and the storm's refusals are logged with the
// address, their repeats summarised (one line in full per 10 seconds).
TEST_F(DefaultGuardsEngineTest, ConnectStormFromOneAddressRefusesNoGuest) {
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::thread storm([&] {
    std::vector<int> fds(20, -1);
    std::vector<std::string> got(fds.size());
    // Bounded: the test ends it, or it gives up after ten minutes.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!stop.load() && std::chrono::steady_clock::now() < end) {
      std::vector<pollfd> polls;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] < 0) {
          fds[i] = Idle();
          got[i].clear();
        }
        polls.push_back({fds[i], POLLIN, 0});
      }
      poll(polls.data(), polls.size(), 100);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char b[256];
        const ssize_t n = read(fds[i], b, sizeof b);
        if (n > 0) {
          got[i].append(b, static_cast<std::size_t>(n));
          continue;
        }
        if (got[i].size() == 26) ++refused;  // the no-more-session packet alone
        close(fds[i]);
        fds[i] = -1;
      }
    }
    for (int fd : fds)
      if (fd >= 0) close(fd);
  });
  EXPECT_TRUE(Eventually([&] { return refused.load() >= 20; }));
  for (int i = 0; i < 20 && !HasFailure(); ++i) {
    SCOPED_TRACE(i);
    LoggedIn();
  }
  stop = true;
  storm.join();
  EXPECT_TRUE(Logged("TCP connection from 127.0.0.2 refused: 4 callers from that address are "
                     "before their login"));
  EXPECT_TRUE(Logged("TCP connections refused (4 callers from that address are before their "
                     "login): "));
  EXPECT_TRUE(Logged(" more from 127.0.0.2 in the last ")) << EngineLog();
  // One line in full per window of 10 seconds at most.
  const std::string log = EngineLog(),
                    full = "TCP connection from 127.0.0.2 refused: 4 callers";
  std::size_t lines = 0;
  for (std::size_t at = log.find(full); at != std::string::npos; at = log.find(full, at + 1))
    ++lines;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LE(lines, 1 + static_cast<std::size_t>(seconds.count()) / 10)
      << refused.load() << " refused in " << seconds.count() << " s";
}

// Strangers that hold sessions before their login, each up to its init
// record, from several addresses and within the bound per address: the
// first case holds twelve on the default bounds (each takes the transport's
// stream handles of a session); the second fills a table of 8 with twelve,
// where the address holding the most gives up its oldest caller (its
// connection closed), as it does for the real guest. Either way the real
// guest logs in.
struct HeldSessions {
  const char* name;
  const char* hostIni;
  int addresses, perAddress;
  int madeRoom;  // sessions ended to make room, the guest's place included
};

class PreLoginEngineTest : public GuardedEngineTest,
                           public ::testing::WithParamInterface<HeldSessions> {
 protected:
  std::string HostIni() override { return GetParam().hostIni; }
};

TEST_P(PreLoginEngineTest, StrangersWithinTheBoundsLeaveTheGuestItsPlace) {
  const HeldSessions& c = GetParam();
  std::vector<std::unique_ptr<Guest>> strangers;
  for (int i = 0; i < c.addresses * c.perAddress; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i % c.addresses);
    strangers.push_back(std::make_unique<Guest>(guestRoot_, port_, from));
    Guest& g = *strangers.back();
    ASSERT_EQ(g.OpenLine(), Guest::kLineOpen) << g.All();
    g.Say("CALL");
    ASSERT_NE(g.Next("OPEN"), "") << i << g.All();
    g.Say("DISPATCH 6");
    ASSERT_EQ(g.Next("RECV 0").substr(0, 7), "RECV 01") << i << " from " << from << "\n"
                                                        << g.All() << EngineLog();
    ASSERT_NE(g.Next("STREAM "), "") << i << g.All();
    g.Say("RCINIT 2 2100000 800 0x48 20002");
    ASSERT_NE(g.Next("RECV 0e"), "") << i << " from " << from << "\n" << g.All() << EngineLog();
  }
  LoggedIn();
  EXPECT_TRUE(Logged("Login admitted (credentials accepted): peer 127.0.0.1")) << EngineLog();
  // Each caller ended is logged, in full or counted in the summary of its
  // address's repeats.
  const std::string full = "Caller before its login from ",
                    kind = "Callers before their login ended to make room";
  EXPECT_TRUE(Eventually([&] { return TimesCounted(full, kind) >= std::size_t(c.madeRoom); }))
      << EngineLog();
  EXPECT_EQ(TimesCounted(full, kind), static_cast<std::size_t>(c.madeRoom)) << EngineLog();
  EXPECT_EQ(TimesLogged("no stream handle free"), 0u) << EngineLog();
}

INSTANTIATE_TEST_SUITE_P(
    Strangers, PreLoginEngineTest,
    ::testing::Values(HeldSessions{"TwelveOnTheDefaultBounds", "", 3, 4, 0},
                      HeldSessions{"TwelveInATableOfEight", "[HOST]\nMaxSessionsBeforeLogin=8\n", 3,
                                   4, 5}),
    [](const ::testing::TestParamInfo<HeldSessions>& info) { return info.param.name; });

// The ports of the UDP profile and of a second TCP profile ("TCP 2") held by
// other sockets before the engine starts, and the profiles retried every
// second.
class HeldPortsEngineTest : public RcEngineTest {
 protected:
  void SetUp() override {
    held_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t n = sizeof a;
    ASSERT_EQ(bind(held_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(held_, reinterpret_cast<sockaddr*>(&a), &n), 0);
    udpPort_ = ntohs(a.sin_port);
    heldTcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a.sin_port = 0;
    ASSERT_EQ(bind(heldTcp_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(heldTcp_, 1), 0);
    ASSERT_EQ(getsockname(heldTcp_, reinterpret_cast<sockaddr*>(&a), &n), 0);
    tcpPort_ = ntohs(a.sin_port);
    RcEngineTest::SetUp();
  }
  void TearDown() override {
    if (held_ >= 0) close(held_);
    if (heldTcp_ >= 0) close(heldTcp_);
    RcEngineTest::TearDown();
  }
  std::string HostIni() override { return "[KTL]\nLumacastMaintananceTimerSeconds=1\n"; }
  std::vector<std::pair<std::string, std::string>> MoreEdits() override {
    const std::string p = std::to_string(udpPort_), t = std::to_string(tcpPort_);
    return {{"<udp profile_name=\"UDP 1\"",
             "<tcp profile_name=\"TCP 2\" receiveport=\"" + t + "\" sendport=\"" + t +
                 "\" profile_enable=\"1\"/><udp profile_name=\"UDP 1\" receiveport=\"" + p +
                 "\" sendport=\"" + p + "\" profile_enable=\"1\""}};
  }
  // Whether a UDP socket of ours can take the port on every address.
  bool PortFree() { return testports::Bindable(udpPort_, SOCK_DGRAM); }
  // The engine's log line that holds `text` ("" when none does).
  std::string LogLine(const std::string& text) {
    const std::string log = EngineLog();
    const std::size_t at = log.find(text);
    if (at == std::string::npos) return "";
    const std::size_t start = log.rfind('\n', at) + 1, end = log.find('\n', at);
    return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  int held_ = -1, heldTcp_ = -1;
  std::uint16_t udpPort_ = 0, tcpPort_ = 0;
};

// The held ports do not hold up the first TCP profile: a guest logs in over
// it while the others wait; the log names each waiting profile once, at
// warning level, with its protocol and port; once its port is free each
// profile takes it and that is logged too.
TEST_F(HeldPortsEngineTest, OtherProfilesListenAndEachHeldProfileOpensOnceItsPortIsFree) {
  const std::string udp = "Profile \"UDP 1\" (UDP, port " + std::to_string(udpPort_) + ")",
                    tcp = "Profile \"TCP 2\" (TCP, port " + std::to_string(tcpPort_) + ")";
  LoggedIn();
  EXPECT_TRUE(Logged(udp + " did not open")) << EngineLog();
  EXPECT_TRUE(Logged(tcp + " did not open: its port is taken or refused")) << EngineLog();
  EXPECT_NE(LogLine(tcp + " did not open").find("[warning]"), std::string::npos) << EngineLog();
  EXPECT_EQ(EngineLog().find(udp + " is open"), std::string::npos);
  EXPECT_EQ(EngineLog().find(tcp + " is open"), std::string::npos);
  close(held_);
  held_ = -1;
  close(heldTcp_);
  heldTcp_ = -1;
  EXPECT_TRUE(Logged(udp + " is open")) << EngineLog();
  EXPECT_FALSE(PortFree());
  EXPECT_TRUE(Logged(tcp + " is open")) << EngineLog();
  EXPECT_TRUE(CanConnect(tcpPort_));
  EXPECT_EQ(TimesLogged(tcp + " did not open"), 1u) << EngineLog();
}

// Callers from 127.0.0.2 that stop after the call answer, on an engine that
// would hold their connections for 10 minutes: the caller holds the
// listening session that answered it and nothing more.
class SetUpEngineTest : public RcEngineTest {
 protected:
  void SetUp() override {
    RcEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(Logged("Create RC Server Session")) << EngineLog();
  }
  std::string HostIni() override { return "[TCP]\nGuestSetupTimeoutSeconds=600\n"; }
};

// The caller closes its line: a guest calling right after gets in.
TEST_F(SetUpEngineTest, CallerClosingAfterTheCallAnswerLetsTheNextGuestIn) {
  rawcall::RawCaller stranger(port_, 1, 0x7F000002);
  ASSERT_FALSE(stranger.Call(HostName()).empty()) << EngineLog();
  stranger.Close();
  LoggedIn();
}

// The caller stays connected and silent: a guest calling meanwhile gets in.
TEST_F(SetUpEngineTest, SilentCallerAfterTheCallAnswerLetsAnotherGuestIn) {
  rawcall::RawCaller stranger(port_, 1, 0x7F000002);
  ASSERT_FALSE(stranger.Call(HostName()).empty()) << EngineLog();
  LoggedIn();
}

// Sixteen callers from four addresses that stay silent after the call
// answer, twice as many as the listens in set-up an engine without the
// account of callers gave a replacement: every caller within the bounds
// holds its own listen in set-up, none is ended for the next, and each gets
// its replacement, so the guest finds a listen at once.
TEST_F(SetUpEngineTest, SilentCallersWithinTheBoundsEachHoldTheirListenAndLetTheGuestIn) {
  std::vector<std::unique_ptr<rawcall::RawCaller>> strangers;
  for (std::uint8_t i = 1; i <= 16; ++i) {
    // Each calls once the listening session made for it is there (the
    // first, then one for each earlier caller).
    ASSERT_TRUE(
        Eventually([&] { return TimesLogged("Add session") >= i; }, std::chrono::seconds(30)))
        << int(i) << EngineLog();
    strangers.push_back(
        std::make_unique<rawcall::RawCaller>(port_, i, 0x7F000002 + (i - 1) % 4));
    ASSERT_FALSE(strangers.back()->Call(HostName()).empty()) << int(i) << EngineLog();
  }
  LoggedIn();
  EXPECT_TRUE(Logged("Login admitted (credentials accepted): peer 127.0.0.1")) << EngineLog();
  EXPECT_EQ(TimesLogged("Session set-up of the caller from"), 0u) << EngineLog();
  // One listen made for each caller taken.
  EXPECT_EQ(TimesLogged("Trying to create new listen"), 17u) << EngineLog();
}

// Sixteen callers from each of six addresses that finish their session
// set-up and then send nothing (no dispatch record): those beyond their
// address's bound are refused at their connection, those within hold their
// sessions, and every login of the real guest is admitted in time (within
// 10 s of its call), also after the strangers went.
TEST_F(SetUpEngineTest, SilentSessionsFromManyAddressesLeaveEveryLoginInTime) {
  std::vector<std::unique_ptr<rawcall::RawCaller>> strangers;
  int held = 0;
  for (int i = 0; i < 96; ++i) {
    strangers.push_back(std::make_unique<rawcall::RawCaller>(
        port_, static_cast<std::uint8_t>(i + 1), 0x7F000002 + i % 6));
    // A call made before the engine's next listening session is up is
    // called again, as a guest's transport does, until its connection is
    // refused or the call answered.
    std::vector<std::uint8_t> answer;
    for (int t = 0; t < 10 && answer.empty() && !strangers.back()->Closed(); ++t)
      answer = strangers.back()->Call(HostName(), std::chrono::seconds(2));
    if (answer.empty()) continue;
    ASSERT_TRUE(strangers.back()->Configure(answer)) << i;
    ++held;
  }
  EXPECT_EQ(held, 6 * 4) << EngineLog();
  std::chrono::steady_clock::duration took{};
  for (int round = 0; round < 5 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    LoggedIn(&took);
    EXPECT_LE(took, std::chrono::seconds(10));
  }
  strangers.clear();
  LoggedIn(&took);
  EXPECT_LE(took, std::chrono::seconds(10));
  EXPECT_EQ(TimesLogged("every level-2 port is in use"), 0u) << EngineLog();
}

// The engine with a file log of 1 MiB and 1 MiB of rotated files, so that
// strangers' sessions rotate it within half a minute.
class SmallLogEngineTest : public RcEngineTest {
 protected:
  std::vector<std::string> EngineArguments() override {
    return {"--logfile-rotation-size=1", "--logfile-max-size=1"};
  }
  // Every log file the engine keeps, rotated ones included (`logins`: the
  // log of logins among them).
  std::string KeptLogs(bool logins = true) {
    std::string text;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_ + "/log", error)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name.find(".log") == std::string::npos ||
          (!logins && name.rfind(platform::kLoginLogName, 0) == 0))
        continue;
      std::ifstream in(entry.path());
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
  }
  std::string LoginLog() {
    std::ifstream in(root_ + "/log/" + platform::kLoginLogName);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

// Sessions from seven other addresses, four at a time from each (within the
// bounds), set up and closed before their login write the file log round
// its rotation more than once: the login before them is still in the kept
// logs, the sessions wrote nothing into the log of logins, and a login
// after them is admitted and kept too.
TEST_F(SmallLogEngineTest, SessionsBeforeTheirLoginCannotRotateALoginAway) {
  const std::string admitted = "Login admitted (credentials accepted): peer 127.0.0.1";
  LoggedIn();
  ASSERT_TRUE(Logged(admitted)) << EngineLog();
  guest_.reset();
  const std::size_t loginLog = LoginLog().size();
  EXPECT_GT(loginLog, 0u);

  // Until the file log (with its rotated files) no longer holds the login.
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  int sessions = 0;
  bool rotatedAway = false;
  while (!rotatedAway && std::chrono::steady_clock::now() < end) {
    std::vector<std::unique_ptr<rawcall::RawCaller>> strangers;
    for (int i = 0; i < 28; ++i) {
      strangers.push_back(std::make_unique<rawcall::RawCaller>(
          port_, static_cast<std::uint8_t>(i + 1), 0x7F000003 + i / 4));
      const std::vector<std::uint8_t> answer = strangers.back()->Call(HostName());
      sessions += !answer.empty() && strangers.back()->Configure(answer);
    }
    strangers.clear();
    rotatedAway = KeptLogs(false).find(admitted) == std::string::npos;
  }
  ASSERT_TRUE(rotatedAway) << sessions << " sessions in 3 minutes left the file log unrotated";
  std::cout << sessions << " sessions before their login rotated the file log" << std::endl;

  EXPECT_NE(KeptLogs().find(admitted), std::string::npos);
  EXPECT_EQ(LoginLog().size(), loginLog) << LoginLog();
  LoggedIn();
  EXPECT_TRUE(Eventually([&] {
    const std::string logins = LoginLog();
    const std::size_t first = logins.find(admitted);
    return first != std::string::npos && logins.find(admitted, first + 1) != std::string::npos;
  })) << LoginLog();
}

// The console is the engine's own display. Another user's X socket beside
// it (anyone may make one in /tmp/.X11-unix) neither keeps the engine from
// starting nor ends it; the engine's display passing to another user ends it
// with the reason in its log.
class ConsoleEngineTest : public RcEngineTest {
 protected:
  static constexpr uid_t kOtherUser = 65534;
  void BeforeEngine() override {
    const std::string other = root_ + "/tmp/.X11-unix/X" + (number_ == "0" ? "1" : "0");
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(other.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, other.c_str(), other.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << other;
    close(fd);
    ASSERT_EQ(chown(other.c_str(), kOtherUser, kOtherUser), 0);
  }
};

TEST_F(ConsoleEngineTest, OnlyTheEngineDisplayDecidesTheConsole) {
  LoggedIn();
  EXPECT_FALSE(engine_->Ended()) << engine_->output();
  EXPECT_EQ(EngineLog().find("Console user"), std::string::npos) << EngineLog();

  // The display's own socket now belongs to another user: a login there.
  ASSERT_EQ(chown((root_ + "/tmp/.X11-unix/X" + number_).c_str(), kOtherUser, kOtherUser), 0);
  const int status = engine_->Wait(std::chrono::seconds(120));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string log = EngineLog();
  const std::size_t at = log.find("Console user changed to nobody on display :" + number_ +
                                  ": the engine ends (exit 1)");
  ASSERT_NE(at, std::string::npos) << log;
  const std::size_t lineStart = log.rfind('\n', at);
  EXPECT_NE(log.substr(lineStart, at - lineStart).find("[warning]"), std::string::npos) << log;
}

}  // namespace
