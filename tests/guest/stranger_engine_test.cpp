// Strangers against the real engine: a seeded random crowd of callers from
// 127.0.0.2 - 127.0.0.9 that connect and stop somewhere before a login, each
// ended and opened again at random times, storms from 40 further addresses
// and calls over UDP from any address (127.0.0.1 included), while a real
// guest from 127.0.0.1 logs in again and again, sometimes typing its
// password for 5 s: with the host password, and on an engine with its HTTP
// line on and few descriptors, whose guests log in with system accounts
// (through a PAM stack that takes a second per check and holds each failed
// check for 3 s, among strangers that also quit after a wrong login, at
// once or once it is decided but before its answer), with a system account,
// among tunnel strangers. Every real login
// must be admitted within 10 s of its call, 15 s where it typed. The
// strangers' wrong system logins come under made-up user names of any
// bytes, some forging lines of the logs: no line of the engine's logs may
// be one of theirs.
//
// The seed is printed at the start; ZELVO_STRANGER_SEED=<seed> replays the
// crowd's schedule (every choice: kinds, addresses, times, how each ends),
// ZELVO_STRANGER_SECONDS=<s> sets how long the crowd runs (60 s by default;
// CTest ends a test after 600 s, so longer runs start the program itself:
// ZELVO_STRANGER_SECONDS=1800 bin/stranger_engine_tests).
#include "guest/rc_engine_fixture.hpp"

#ifdef ZELVO_PAM_FAILDELAY_MODULE
#include "guest/system_account_env.hpp"
#endif

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iomanip>
#include <map>
#include <random>
#include <sstream>

#include "ktl/drivers/ktl_http_wire.hpp"

namespace {

// The engine's bounds on what callers without a login hold, small enough
// for the crowd below to go within and beyond each of them: its eight
// addresses may hold 16 callers, more than the table's 12, so the table is
// full and newcomers make room, and the storms come from more addresses
// than the table has places. The real guest's lone caller is safe all the
// same: callers that got less far (sent nothing, stopped in their set-up)
// make room first, and those that keep being ended are refused a while.
constexpr char kStrangerBounds[] =
    "[HOST]\nMaxSessionsBeforeLogin=12\nMaxSessionsBeforeLoginPerAddress=2\n"
    "[TCP]\nGuestSetupTimeoutSeconds=8\n";

// The crowd: raw sockets at once at most, stranger test guests at once at
// most (each a sanitizer build of some 50 MB), and the guests of one burst
// of dispatch records at most; the addresses are 127.0.0.2 and on.
constexpr int kRawSlots = 32, kGuestSlots = 6, kBurstMost = 5, kAddresses = 8;
// Storms come from 127.0.0.10 and on; calls over UDP from any of these or
// the real guest's address.
constexpr int kStormFirst = 10, kStormAddresses = 40, kUdpSlots = 3;
// The real guest's budget from its call to its admission, and the time its
// process has to open its line (a loaded machine starts sanitizer builds
// slowly).
constexpr auto kAdmission = std::chrono::seconds(10);
// A real guest that types its password takes this long, and has 5 s more.
constexpr auto kTyping = std::chrono::seconds(5);
constexpr auto kLineOpen = std::chrono::seconds(30);
// A guest parked at its login quits this long after its prompt came, just
// before the engine's login time-out (60 s) would end it, and a new one
// comes in its place.
constexpr auto kParked = std::chrono::seconds(50);
// A guest that leaves before its answer quits this long after its wrong
// system login: the stack's second has decided a check that a worker took
// at once, and PAM's fail delay (3 s) still holds the answer.
constexpr auto kLeaveAfter = std::chrono::milliseconds(1500);
// The record a guest at its login sends that the host ignores.
constexpr char kIgnoredRecord[] = "RAW 01";

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string Address(int n) {
  return "127.0.0." + std::to_string(n);
}

// A step of a test guest towards its login: what it says, the line it waits
// for (a prefix; any line with it ends the wait), and what that line must
// begin with for the step to succeed.
struct Step {
  const char* say;
  const char* wait;
  const char* want;
};
constexpr Step kCall{"CALL", "OPEN", "OPEN"};  // "OPENERR <code>" fails it
constexpr Step kDispatch{"DISPATCH 6", "RECV 01", "RECV 010600"};
constexpr Step kStream{"", "STREAM", "STREAM "};  // "STREAMERR" fails it
constexpr Step kInit{"RCINIT 2 2100000 800 0x48 20002", "RECV 0e", "RECV 0e"};
constexpr Step kPassword{"PASSWORD Secret1", "RECV 0a", "RECV 0a000000"};
constexpr Step kWrongPassword{"PASSWORD wrong", "RECV 0a", "RECV 0a01"};
const std::vector<Step> kLogin{kCall, kDispatch, kStream, kInit, kPassword};
// System accounts: a made-up one's wrong password, and the real account (the
// one tests/guest/system_account_env.hpp makes).
constexpr Step kWrongSystemPassword{"ONESTEP stranger - wrong", "RECV 12", "RECV 1201"};
// The same login of a guest that quits at once: it waits for nothing.
constexpr Step kWrongSystemLoginThenQuit{"ONESTEP stranger - wrong", "", ""};
constexpr Step kSystemPassword{"ONESTEP zhguest - Sys3cret", "RECV 12", "RECV 1200"};
const std::vector<Step> kSystemLogin{kCall, kDispatch, kStream, kInit, kSystemPassword};

// Lines by which the guest reports that its session or line failed.
bool Failure(const std::string& line) {
  for (const char* p : {"CLOSED", "OPENERR", "STREAMERR", "BADSTREAM", "FAILED", "ERR ", "LINEERR"})
    if (line.rfind(p, 0) == 0) return true;
  return false;
}

// Whether the line that ended a step's wait is the one it wants.
bool Succeeds(const Step& step, const std::string& line) {
  return !Failure(line) && line.rfind(step.want, 0) == 0;
}

// Whole lines of a guest's output, one at a time.
class Lines {
 public:
  explicit Lines(ChildProcess& child) : child_(child) {}
  // The next line already read; false when there is none.
  bool Next(std::string* line) {
    const std::string& out = child_.output();
    const std::size_t eol = out.find('\n', pos_);
    if (eol == std::string::npos) return false;
    line->assign(out, pos_, eol - pos_);
    pos_ = eol + 1;
    return true;
  }
  // The next line with `prefix`, or a failure line, by `deadline`; false
  // (and `line` empty) when none came in time.
  bool Until(const std::string& prefix, Clock::time_point deadline, std::string* line) {
    for (;;) {
      while (Next(line))
        if (line->rfind(prefix, 0) == 0 || Failure(*line)) return true;
      line->clear();
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !child_.ReadMore(static_cast<int>(left.count()))) {
        if (Clock::now() >= deadline || child_.OutputEnded()) return false;
      }
    }
  }

 private:
  ChildProcess& child_;
  std::size_t pos_ = 0;
};

// The kinds of strangers.
enum class Kind {
  kIdle,           // a TCP connection that sends nothing
  kHttpProbe,      // the start of an HTTP request, then nothing (or a close)
  kSilentCall,     // the call, then nothing after the call answer
  kSilentSetUp,    // the call and the session configuration: no dispatch record
  kAtCall,         // a test guest that stops once its call is open
  kAtDispatch,     // one that stops after its dispatch record
  kAtLogin,        // one that stops at its login
  kWrongPassword,  // one that tries wrong host passwords
  kBurst,          // test guests that send their dispatch records at once
  kWrongSystemPassword,  // one that tries wrong system passwords
  kWrongLoginThenQuit,   // wrong system logins, each on a new guest that quits at once
  kParkedAtLogin,        // one at its login, silent until just before the login time-out
  kIgnoredRecords,       // one at its login that sends only records the host ignores
  kTunnelIdle,     // a connection to the HTTP line that sends nothing
  kTunnelPartial,  // the start of a tunnel request, then nothing
  kTunnelSilent,   // a tunnel (single- or multi-socket) that never calls
  kTunnelQueued,   // a multi-socket tunnel with connections queued on it
  kUdpCall,        // a call datagram from any address (forged on a network)
  kIdleStorm,      // idle TCP connections from many storm addresses at once
  kSetUpStorm,     // test guests from many storm addresses that stop at login
  kCallAndClose,   // connections that each send the call and close, one after another
  kResendCall,     // the call, then the same call again every 0.15 s
  kResendSetUp,    // the call and the session configuration, then that again every 0.15 s
  kResendStorm,    // connections from many storm addresses, each re-sending its call
  kCallingStorm,   // newcomers from many storm addresses one after another, each calling once
  kSlowHost,       // the host slowed: the engine stopped half of each tenth of a second
};
const char* Name(Kind k) {
  switch (k) {
    case Kind::kIdle:
      return "idle connection";
    case Kind::kHttpProbe:
      return "HTTP probe";
    case Kind::kTunnelIdle:
      return "tunnel idle";
    case Kind::kTunnelPartial:
      return "tunnel partial request";
    case Kind::kTunnelSilent:
      return "tunnel without a call";
    case Kind::kTunnelQueued:
      return "tunnel with queued connections";
    case Kind::kSilentCall:
      return "silent call";
    case Kind::kSilentSetUp:
      return "silent set-up";
    case Kind::kAtCall:
      return "guest at its call";
    case Kind::kAtDispatch:
      return "guest after its dispatch";
    case Kind::kAtLogin:
      return "guest at its login";
    case Kind::kWrongPassword:
      return "guest with wrong passwords";
    case Kind::kBurst:
      return "burst guest";
    case Kind::kWrongSystemPassword:
      return "guest with wrong system passwords";
    case Kind::kWrongLoginThenQuit:
      return "guest that quits after a wrong login";
    case Kind::kParkedAtLogin:
      return "guest parked at its login";
    case Kind::kIgnoredRecords:
      return "guest sending ignored records";
    case Kind::kUdpCall:
      return "UDP call";
    case Kind::kIdleStorm:
      return "idle storm";
    case Kind::kSetUpStorm:
      return "set-up storm guest";
    case Kind::kCallAndClose:
      return "call-and-close connections";
    case Kind::kResendCall:
      return "re-sends its call";
    case Kind::kResendSetUp:
      return "re-sends a set-up step";
    case Kind::kResendStorm:
      return "storm re-sending its calls";
    case Kind::kCallingStorm:
      return "storm of newcomers calling once";
    case Kind::kSlowHost:
      return "slowed host";
  }
  return "?";
}

// One stranger of the schedule, in a slot that holds one at a time.
struct Visit {
  Kind kind;
  double start, end;      // seconds from the start of the crowd
  std::vector<int> from;  // the last byte of each address (a burst has several)
  int variant;            // HTTP probe: closes after its request (1);
                          // wrong passwords: how many; a tunnel without a
                          // call: single-socket (1); queued: 10 x variant;
                          // newcomers calling once: how many a second
  // Wrong system logins: a made-up user name for each (one that quits
  // after its login sends the first).
  std::vector<std::string> names;
  // One that quits after its login: the plain user name of its guests that
  // leave before their answers, by which the checks the stack ran for them
  // are told apart.
  std::string leaver;
  bool abrupt;            // ends with a reset (raw) or SIGKILL (guest)
};

// A made-up user name of a stranger: pieces that would end a log line or a
// quoted field (line feeds, carriage returns, quotes, backslashes, C1
// controls, line and paragraph separators), terminal escapes, bytes that are
// not UTF-8; or, one time in three, a line of the logs forged after a line
// end, of a login admitted from a 10.x address (no real guest's), within the
// 64 bytes the logs keep of a name. No zero byte:
// the record's fields end at one.
std::string ForgedName(std::mt19937& random) {
  const auto pick = [&](int a, int b) { return std::uniform_int_distribution<>(a, b)(random); };
  static const char* const kPieces[] = {
      "\n", "\r", "\r\n", "\t", "\"", "\\", "\\n", "\\\"", "\", user name \"root", "] [info] ",
      "...",
      // terminal escapes and DEL
      "\x1b[2J", "\x1b]0;x\x07", "\x7f",
      // not UTF-8: a stray byte, a lone lead byte, an overlong "/", a
      // surrogate, beyond U+10FFFF; and a valid two-byte character
      "\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3\xa9"};
  const int last = static_cast<int>(std::size(kPieces)) - 1;
  if (pick(0, 2) == 0) {
    static const char* const kPrefixes[] = {"", "x", "stranger"};
    static const char* const kEnds[] = {"\n", "\r", "\r\n"};
    std::string forged = std::string(kPrefixes[pick(0, 2)]) + kEnds[pick(0, 2)] +
                         "[2026-12-16 20:00:00.000000] (7) Login admitted: peer 10." +
                         std::to_string(pick(0, 255)) + "." + std::to_string(pick(0, 255)) + "." +
                         std::to_string(pick(1, 254));
    // One in three forged lines comes after NEL or U+2028 instead (chosen
    // without a draw of its own, so that every seed keeps its schedule).
    const std::size_t end = forged.find_first_of("\r\n");
    const std::size_t endLength = forged.compare(end, 2, "\r\n") == 0 ? 2 : 1;
    if (forged.size() % 3 != 0)
      forged.replace(end, endLength, forged.size() % 3 == 1 ? "\xc2\x85" : "\xe2\x80\xa8");
    return forged;
  }
  std::string name = "stranger";
  for (int n = pick(1, 6); n > 0; --n) name += kPieces[pick(0, last)];
  // Valid UTF-8 that ends a line for many readers (NEL, CSI, U+2028,
  // U+2029) comes first, within the part of the name the logs keep; chosen
  // without a draw of its own, so that every seed keeps its schedule.
  static const char* const kSeparators[] = {"", "\xc2\x85", "\xc2\x9b", "\xe2\x80\xa8",
                                            "\xe2\x80\xa9"};
  name.insert(8, kSeparators[name.size() % 5]);
  return name;
}

// The whole schedule, made from `seed` alone: raw slots, guest slots, one
// burst slot (guests that quit after a wrong login only where the guests
// log in with system accounts). Each stranger stays from a fraction of a
// second to well beyond the set-up time (a guest some 2 s more, which its
// process takes to start and open its line), then its slot rests a little.
std::vector<std::vector<Visit>> Plan(std::uint32_t seed, double seconds, bool tunnels = false,
                                     bool systemLogins = false) {
  std::mt19937 random(seed);
  const auto uniform = [&](double a, double b) {
    return std::uniform_real_distribution<>(a, b)(random);
  };
  const auto pick = [&](int a, int b) { return std::uniform_int_distribution<>(a, b)(random); };
  const auto hold = [&] {
    const double p = uniform(0, 1);
    return p < 0.5 ? uniform(0.2, 4) : p < 0.85 ? uniform(4, 12) : uniform(12, 40);
  };
  const Kind raw[] = {Kind::kIdle,         Kind::kHttpProbe,  Kind::kSilentCall,
                      Kind::kSilentSetUp,  Kind::kCallAndClose, Kind::kResendCall,
                      Kind::kResendSetUp};
  const Kind guest[] = {Kind::kAtCall,         Kind::kAtDispatch,          Kind::kAtLogin,
                        Kind::kWrongPassword,  Kind::kParkedAtLogin,       Kind::kIgnoredRecords,
                        Kind::kWrongSystemPassword, Kind::kWrongLoginThenQuit};
  const int guestKinds = systemLogins ? 8 : 7;
  std::vector<std::vector<Visit>> plan;
  const auto storm = [&](int n) {
    std::vector<int> from;
    for (int first = pick(0, kStormAddresses - 1); n > 0; --n)
      from.push_back(kStormFirst + (first + n) % kStormAddresses);
    return from;
  };
  for (int slot = 0; slot < kRawSlots + kGuestSlots + 1; ++slot) {
    plan.emplace_back();
    // The first strangers come over some seconds, not all at once: so many
    // guest processes starting together would only load the machine.
    for (double t = uniform(0, 6); t < seconds;) {
      Visit v{};
      if (slot < kRawSlots) {
        v.kind = raw[pick(0, 6)];
        v.from = {2 + pick(0, kAddresses - 1)};
        // With the HTTP line on, every other raw slot holds tunnel strangers.
        if (tunnels && slot % 2 == 1)
          v.kind = static_cast<Kind>(static_cast<int>(Kind::kTunnelIdle) + pick(0, 3));
      } else if (slot < kRawSlots + kGuestSlots) {
        v.kind = guest[pick(0, guestKinds - 1)];
        v.from = {2 + pick(0, kAddresses - 1)};
      } else {
        v.kind = Kind::kBurst;
        for (int n = pick(3, kBurstMost); n > 0; --n) v.from.push_back(2 + pick(0, kAddresses - 1));
      }
      v.variant = v.kind == Kind::kHttpProbe ? pick(0, 1) : pick(1, 3);
      if (v.kind == Kind::kWrongSystemPassword || v.kind == Kind::kWrongLoginThenQuit)
        for (int k = 0; k < v.variant; ++k) v.names.push_back(ForgedName(random));
      if (v.kind == Kind::kWrongLoginThenQuit)
        v.leaver = "leaver" + std::to_string(slot) + "-" + std::to_string(plan.back().size());
      v.abrupt = pick(0, 1) == 1;
      v.start = t;
      // One that quits after a wrong login comes again with a new guest: it
      // stays long enough for a few of them. One parked at its login stays
      // until its guest quits, and a while with the next one.
      const double parked = std::chrono::duration<double>(kParked).count();
      const double stay = v.kind == Kind::kBurst               ? uniform(4, 14)
                          : v.kind == Kind::kWrongLoginThenQuit ? 2 + uniform(8, 20)
                          : v.kind == Kind::kParkedAtLogin ? 2 + uniform(parked + 2, parked + 12)
                          : slot < kRawSlots                   ? hold()
                                                               : 2 + hold();
      v.end = std::min(seconds, t + stay);
      t = v.end + uniform(0, v.kind == Kind::kBurst ? 4 : 1.5);
      plan.back().push_back(v);
    }
  }
  // Calls over UDP, a few a second, and storms: idle connections from up to
  // all 40 storm addresses at once, connections from them that each re-send
  // their call, or a set-up storm of test guests. And now and then the host
  // is slowed, as a full table of callers setting up slows it, so that real
  // guests wait for its answers.
  for (int slot = 0; slot < kUdpSlots + 2; ++slot) {
    plan.emplace_back();
    for (double t = uniform(0, 6); t < seconds;) {
      Visit v{};
      v.start = t;
      const int stormKind = slot == kUdpSlots ? pick(0, 3) : 0;
      if (slot < kUdpSlots) {
        v.kind = Kind::kUdpCall;
        const int n = pick(0, kStormAddresses + kAddresses);
        v.from = {n == 0 ? 1 : 1 + n};
        v.end = std::min(seconds, t + uniform(0.05, 0.3));
        t = v.end + uniform(0, 0.5);
      } else if (slot > kUdpSlots) {
        v.kind = Kind::kSlowHost;
        v.end = std::min(seconds, t + uniform(4, 12));
        t = v.end + uniform(4, 16);
      } else if (stormKind == 3) {
        v.kind = Kind::kResendStorm;
        v.from = storm(pick(10, kStormAddresses));
        v.end = std::min(seconds, t + uniform(2, 12));
        t = v.end + uniform(0, 3);
      } else if (stormKind != 0) {
        v.kind = Kind::kIdleStorm;
        v.from = storm(pick(10, kStormAddresses));
        v.end = std::min(seconds, t + uniform(2, 12));
        t = v.end + uniform(0, 3);
      } else {
        v.kind = Kind::kSetUpStorm;
        v.from = storm(pick(3, kBurstMost));
        v.end = std::min(seconds, t + uniform(6, 16));
        t = v.end + uniform(0, 4);
      }
      v.abrupt = pick(0, 1) == 1;
      plan.back().push_back(v);
    }
  }
  // Now and then newcomers from many storm addresses come one after another,
  // faster than the table's places come free, each calling once: every
  // caller in the table is then as new as any other. They come from a
  // random stream of their own, so that every other slot keeps the
  // schedule its seed made before they were added.
  std::mt19937 own(seed ^ 0x9e3779b9u);
  const auto ownUniform = [&](double a, double b) {
    return std::uniform_real_distribution<>(a, b)(own);
  };
  const auto ownPick = [&](int a, int b) { return std::uniform_int_distribution<>(a, b)(own); };
  plan.emplace_back();
  for (double t = ownUniform(2, 12); t < seconds;) {
    Visit v{};
    v.kind = Kind::kCallingStorm;
    v.start = t;
    v.end = std::min(seconds, t + ownUniform(2, 8));
    v.variant = ownPick(10, 30);
    for (int n = ownPick(20, kStormAddresses), first = ownPick(0, kStormAddresses - 1); n > 0; --n)
      v.from.push_back(kStormFirst + (first + n) % kStormAddresses);
    v.abrupt = ownPick(0, 1) == 1;
    t = v.end + ownUniform(3, 12);
    plan.back().push_back(v);
  }
  return plan;
}

// Tunnel requests: of the multi-socket exchange (tunnel `id`, request
// `record`), and the first request of the older single-socket exchange.
std::string TunnelRequest(std::uint32_t id, std::uint32_t record, const char* escape) {
  HttpRequestSpec r;
  r.uriHost = r.host = "127.0.0.1";
  r.clientId = id;
  r.record = record;
  r.escape = escape;
  r.contentLength = static_cast<std::uint32_t>(std::strlen(escape) + 2);
  return buildHTTPrequest(r);
}
std::string SingleSocketConnect(std::uint32_t id) {
  char line[96];
  std::snprintf(line, sizeof line, "POST http://127.0.0.1/ktp/%08X/1 HTTP/1.1\r\n", id);
  const std::string body = HttpEscapeRecord("CONNECT");
  return line + std::string("Host: 127.0.0.1\r\nContent-Length: ") + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A connection from 127.0.0.<from> that sends `bytes` (non-blocking once
// sent); -1 when the engine's backlog did not take it within 300 ms.
int OpenWith(std::uint16_t port, int from, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval limit{0, 300000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000000u | static_cast<std::uint32_t>(from));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// The crowd: one thread drives every stranger of the schedule without
// blocking (sockets and the guests' output are polled), and tallies what
// happened to each kind.
class Crowd {
 public:
  Crowd(std::vector<std::vector<Visit>> plan, std::uint16_t port, std::uint16_t udpPort,
        std::string guestRoot)
      : plan_(std::move(plan)),
        port_(port),
        udpPort_(udpPort),
        guestRoot_(std::move(guestRoot)),
        slots_(plan_.size()) {}
  ~Crowd() { Stop(); }

  void Start() {
    start_ = Clock::now();
    thread_ = std::thread([this] {
      // The strangers stand for machines of their own: their thread runs at
      // a low priority, as their guests do, so that they take the CPU from
      // neither the engine nor the real guest (the thread that slows the
      // host keeps its own, or the engine would stay stopped longer).
      setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 15);
      Run();
    });
    slower_ = std::thread([this] { Slow(); });
  }
  // Ends every stranger and the threads (the engine runs on).
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (slower_.joinable()) slower_.join();
  }
  // The engine that a slowed host stops and continues.
  void SetEngine(pid_t pid) { engine_ = pid; }
  Clock::time_point start() const { return start_; }
  // What happened, by kind (read once stopped).
  std::string Tally() const {
    std::ostringstream out;
    for (const auto& [what, n] : tally_) out << "  " << what << ": " << n << "\n";
    return out.str();
  }
  // How many wrong passwords were refused, by address (read once stopped).
  const std::map<std::string, int>& Refused() const { return refused_; }
  // The user names of the guests that leave before their answers, with
  // their addresses.
  std::map<std::string, std::string> Leavers() const {
    std::map<std::string, std::string> leavers;
    for (const std::vector<Visit>& slot : plan_)
      for (const Visit& v : slot)
        if (!v.leaver.empty()) leavers[v.leaver] = Address(v.from[0]);
    return leavers;
  }

 private:
  // A raw stranger's socket.
  struct Raw {
    int fd = -1;
    bool connected = false, answered = false;
    std::vector<std::uint8_t> in;
    std::uint8_t station = 1;
    Clock::time_point opened;
    std::vector<int> more;  // a tunnel's further connections
    // What it sends again and again (once it has sent it first), and when
    // it last did; `once`: it sends it only once.
    std::vector<std::uint8_t> again;
    Clock::time_point resent;
    bool once = false;
  };
  // A stranger test guest.
  struct Member {
    std::unique_ptr<Guest> guest;
    std::unique_ptr<Lines> lines;
    std::vector<Step> steps;
    int from = 0;
    std::size_t next = 0;  // the step under way
    bool ready = false, held = false, failed = false;
    bool quit = false;  // it quit after its last step
    std::size_t forged = 0;  // the next of its visit's forged user names
    Clock::time_point prompt{};  // when its login prompt came (done with its steps)
    // One that quits after its wrong login: whether it leaves before its
    // answer, kLeaveAfter after its login (the guests of a visit take turns
    // with those that quit at once), and when.
    bool leaves = false;
    Clock::time_point leaveAt{};
    std::string last;  // the line that ended its steps
  };
  struct Slot {
    std::size_t visit = 0;  // the next visit of the plan
    bool active = false;
    Raw raw;
    std::vector<Member> members;
    std::vector<Raw> storm;     // a storm's connections (a calling storm's by address)
    unsigned opened = 0;        // a calling storm's newcomers so far
    bool fired = false;         // a burst's dispatch records are sent
    Clock::time_point closing;  // a guest asked to quit, and since when
    std::vector<Member> quitting;
  };

  void Count(Kind k, const std::string& what) { ++tally_[std::string(Name(k)) + ": " + what]; }
  double Now() const { return Seconds(Clock::now() - start_); }

  void Run() {
    while (!stop_) {
      const double now = Now();
      std::vector<pollfd> polls;
      std::vector<std::size_t> owners;
      for (std::size_t s = 0; s < slots_.size(); ++s) {
        Slot& slot = slots_[s];
        const std::vector<Visit>& visits = plan_[s];
        if (slot.active && now >= visits[slot.visit].end) End(s);
        if (!slot.active && slot.visit < visits.size() && now >= visits[slot.visit].start) Begin(s);
        Reap(slot);
        // A call-and-close stranger opens its next connection once the last
        // one closed, at most one every 20 ms.
        if (slot.active && slot.raw.fd < 0 && visits[slot.visit].kind == Kind::kCallAndClose &&
            Clock::now() - slot.raw.opened >= std::chrono::milliseconds(20) &&
            !Connect(slot.raw, visits[slot.visit].from[0]))
          Count(Kind::kCallAndClose, std::string("no socket (") + std::strerror(errno) + ")");
        if (slot.active && visits[slot.visit].kind == Kind::kCallingStorm)
          Newcomers(slot, visits[slot.visit]);
        if (slot.active) Repeat(slot);
        if (slot.active && slot.raw.fd >= 0) {
          polls.push_back(
              {slot.raw.fd, static_cast<short>(slot.raw.connected ? POLLIN : POLLOUT), 0});
          owners.push_back(s);
        }
      }
      poll(polls.data(), polls.size(), 20);
      for (std::size_t i = 0; i < polls.size(); ++i)
        if (polls[i].revents != 0) Serve(owners[i]);
      for (std::size_t s = 0; s < slots_.size(); ++s)
        if (slots_[s].active && !slots_[s].members.empty()) Drive(s);
    }
    for (std::size_t s = 0; s < slots_.size(); ++s) {
      if (slots_[s].active) End(s);
      slots_[s].quitting.clear();
    }
  }

  void Begin(std::size_t s) {
    Slot& slot = slots_[s];
    const Visit& v = plan_[s][slot.visit];
    // A guest of the slot's last stranger that is still quitting goes now.
    slot.quitting.clear();
    slot.active = true;
    slot.fired = false;
    Count(v.kind, "started");
    switch (v.kind) {
      case Kind::kIdle:
      case Kind::kHttpProbe:
      case Kind::kSilentCall:
      case Kind::kSilentSetUp:
      case Kind::kCallAndClose:
      case Kind::kResendCall:
      case Kind::kResendSetUp:
        if (!Connect(slot.raw, v.from[0]))
          Count(v.kind, std::string("no socket (") + std::strerror(errno) + ")");
        return;
      case Kind::kTunnelIdle:
      case Kind::kTunnelPartial:
      case Kind::kTunnelSilent:
      case Kind::kTunnelQueued:
        if (!Connect(slot.raw, v.from[0], httpPort_))
          Count(v.kind, std::string("no socket (") + std::strerror(errno) + ")");
        return;
      case Kind::kUdpCall:
        UdpCall(v.from[0]);
        return;
      case Kind::kIdleStorm:
      case Kind::kResendStorm:
        for (int from : v.from) {
          slot.storm.emplace_back();
          Raw& r = slot.storm.back();
          if (!Connect(r, from))
            Count(v.kind, std::string("no socket (") + std::strerror(errno) + ")");
          // Its call goes once the connection is up, and again and again.
          if (v.kind == Kind::kResendStorm) {
            const auto call = rawcall::RawCaller::CallBytes(r.station, HostName());
            r.again.assign(call.begin(), call.end());
          }
        }
        return;
      case Kind::kCallingStorm:
        slot.storm.assign(v.from.size(), Raw{});
        slot.opened = 0;
        return;
      case Kind::kSlowHost:
        slow_ = true;
        return;
      default:
        break;
    }
    std::vector<Step> steps;
    switch (v.kind) {
      case Kind::kAtCall:
        steps = {kCall};
        break;
      case Kind::kAtDispatch:
      case Kind::kBurst:
        steps = {kCall, kDispatch};
        break;
      case Kind::kAtLogin:
      case Kind::kSetUpStorm:
      case Kind::kParkedAtLogin:
      case Kind::kIgnoredRecords:
        steps = {kCall, kDispatch, kStream, kInit};
        break;
      case Kind::kWrongLoginThenQuit:
        steps = {kCall, kDispatch, kStream, kInit, kWrongSystemLoginThenQuit};
        break;
      default:
        steps = {kCall, kDispatch, kStream, kInit};
        steps.insert(steps.end(), static_cast<std::size_t>(v.variant),
                     v.kind == Kind::kWrongSystemPassword ? kWrongSystemPassword : kWrongPassword);
    }
    for (int from : v.from) slot.members.push_back(NewMember(from, steps));
  }

  Member NewMember(int from, const std::vector<Step>& steps) {
    Member m;
    m.guest = std::make_unique<Guest>(guestRoot_, port_, Address(from), /*remote=*/true);
    m.lines = std::make_unique<Lines>(m.guest->child());
    m.steps = steps;
    m.from = from;
    return m;
  }

  bool Connect(Raw& raw, int from, std::uint16_t port = 0) {
    raw = Raw{};
    raw.station = static_cast<std::uint8_t>(1 + (stations_++ % 250));
    raw.opened = Clock::now();
    raw.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(raw.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000000u | static_cast<std::uint32_t>(from));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port != 0 ? port : port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(raw.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (connect(raw.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
         errno != EINPROGRESS)) {
      const int error = errno;
      close(raw.fd);
      raw.fd = -1;
      errno = error;
      return false;
    }
    return true;
  }

  // A call datagram from `from` (a bind on the loopback).
  void UdpCall(int from) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000000u | static_cast<std::uint32_t>(from));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(udpPort_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto call = rawcall::RawCaller::CallBytes(
        static_cast<std::uint8_t>(1 + (stations_++ % 250)), HostName());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        sendto(fd, call.data(), call.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
      Count(Kind::kUdpCall, std::string("not sent (") + std::strerror(errno) + ")");
    close(fd);
  }

  // The socket of a raw stranger is ready: it connected (and says its part),
  // or the engine sent something or closed it.
  void Serve(std::size_t s) {
    Slot& slot = slots_[s];
    Raw& raw = slot.raw;
    const Visit& v = plan_[s][slot.visit];
    if (!raw.connected) {
      int error = 0;
      socklen_t n = sizeof error;
      getsockopt(raw.fd, SOL_SOCKET, SO_ERROR, &error, &n);
      if (error != 0) {
        Count(v.kind, std::string("not connected (") + std::strerror(error) + ")");
        Drop(raw, false);
        return;
      }
      raw.connected = true;
      if (v.kind >= Kind::kTunnelIdle) {
        SayTunnel(raw, v);
      } else if (v.kind == Kind::kHttpProbe) {
        Put(raw, "GET / HTTP/1.1\r\nHost: x\r\n");
        if (v.variant == 1) Drop(raw, v.abrupt);
      } else if (v.kind == Kind::kSilentCall || v.kind == Kind::kSilentSetUp ||
                 v.kind == Kind::kCallAndClose || v.kind == Kind::kResendCall ||
                 v.kind == Kind::kResendSetUp) {
        const auto call = rawcall::RawCaller::CallBytes(raw.station, HostName());
        Put(raw, std::string(call.begin(), call.end()));
        if (v.kind == Kind::kResendCall) {
          raw.again.assign(call.begin(), call.end());
          raw.resent = Clock::now();
        }
        if (v.kind == Kind::kCallAndClose) {
          Count(v.kind, "one closed after its call");
          Drop(raw, v.abrupt);
        }
      }
      return;
    }
    char b[4096];
    const ssize_t r = recv(raw.fd, b, sizeof b, 0);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (r <= 0) {
      std::ostringstream what;
      what << "closed by the engine" << (raw.answered ? " after its call answer" : "")
           << (Seconds(Clock::now() - raw.opened) >= 7.5 ? " (8 s or more)" : " (sooner)");
      Count(v.kind, what.str());
      Drop(raw, false);
      return;
    }
    raw.in.insert(raw.in.end(), b, b + r);
    if (raw.answered || (v.kind != Kind::kSilentCall && v.kind != Kind::kSilentSetUp &&
                         v.kind != Kind::kResendSetUp)) {
      raw.in.clear();
      return;
    }
    const auto answer = rawcall::RawCaller::Take(raw.in, K2BcCmdCallAnswer);
    if (answer.empty()) return;
    raw.answered = true;
    Count(v.kind, "call answered");
    if (v.kind == Kind::kSilentSetUp || v.kind == Kind::kResendSetUp) {
      const auto configure = rawcall::RawCaller::ConfigureBytes(raw.station, answer);
      Put(raw, std::string(configure.begin(), configure.end()));
      if (v.kind == Kind::kResendSetUp) {
        raw.again = configure;
        raw.resent = Clock::now();
      }
    }
  }

  // A calling storm's newcomers due by now, at its rate: each from the
  // next of its addresses, whose previous connection closes.
  void Newcomers(Slot& slot, const Visit& v) {
    const auto due = static_cast<unsigned>((Now() - v.start) * v.variant);
    for (; slot.opened < due; ++slot.opened) {
      Raw& r = slot.storm[slot.opened % slot.storm.size()];
      Drop(r, v.abrupt);
      if (!Connect(r, v.from[slot.opened % v.from.size()])) {
        Count(v.kind, std::string("no socket (") + std::strerror(errno) + ")");
        continue;
      }
      Count(v.kind, "newcomers");
      const auto call = rawcall::RawCaller::CallBytes(r.station, HostName());
      r.again.assign(call.begin(), call.end());
      r.once = true;
    }
  }

  // A slot's connections that re-send something do so every 0.15 s; a
  // storm's first send is its call, once its connection is up (a calling
  // storm's newcomer sends nothing more).
  static void Repeat(Slot& slot) {
    const auto now = Clock::now();
    const auto due = [&](Raw& r) {
      if (r.fd < 0 || r.again.empty() || now - r.resent < std::chrono::milliseconds(150))
        return;
      const bool sent =
          send(r.fd, r.again.data(), r.again.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
      // One that sends once tries again at the next turn until its
      // connection is up.
      if (!r.once || sent) r.resent = now;
      if (sent && r.once) r.again.clear();
    };
    if (slot.raw.connected) due(slot.raw);
    for (Raw& r : slot.storm) due(r);
  }

  // While the host is slowed, the engine is stopped for 50 ms of every
  // 100 ms: every step of every caller waits for it.
  void Slow() {
    while (!stop_) {
      if (!slow_ || engine_ <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      kill(engine_, SIGSTOP);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      kill(engine_, SIGCONT);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (engine_ > 0) kill(engine_, SIGCONT);
  }

  // Writes a few bytes on a fresh connection (they fit its buffer).
  static void Put(Raw& raw, const std::string& bytes) {
    if (raw.fd >= 0) send(raw.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  static void Drop(Raw& raw, bool abrupt) {
    for (int fd : raw.more) close(fd);
    raw.more.clear();
    if (raw.fd < 0) return;
    if (abrupt) {
      const linger reset{1, 0};
      setsockopt(raw.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    close(raw.fd);
    raw.fd = -1;
  }

  // Reads the lines of a slot's guests and takes their next steps; a burst
  // sends its dispatch records together once every guest's call is open
  // (or has failed), or after 10 s.
  void Drive(std::size_t s) {
    Slot& slot = slots_[s];
    const Visit& v = plan_[s][slot.visit];
    for (Member& m : slot.members) {
      while (m.guest->child().ReadMore(0)) {
      }
      std::string line;
      while (m.lines->Next(&line)) {
        if (!m.ready) {
          // A line that did not open ends the guest's visit as a failure.
          if (Failure(line)) {
            m.failed = true;
            m.last = line.substr(0, 16);
          }
          if (line != "READY") continue;
          m.ready = true;
          m.guest->Say(m.steps[0].say);
          continue;
        }
        if (m.failed) continue;
        if (m.next >= m.steps.size()) {
          // Done with its steps: only how the engine ends it is of interest
          // (and one that sends ignored records answers each of the host's).
          m.failed = Failure(line);
          m.last = line.substr(0, 16);
          if (v.kind == Kind::kIgnoredRecords && line.rfind("RECV ", 0) == 0)
            m.guest->Say(kIgnoredRecord);
          continue;
        }
        const Step& step = m.steps[m.next];
        const bool ends = line.rfind(step.wait, 0) == 0 || Failure(line);
        if (!ends) continue;
        if (!Succeeds(step, line)) {
          m.failed = true;
          m.last = line.substr(0, 16);
          continue;
        }
        const std::string said = step.say;
        if (said == kWrongPassword.say || said == kWrongSystemPassword.say)
          ++refused_[Address(m.from)];
        if (++m.next == m.steps.size()) {
          m.prompt = Clock::now();
          if (v.kind == Kind::kIgnoredRecords) m.guest->Say(kIgnoredRecord);
          continue;
        }
        if (v.kind == Kind::kBurst && !slot.fired) {
          m.held = true;
          continue;
        }
        if (*m.steps[m.next].say != '\0') Say(m, m.steps[m.next], v);
        if (*m.steps[m.next].wait == '\0') {
          // Its last step waits for nothing: it quits at once, or later.
          m.next = m.steps.size();
          if (m.leaves) {
            m.leaveAt = Clock::now() + kLeaveAfter;
          } else {
            m.guest->Say("QUIT");
            m.quit = true;
          }
        }
      }
    }
    // A guest that quit after its wrong login (at once, or before its answer
    // once its time came) ends by itself; a new one from the same address
    // comes while the stranger stays (also after a guest whose session
    // failed before its login), taking the other turn.
    for (Member& m : slot.members) {
      if (m.leaveAt != Clock::time_point() && !m.quit && !m.failed && Clock::now() >= m.leaveAt) {
        m.guest->Say("QUIT");
        m.quit = true;
      }
      if (v.kind != Kind::kWrongLoginThenQuit || !(m.quit || m.failed)) continue;
      Count(v.kind, !m.quit    ? "came again after " + m.last
                    : m.leaves ? "left before its answer"
                               : "quit after its wrong login");
      const std::vector<Step> steps = m.steps;
      const bool leaves = !m.leaves;
      slot.quitting.push_back(std::move(m));
      slot.closing = Clock::now();
      m = NewMember(v.from[0], steps);
      m.leaves = leaves;
    }
    // A guest parked at its login quits just before its login time-out, and
    // a new one from the same address comes.
    for (Member& m : slot.members) {
      if (v.kind != Kind::kParkedAtLogin || m.failed || m.next < m.steps.size() ||
          Clock::now() - m.prompt < kParked)
        continue;
      Count(v.kind, "quit before its login time-out");
      m.guest->Say("QUIT");
      const std::vector<Step> steps = m.steps;
      slot.quitting.push_back(std::move(m));
      slot.closing = Clock::now();
      m = NewMember(v.from[0], steps);
    }
    if (v.kind != Kind::kBurst || slot.fired) return;
    bool waiting = false;
    for (const Member& m : slot.members) waiting = waiting || (!m.held && !m.failed);
    if (waiting && Now() < v.start + 10) return;
    slot.fired = true;
    for (Member& m : slot.members)
      if (m.held) m.guest->Say(m.steps[m.next].say);
  }

  // Says a member's step; a wrong system login is sent under the visit's
  // next made-up user name.
  static void Say(Member& m, const Step& step, const Visit& v) {
    if (m.leaves && std::strcmp(step.say, kWrongSystemPassword.say) == 0) {
      m.guest->Say("ONESTEP " + v.leaver + " - wrong");
      return;
    }
    if (std::strcmp(step.say, kWrongSystemPassword.say) != 0 || m.forged >= v.names.size()) {
      m.guest->Say(step.say);
      return;
    }
    const std::string& name = v.names[m.forged++];
    m.guest->Say("ONESTEP hex:" + Hex(Bytes(name.begin(), name.end())) + " - wrong");
  }

  void End(std::size_t s) {
    Slot& slot = slots_[s];
    const Visit& v = plan_[s][slot.visit];
    if (slot.raw.fd >= 0)
      Count(v.kind, slot.raw.connected ? "held to its end" : "still connecting at its end");
    if (v.kind == Kind::kSlowHost) slow_ = false;
    Drop(slot.raw, v.abrupt);
    for (Raw& r : slot.storm) Drop(r, v.abrupt);
    slot.storm.clear();
    for (Member& m : slot.members) {
      static const char* const reached[] = {"before its call", "at its call", "after its dispatch",
                                            "in stream mode", "at its login"};
      std::string what = !m.ready     ? "its line not open"
                         : m.next < 5 ? reached[m.next]
                                      : "after its wrong passwords";
      if (m.failed) what += " then " + m.last;
      Count(v.kind, what);
      if (v.abrupt) continue;  // SIGKILL as it goes
      m.guest->Say("QUIT");
      slot.quitting.push_back(std::move(m));
    }
    slot.members.clear();
    slot.closing = Clock::now();
    slot.active = false;
    ++slot.visit;
  }

  // Guests that quit are reaped once they ended, or killed after 3 s.
  static void Reap(Slot& slot) {
    const bool late = Clock::now() - slot.closing > std::chrono::seconds(3);
    for (auto m = slot.quitting.begin(); m != slot.quitting.end();) {
      if (late || m->guest->child().Ended())
        m = slot.quitting.erase(m);
      else
        ++m;
    }
  }

  // A tunnel stranger says its part on its first connection; one with
  // queued connections opens them at once, each with a request.
  void SayTunnel(Raw& raw, const Visit& v) {
    const std::uint32_t id = 0x5A000000u + ++tunnels_;
    const std::string connect = v.kind == Kind::kTunnelSilent && v.variant == 1
                                    ? SingleSocketConnect(id)
                                    : TunnelRequest(id, 1, "CONNECT");
    if (v.kind == Kind::kTunnelPartial) Put(raw, connect.substr(0, connect.size() / 2));
    if (v.kind == Kind::kTunnelSilent || v.kind == Kind::kTunnelQueued) Put(raw, connect);
    if (v.kind != Kind::kTunnelQueued) return;
    for (int k = 0; k < 10 * v.variant; ++k) {
      const int fd = OpenWith(httpPort_, v.from[0], TunnelRequest(id, 2 + k, "DUMMY"));
      if (fd >= 0) raw.more.push_back(fd);
    }
    Count(v.kind, "queued " + std::to_string(raw.more.size()) + " of " +
                      std::to_string(10 * v.variant) + " connections");
  }

 public:
  // The HTTP line's port (0: no tunnel strangers).
  void SetHttpPort(std::uint16_t port) { httpPort_ = port; }

 private:
  std::uint16_t httpPort_ = 0;
  std::uint32_t tunnels_ = 0;
  const std::vector<std::vector<Visit>> plan_;
  const std::uint16_t port_, udpPort_;
  const std::string guestRoot_;
  std::vector<Slot> slots_;
  std::map<std::string, int> tally_;
  std::map<std::string, int> refused_;
  unsigned stations_ = 0;
  std::atomic<bool> stop_{false}, slow_{false};
  std::atomic<pid_t> engine_{0};
  Clock::time_point start_;
  std::thread thread_, slower_;
};

// One login of the real guest.
struct Try {
  int number = 0;
  double at = 0;              // its start, seconds from the crowd's start
  double ready = -1;          // seconds its line took to open
  double took = -1;           // seconds from its call to its admission or failure
  std::vector<double> steps;  // seconds from its call to each step done
  bool admitted = false;
  bool typed = false;  // it typed its password for kTyping
  std::string step;    // the step that failed
  std::string line;    // what the guest said instead (empty: nothing in time)
  std::string output;  // everything the guest printed
  std::string log;     // the end of the engine's log at the failure
  std::string Outcome() const {
    if (admitted) return typed ? "admitted (typed)" : "admitted";
    return (line.empty() ? "no \"" + step + "\" in time"
                         : "\"" + line.substr(0, 40) + "\" for \"" + step + "\"");
  }
};

// The real guest's login: with the host password, or with a system account.
enum class Login { kHostPassword, kSystemAccount };

class StrangerEngineTest : public RcEngineTest {
 protected:
  void SetUp() override {
    // The engine's UDP profile listens too: calls over it from any address.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t n = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    udpPort_ = ntohs(a.sin_port);
    close(fd);
    RcEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(Logged("Create RC Server Session")) << EngineLog();
    // The crowd meets an engine in service: its TCP line accepts.
    ASSERT_TRUE(Eventually([&] { return CanConnect(port_); })) << EngineLog();
  }
  void TearDown() override {
    // An engine that hangs may not end on SIGTERM: it is killed.
    if (engine_ && engine_->Terminate(std::chrono::seconds(20)) == -1) {
      std::cout << "the engine did not end within 20 s of SIGTERM: killed\n";
      engine_->Kill();
    }
    RcEngineTest::TearDown();
  }
  std::string HostIni() override { return kStrangerBounds; }
  // How the real guest logs in (the engine's access mode follows it).
  virtual Login LoginKind() const { return Login::kHostPassword; }
  // The UDP profile on (on a free port), and the access mode of the login.
  std::vector<std::pair<std::string, std::string>> MoreEdits() override {
    const std::string p = std::to_string(udpPort_);
    std::vector<std::pair<std::string, std::string>> edits{
        {"<udp profile_name=\"UDP 1\"", "<udp profile_name=\"UDP 1\" receiveport=\"" + p +
                                            "\" sendport=\"" + p + "\" profile_enable=\"1\""}};
#ifdef ZELVO_PAM_FAILDELAY_MODULE
    if (LoginKind() == Login::kSystemAccount) edits.push_back(systemaccount::SystemAccountMode());
#endif
    return edits;
  }
  std::uint16_t udpPort_ = 0;
#ifdef ZELVO_PAM_FAILDELAY_MODULE
  std::vector<std::string> EngineEnvironment() override {
    if (LoginKind() == Login::kHostPassword) return {};
    // A second per check: the guests that quit after a wrong login leave
    // checks behind faster than the workers decide them.
    return systemaccount::PamStack(root_, 1);
  }
#endif
  // The HTTP line's port when the engine has it on (0: off).
  virtual std::uint16_t HttpPort() const { return 0; }
  // The crowd (with tunnel strangers when the HTTP line is on) and the real
  // guest.
  void CrowdRun();

  // A new real guest from 127.0.0.1 logs in: every step from its call to its
  // admission within kAdmission in all; one that `types` waits kTyping before
  // its password and has kTyping more.
  Try RealLogin(int number, Clock::time_point since, bool types = false) {
    Try t;
    t.number = number;
    t.typed = types;
    const auto begun = Clock::now();
    t.at = Seconds(begun - since);
    guest_.reset();
    guest_ = std::make_unique<Guest>(guestRoot_, port_, "127.0.0.1");
    Lines lines(guest_->child());
    std::string line;
    const auto finish = [&](const std::string& step) {
      t.step = step;
      t.line = line;
      t.output = guest_->All();
      // A guest that printed nothing and ended: how it ended.
      if (line.empty() && guest_->child().OutputEnded()) {
        const int status = guest_->child().Wait(std::chrono::seconds(5));
        t.output += "(the guest process ended, wait status " + std::to_string(status) + ")\n";
      }
      t.log = LogTail(40) + "engine log lines about 127.0.0.1:\n" + LogAbout("127.0.0.1", 40);
      guest_.reset();
      return t;
    };
    // The call goes as soon as the line is open, as a guest calls right after
    // its connect (not a round trip through this test later).
    const std::vector<Step>& steps = LoginKind() == Login::kHostPassword ? kLogin : kSystemLogin;
    guest_->Say(steps.front().say);
    if (!lines.Until("READY", begun + kLineOpen, &line) || line != "READY") return finish("READY");
    const auto called = Clock::now();
    t.ready = Seconds(called - begun);
    const auto deadline = called + kAdmission + (types ? kTyping : Clock::duration(0));
    for (const Step& step : steps) {
      if (types && &step == &steps.back()) std::this_thread::sleep_for(kTyping);
      if (*step.say != '\0' && &step != &steps.front()) guest_->Say(step.say);
      const bool came = lines.Until(step.wait, deadline, &line);
      t.took = Seconds(Clock::now() - called);
      if (!came || !Succeeds(step, line)) return finish(step.want);
      t.steps.push_back(t.took);
    }
    t.admitted = true;
    guest_.reset();
    return t;
  }

  // The last `count` lines of the engine's log that name `address` (not as
  // part of a longer one), without its trace lines.
  std::string LogAbout(const std::string& address, std::size_t count) {
    return LinesNaming(LogTail(1u << 20), address, count);
  }

  // The last `count` lines of the engine's log without its trace lines.
  std::string LogTail(std::size_t count) {
    std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root_ + "/log", error))
      if (entry.path().extension() == ".log")
        files.emplace_back(std::filesystem::last_write_time(entry.path(), error), entry.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> tail;
    for (const auto& file : files) {
      std::ifstream in(file.second, std::ios::binary);
      in.seekg(0, std::ios::end);
      const std::streamoff size = in.tellg();
      in.seekg(std::max<std::streamoff>(0, size - (1 << 20)));
      std::string line;
      while (std::getline(in, line))
        if (line.find(" trace ") == std::string::npos) tail.push_back(line);
    }
    std::string text;
    for (std::size_t i = tail.size() > count ? tail.size() - count : 0; i < tail.size(); ++i)
      text += tail[i] + "\n";
    return text;
  }
};

// How many logins admitted (or refused) from `address` the engine's log of
// logins (its active and its rotated files in `folder`) holds.
std::size_t LoginsKept(const std::string& folder, const std::string& address,
                       const std::string& what = "Login admitted (") {
  std::size_t n = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().filename().string().rfind(platform::kLoginLogName, 0) != 0) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);)
      n += line.find(what) != std::string::npos &&
           line.find(": peer " + address + ",") != std::string::npos;
  }
  return n;
}

// The text of the engine's log of logins in `folder` (its active and its
// rotated files).
std::string LoginsLog(const std::string& folder) {
  std::string text;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().filename().string().rfind(platform::kLoginLogName, 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return text;
}

// How many refusals from `address` the kept log of logins tells: lines
// written in full, and the counts of its summary lines.
std::size_t RefusalsTold(const std::string& folder, const std::string& address) {
  std::size_t n = LoginsKept(folder, address, "refused");
  const std::string kind = "Logins refused: ", from = " more from " + address + " in the last ";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().filename().string().rfind(platform::kLoginLogName, 0) != 0) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const std::size_t at = line.find(kind);
      if (at != std::string::npos && line.find(from, at) != std::string::npos)
        n += std::strtoul(line.c_str() + at + kind.size(), nullptr, 10);
    }
  }
  return n;
}

// Whether `line` begins as its log begins its own lines: the main log's
// "[0x<thread>] [YYYY-MM-DD HH:MM:SS.ffffff] [", the log of logins' the
// same without the thread.
bool OwnPrefix(const std::string& line, bool logins) {
  std::size_t at = 0;
  if (!logins) {
    if (line.compare(0, 3, "[0x") != 0) return false;
    for (at = 3; at < line.size() && std::isxdigit(static_cast<unsigned char>(line[at]));) ++at;
    if (at == 3 || line.compare(at, 2, "] ") != 0) return false;
    at += 2;
  }
  for (const char* p = "[dddd-dd-dd dd:dd:dd.dddddd] ["; *p != '\0'; ++p, ++at) {
    if (at >= line.size()) return false;
    const unsigned char c = static_cast<unsigned char>(line[at]);
    if (*p == 'd' ? !std::isdigit(c) : c != static_cast<unsigned char>(*p)) return false;
  }
  return true;
}

// Whether `line` is valid UTF-8 without control characters (a tab aside),
// C1 controls or line and paragraph separators.
bool CleanText(const std::string& line) {
  for (std::size_t i = 0; i < line.size();) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
      ++i;
      continue;
    }
    const std::size_t more = (c & 0xE0) == 0xC0   ? 1
                             : (c & 0xF0) == 0xE0 ? 2
                             : (c & 0xF8) == 0xF0 ? 3
                                                  : 0;
    if (more == 0 || i + more >= line.size()) return false;
    std::uint32_t code = c & (0x7F >> (more + 1));
    for (std::size_t k = 1; k <= more; ++k) {
      const unsigned char b = static_cast<unsigned char>(line[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      code = code << 6 | (b & 0x3F);
    }
    const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (code < least[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    if ((code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029) return false;
    i += more + 1;
  }
  return true;
}

// The lines of the engine's logs in `folder` (its main log and its log of
// logins, active and rotated files) that a stranger wrote: lines that do
// not begin as their log's own, that hold control characters (C1 ones too),
// line separators or bytes that are not UTF-8, or that tell of a login
// admitted from an address other than the real guest's (127.0.0.1). Text
// from outside is quoted, so what comes before a line's first quote is the
// log's own.
std::vector<std::string> StrangersLines(const std::string& folder) {
  std::vector<std::string> found;
  for (const std::string& dir : {folder, folder + "/old"}) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
      const std::string name = entry.path().filename().string();
      const bool logins = name.rfind(platform::kLoginLogName, 0) == 0;
      if (!logins && name.find(".log") == std::string::npos) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      for (std::string line; std::getline(in, line);) {
        const std::string own = line.substr(0, line.find('"'));
        if (!OwnPrefix(line, logins) || !CleanText(line) ||
            (own.find("Login admitted") != std::string::npos &&
             own.find("peer 127.0.0.1,") == std::string::npos))
          found.push_back(name + ": " + line);
      }
    }
  }
  return found;
}

std::uint32_t Seed() {
  if (const char* s = std::getenv("ZELVO_STRANGER_SEED"))
    return static_cast<std::uint32_t>(std::strtoul(s, nullptr, 0));
  return static_cast<std::uint32_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

double RunSeconds() {
  const char* s = std::getenv("ZELVO_STRANGER_SECONDS");
  const double seconds = s != nullptr ? std::atof(s) : 0;
  return seconds > 0 ? seconds : 60;
}

// The crowd within and beyond every bound, and the real guest: each of its
// logins is admitted within 10 s of its call, and once the crowd is gone
// the engine still admits a login; no line of its logs is a stranger's, and
// stopped, it has told every wrong password it refused.
TEST_F(StrangerEngineTest, RealGuestsAreAdmittedAmidARandomCrowd) {
  CrowdRun();
}

void StrangerEngineTest::CrowdRun() {
  const std::uint32_t seed = Seed();
  const double seconds = RunSeconds();
  std::cout << "stranger seed " << seed << " (replay: ZELVO_STRANGER_SEED=" << seed << "), "
            << seconds << " s" << std::endl;
  RecordProperty("seed", std::to_string(seed));
  // A guest that died meanwhile must not take the test with it when it is
  // told something.
  struct IgnorePipe {
    struct sigaction old {};
    IgnorePipe() {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigaction(SIGPIPE, &ignore, &old);
    }
    ~IgnorePipe() { sigaction(SIGPIPE, &old, nullptr); }
  } ignorePipe;
  const auto plan = Plan(seed, seconds, HttpPort() != 0, LoginKind() == Login::kSystemAccount);
  std::size_t visits = 0;
  for (const auto& slot : plan) visits += slot.size();

  Crowd crowd(plan, port_, udpPort_, guestRoot_);
  crowd.SetHttpPort(HttpPort());
  crowd.SetEngine(engine_->pid());
  crowd.Start();
  const auto end = crowd.start() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(seconds));
  std::vector<Try> tries;
  std::mt19937 typing(seed);
  while (Clock::now() < end) {
    tries.push_back(
        RealLogin(static_cast<int>(tries.size()) + 1, crowd.start(), typing() % 3 == 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  crowd.Stop();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Try last = RealLogin(static_cast<int>(tries.size()) + 1, crowd.start());

  std::ostringstream report;
  std::map<std::string, int> failures;
  int admitted = 0;
  report << std::fixed << std::setprecision(1);
  for (const Try& t : tries) {
    admitted += t.admitted;
    if (!t.admitted) ++failures[t.Outcome()];
    report << "  try " << t.number << " at " << t.at << " s: line open in " << t.ready << " s, "
           << t.Outcome() << " after " << t.took << " s (steps done at";
    for (double at : t.steps) report << " " << at;
    report << ")\n";
  }
  std::cout << "seed " << seed << ": " << visits << " strangers in " << seconds << " s\n"
            << crowd.Tally() << "real logins: " << admitted << " of " << tries.size()
            << " admitted within " << kAdmission.count() << " s ("
            << kAdmission.count() + kTyping.count() << " s where they typed)\n"
            << report.str();
  for (const auto& [outcome, n] : failures) std::cout << "  " << n << " x " << outcome << "\n";
  std::cout << "after the crowd: " << last.Outcome() << std::endl;

  int shown = 0;
  for (const Try& t : tries) {
    if (t.admitted) continue;
    ADD_FAILURE() << "seed " << seed << ": real login " << t.number << " (at " << t.at << " s"
                  << (t.typed ? ", typing" : "") << ") not admitted within "
                  << Seconds(kAdmission + (t.typed ? kTyping : Clock::duration(0)))
                  << " s: " << t.Outcome() << "\nguest:\n"
                  << t.output << (shown++ < 3 ? "engine log:\n" + t.log : std::string());
  }
  // Nor is the real guest's connection refused because callers ended to
  // make room are still closing (their places come back within seconds).
  const std::string log = LogTail(1u << 20);
  for (std::size_t at = 0;
       (at = log.find("TCP connection from 127.0.0.1 refused:", at)) != std::string::npos; ++at) {
    const std::string refusal = log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(refusal.find("still closing"), std::string::npos) << "seed " << seed << ": " << refusal;
  }
  EXPECT_TRUE(last.admitted) << "seed " << seed << ": once the strangers were gone, "
                             << last.Outcome() << "\nguest:\n"
                             << last.output << "engine log:\n"
                             << last.log;
  // Every real guest's admission is still in the kept log of logins.
  EXPECT_GE(LoginsKept(root_ + "/log", "127.0.0.1"), admitted + (last.admitted ? 1u : 0u))
      << "seed " << seed;
  // So are the refusals of its guests' wrong passwords, with their addresses
  // (the first of each address in full, its repeats counted with it).
  for (const auto& [address, refused] : crowd.Refused())
    EXPECT_GE(LoginsKept(root_ + "/log", address, "refused"), 1u)
        << "seed " << seed << ": " << refused << " wrong passwords refused from " << address;
  // Whatever user names the strangers sent, no line of the logs is theirs.
  const std::vector<std::string> forged = StrangersLines(root_ + "/log");
  std::string first;
  for (std::size_t i = 0; i < forged.size() && i < 5; ++i) first += forged[i] + "\n";
  EXPECT_TRUE(forged.empty()) << "seed " << seed << ": " << forged.size()
                              << " lines of the logs written by strangers, the first:\n"
                              << first;
  if (engine_->Ended()) {
    // Its standard output and error went to the log folder.
    std::string said;
    for (const char* name : {"/log/zelvohost.out", "/log/zelvohost.err"}) {
      std::ifstream in(root_ + name);
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      said += name + (":\n" + text.substr(text.size() > 8000 ? text.size() - 8000 : 0));
    }
    const int status = engine_->Wait(std::chrono::milliseconds(0));
    ADD_FAILURE() << "seed " << seed << ": the engine ended ("
                  << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                          : "exit " + std::to_string(WEXITSTATUS(status)))
                  << ")\n"
                  << said;
    return;
  }
  // Stopped as an administrator stops it (SIGTERM), the engine tells every
  // wrong password it refused, its repeats still counted within their
  // windows too, and every one it checked of a guest that left before its
  // answer (the stack wrote down each name it checked).
  ASSERT_NE(engine_->Terminate(std::chrono::seconds(20)), -1) << "seed " << seed;
  std::map<std::string, int> left;
  // The names the stack checked of each address's leavers, for the failure.
  std::map<std::string, std::string> checkedOf;
#ifdef ZELVO_PAM_FAILDELAY_MODULE
  const std::map<std::string, std::string> leavers = crowd.Leavers();
  std::ifstream checked(systemaccount::CheckedNames(root_));
  for (std::string name; std::getline(checked, name);) {
    const auto leaver = leavers.find(name);
    if (leaver == leavers.end()) continue;
    ++left[leaver->second];
    checkedOf[leaver->second] += " " + name;
  }
#endif
  std::map<std::string, int> told = crowd.Refused();
  for (const auto& [address, n] : left) {
    told[address] += n;
    std::cout << n << " checks of guests from " << address << " that left before their answer\n";
  }
  for (const auto& [address, n] : told) {
    EXPECT_GE(RefusalsTold(root_ + "/log", address), static_cast<std::size_t>(n))
        << "seed " << seed << ": " << n - left[address] << " wrong passwords refused from "
        << address << ", " << left[address] << " checked of guests that left before their answer"
        << (checkedOf[address].empty() ? "" : " (the stack checked" + checkedOf[address] + ")")
        << "\nrefusals of that address in the log of logins:\n"
        << LinesNaming(LoginsLog(root_ + "/log"), address, 40);
  }
}

// The engine with its HTTP line on beside its TCP line. It starts with the
// soft open-file limit a service manager gives it when it states none
// (1024), which it raises to its hard limit; then its limit is set to 1024,
// hard limit too, so that the strangers meet an engine with few
// descriptors.
class TunnelStrangerEngineTest : public StrangerEngineTest {
 protected:
  void SetUp() override {
    getrlimit(RLIMIT_NOFILE, &saved_);
    StrangerEngineTest::SetUp();
    // The test's own limit back, as high as it goes for the strangers.
    rlimit own = saved_;
    own.rlim_cur = own.rlim_max;
    setrlimit(RLIMIT_NOFILE, &own);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(Logged("Open-file limit: " + std::to_string(saved_.rlim_max) + " (was 1024"))
        << EngineLog();
    const rlimit low{1024, 1024};
    ASSERT_EQ(prlimit(engine_->pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
    ASSERT_TRUE(Eventually([&] { return CanConnect(httpPort_); })) << EngineLog();
  }
  // The "HTTP 1" profile on, on a free port; the limit for the engine.
  void BeforeEngine() override {
    httpPort_ = FreePort();
    const std::string path = root_ + "/etc/zelvo/host.xml";
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const std::size_t name = text.find("profile_name=\"HTTP 1\"");
    ASSERT_NE(name, std::string::npos) << text;
    const std::size_t begin = text.rfind("<tcp", name), end = text.find("/>", name);
    ASSERT_NE(begin, std::string::npos);
    text.replace(begin, end + 2 - begin,
                 "<tcp http=\"1\" receiveport=\"" + std::to_string(httpPort_) +
                     "\" sendport=\"0\" profile_enable=\"1\" profile_name=\"HTTP 1\"/>");
    std::ofstream(path) << text;
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(1024, saved_.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  std::uint16_t HttpPort() const override { return httpPort_; }

  // The HTTP line answers a new tunnel's first request from 127.0.0.1.
  bool TunnelAnswered() {
    const int fd = OpenWith(httpPort_, 1, TunnelRequest(0x7C000001u, 1, "CONNECT"));
    if (fd < 0) return false;
    std::string answer;
    pollfd p{fd, POLLIN, 0};
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (answer.size() < 12 && Clock::now() < end && poll(&p, 1, 100) >= 0) {
      char b[64];
      const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
      if (n == 0) break;
      if (n > 0) answer.append(b, static_cast<std::size_t>(n));
    }
    close(fd);
    return answer.rfind("HTTP/1.1 200", 0) == 0;
  }

  rlimit saved_{};
  std::uint16_t httpPort_ = 0;
};

// A stranger from ten addresses opens multi-socket tunnels that never call,
// each with 37 more connections of its client ID, as many as the engine
// takes: a guest is admitted while the stranger is there; once it has
// gone, 3 of 3 TCP logins are admitted and the HTTP line answers a tunnel.
TEST_F(TunnelStrangerEngineTest, TunnelFloodLeavesTheLinesServing) {
  std::vector<int> held;
  // Round by round: every tunnel's next connection, the addresses taking
  // turns, so that no address has more than one connection being handed
  // over at a time.
  const auto floodEnd = Clock::now() + std::chrono::seconds(20);
  for (int k = 0; k < 38 && Clock::now() < floodEnd; ++k)
    for (int t = 0; t < 6; ++t)
      for (int from = 2; from < 12; ++from) {
        const std::uint32_t id = 0x6B000000u + static_cast<std::uint32_t>(from * 16 + t);
        const int fd = OpenWith(httpPort_, from,
                                TunnelRequest(id, 1 + k, k == 0 ? "CONNECT" : "DUMMY"));
        if (fd >= 0) held.push_back(fd);
      }
  std::cout << held.size() << " connections of the stranger taken" << std::endl;
  const Try during = RealLogin(1, Clock::now());
  EXPECT_TRUE(during.admitted) << "with the stranger there: " << during.Outcome() << "\nguest:\n"
                               << during.output << "engine log:\n"
                               << during.log;
  for (int fd : held) close(fd);
  for (int n = 2; n <= 4; ++n) {
    const Try after = RealLogin(n, Clock::now());
    EXPECT_TRUE(after.admitted) << "once the stranger had gone, login " << n - 1 << ": "
                                << after.Outcome() << "\nguest:\n"
                                << after.output << "engine log:\n"
                                << after.log;
  }
  EXPECT_TRUE(TunnelAnswered()) << LogTail(40);
}

// The random crowd with tunnel strangers beside the others, on an engine
// whose guests log in with system accounts through a PAM stack that takes a
// second per check: strangers' wrong system passwords are held for PAM's
// fail delay meanwhile, strangers that quit at once after a wrong login
// leave their checks behind, and the real guest logs in with its system
// account.
class AccountTunnelStrangerEngineTest : public TunnelStrangerEngineTest {
 protected:
#ifdef ZELVO_PAM_FAILDELAY_MODULE
  Login LoginKind() const override { return Login::kSystemAccount; }
#endif
};

TEST_F(AccountTunnelStrangerEngineTest, RealGuestsAreAdmittedAmidARandomCrowdWithTunnels) {
  CrowdRun();
}

}  // namespace
