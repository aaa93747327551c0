#include "ktl/hlp/k3hlp_trace.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/qlog/qlog.hpp"
#include "k3hlp_test_env.hpp"

namespace {

// A ring of 2000 bytes and a file copy in the installation root.
class TraceTest : public HlpTest {
 protected:
  std::string Ini() const override { return "[KTL]\nKTLLOGKB=2\nLogToFile=2\nLogFile=ktl.txt\n"; }
  u8* Ring() {
    u64 size = 0;
    return static_cast<u8*>(K3HlpGetLog(&size));
  }
  u32 Pos() {
    u32 v;
    std::memcpy(&v, Ring() + 4, 4);
    return v;
  }
  // The ring's text written so far (before any wrap).
  std::string RingText() { return std::string(reinterpret_cast<char*>(Ring()) + 9, Pos() - 9); }
  std::string FileText() { return ReadFile(root_ + "/ktl.txt"); }
};

const char kStamp[] = R"(\(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\))";

TEST_F(TraceTest, LineBreakThenPieceMakesOneHeaderedRingLine) {
  ASSERT_EQ(K3HlpAllocLog(), 0u);
  ASSERT_NE(Ring(), nullptr);
  u64 size = 0;
  K3HlpGetLog(&size);
  EXPECT_EQ(size, 2000u);
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "\r\n");
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "piece");
  K3HlpWriteLog(K3LOG_MOD_QSDK, 0, "\r\nframework");
  std::regex want(std::string("\r\n") + kStamp + " - KTL - TRACE - piece\r\n" + kStamp +
                  " - QSDK - UNKNOWN - framework");
  EXPECT_TRUE(std::regex_match(RingText(), want)) << RingText();
  // The file copy takes the texts as they are, without headers.
  EXPECT_NE(FileText().find("Logging started!\r\n\r\npiece\r\nframework"), std::string::npos)
      << FileText();
}

// Every ring line carries the local time of its own second: lines within a
// second share a stamp, and a line in another second (the next one, a later
// day or year) gets that second's, whichever thread writes it.
TEST_F(TraceTest, EachLineIsStampedWithTheSecondItIsWrittenIn) {
  static std::atomic<std::time_t> now{0};
  struct ClockGuard {
    ClockGuard() { K3HlpSetTraceClock([] { return now.load(); }); }
    ~ClockGuard() { K3HlpSetTraceClock(nullptr); }
  } guard;
  ASSERT_EQ(K3HlpAllocLog(), 0u);
  const std::time_t base = 1767225598;  // the last seconds of a year, in UTC
  const std::time_t seconds[] = {base, base, base + 1, base + 2, base + 2, base + 40 * 86400, base};
  std::string want;
  int i = 0;
  for (std::time_t t : seconds) {
    now = t;
    const std::string text = "\r\nline" + std::to_string(i++);
    // Every other line comes from a thread of its own.
    if (i % 2 == 0)
      std::thread([&] { K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, text.c_str()); }).join();
    else
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, text.c_str());
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "(%d/%m/%y %H:%M:%S)", &tm);
    want += "\r\n" + std::string(stamp) + " - KTL - TRACE - " + text.substr(2);
  }
  EXPECT_EQ(RingText(), want);
}

TEST_F(TraceTest, SeverityFilterOfTheRing) {
  K3HlpAllocLog();
  struct Case {
    u32 module, severity;
    const char* text;
    bool inRing;
  };
  const Case cases[] = {
      {K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "<err>", false}, {K3LOG_MOD_KTL, 0, "<zero>", true},
      {K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "<dbg>", false}, {K3LOG_MOD_KTL, 3, "<trace+dbg>", true},
      {512, K3LOG_SEV_TRACE, "<mod512>", false},        {K3LOG_MOD_QFMNT, 1, "<qfm>", true},
  };
  for (const Case& c : cases) K3HlpWriteLog(c.module, c.severity, c.text);
  std::string ring = RingText(), file = FileText();
  for (const Case& c : cases) {
    EXPECT_EQ(ring.find(c.text) != std::string::npos, c.inRing) << c.text;
    EXPECT_NE(file.find(c.text), std::string::npos) << c.text;
  }
}

// Without the file copy a text of another severity goes nowhere: each
// formatter writes its trace texts to the ring and drops the others, and a
// dropped text still moves the indentation.
class TraceRingOnlyTest : public TraceTest {
 protected:
  std::string Ini() const override { return "[KTL]\nKTLLOGKB=2\n"; }
};

TEST_F(TraceRingOnlyTest, FormattersDropOnlyWhatGoesNowhere) {
  ASSERT_EQ(K3HlpAllocLog(), 0u);
  const std::vector<std::pair<const char*, std::function<void(u32, const char*)>>> formatters = {
      {"plain", [](u32 sev, const char* t) { K3HlpWriteLog(K3LOG_MOD_KTL, sev, t); }},
      {"str", [](u32 sev, const char* t) { K3HlpWriteLogStr(K3LOG_MOD_KTL, sev, t, "-2"); }},
      {"u32", [](u32 sev, const char* t) { K3HlpWriteLogU32(K3LOG_MOD_KTL, sev, t, 7); }},
      {"u16", [](u32 sev, const char* t) { K3HlpWriteLogU16(K3LOG_MOD_KTL, sev, t, 7); }},
      {"uxx", [](u32 sev, const char* t) { K3HlpWriteLogUXX(K3LOG_MOD_KTL, sev, t, 7); }},
      {"prot", [](u32 sev, const char* t) { K3HlpWriteProtLog(K3LOG_MOD_KTL, sev, 9, t, 0); }},
      {"hex", [](u32 sev, const char* t) { K3HlpWriteLogStrPU8Hex(K3LOG_MOD_KTL, sev, t, "\x01", 1); }},
  };
  for (const auto& [name, write] : formatters) {
    for (const u32 sev : {u32(K3LOG_SEV_TRACE), u32(0), u32(K3LOG_SEV_DEBUG), u32(K3LOG_SEV_ERROR)}) {
      const std::string text = std::string("<") + name + "-" + std::to_string(sev) + ">";
      write(sev, text.c_str());
      const bool inRing = sev == 0 || sev == K3LOG_SEV_TRACE;
      EXPECT_EQ(RingText().find(text) != std::string::npos, inRing) << text << "\n" << RingText();
    }
  }
  // Module 512 is nobody's: not even a trace text of it is kept.
  K3HlpWriteLogU32(512, K3LOG_SEV_TRACE, "<mod512 %u>", 1);
  EXPECT_EQ(RingText().find("<mod512"), std::string::npos);
  const i32 before = K3HlpGetGlobals()->indentLevel;
  K3HlpWriteLogIndent(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, 1, "\r\n[dropped");
  EXPECT_EQ(K3HlpGetGlobals()->indentLevel, before + 3);
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "\r\ninside");
  EXPECT_NE(RingText().find("inside"), std::string::npos);
  K3HlpWriteLogIndent(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, -1, "\r\ndropped]");
  EXPECT_EQ(K3HlpGetGlobals()->indentLevel, before);
  EXPECT_EQ(RingText().find("dropped"), std::string::npos);
}

TEST_F(TraceTest, IndentationAfterLineBreaks) {
  K3HlpAllocLog();
  K3HlpWriteLogIndent(1, 1, 1, "\r\n[K1 OPEN: ");
  K3HlpWriteLogIndent(1, 1, 1, "\r\n[K0 OPENCB");
  EXPECT_EQ(K3HlpGetGlobals()->indentLevel, 6);
  K3HlpWriteLog(1, 1, "\r\nx");
  K3HlpWriteLogU32(1, 1, "\r\nv=%u", 7);
  K3HlpWriteLogIndent(1, 1, -1, "\r\nOPENCB K0]");
  EXPECT_EQ(K3HlpGetGlobals()->indentLevel, 3);
  std::string file = FileText();
  EXPECT_NE(file.find("\r\n[K1 OPEN: \r\n...[K0 OPENCB\r\n......x\r\n......v=7\r\n...OPENCB K0]"),
            std::string::npos)
      << file;
}

TEST_F(TraceTest, LongLineGetsABreakAndANewHeader) {
  K3HlpAllocLog();
  K3HlpWriteLog(1, 1, ("\r\n" + std::string(240, 'a')).c_str());
  K3HlpWriteLog(1, 1, std::string(20, 'b').c_str());
  std::string ring = RingText();
  std::regex want(std::string("\r\n") + kStamp + " - KTL - TRACE - a{240}\r\n" + kStamp +
                  " - KTL - TRACE - b{20}");
  EXPECT_TRUE(std::regex_match(ring, want)) << ring;
}

TEST_F(TraceTest, SetUpAgainStartsANewLine) {
  ASSERT_EQ(K3HlpAllocLog(), 0u);
  K3HlpWriteLog(1, 1, ("\r\n" + std::string(240, 'a')).c_str());
  K3HlpFreeLog();
  ASSERT_EQ(K3HlpAllocLog(), 0u);
  const std::string text(20, 'b');  // 240 + 20 would overflow the line
  K3HlpWriteLog(1, 1, text.c_str());
  EXPECT_EQ(RingText(), text);
}

TEST_F(TraceTest, TextLongerThanTheRingKeepsItsTail) {
  K3HlpAllocLog();
  K3HlpWriteLog(1, 1, "x\r\n");  // the next text starts a line with a header
  std::string big;
  for (int i = 0; i < 5000; ++i) big += static_cast<char>('A' + i % 26);
  K3HlpWriteLog(1, 1, big.c_str());
  u8* ring = Ring();
  EXPECT_EQ(ring[8], 1);
  // Dumping gives the data area from the oldest byte on: the text's last
  // 1991 bytes.
  std::string dump = root_ + "/dump.txt";
  ASSERT_EQ(K3HlpDumpLog(dump.c_str()), 1);
  std::string got = ReadFile(dump);
  ASSERT_EQ(got.size(), 2000u - 9);
  EXPECT_EQ(got, big.substr(big.size() - got.size()));
}

TEST_F(TraceTest, DumpAfterWrapWritesOlderPartFirst) {
  K3HlpAllocLog();
  for (int i = 0; i < 60; ++i) {
    char line[64];
    std::snprintf(line, sizeof(line), "\r\nline %03d", i);
    K3HlpWriteLog(1, 1, line);
  }
  ASSERT_EQ(Ring()[8], 1);
  std::string dump = root_ + "/dump.txt";
  ASSERT_EQ(K3HlpDumpLog(dump.c_str()), 1);
  std::string got = ReadFile(dump);
  EXPECT_EQ(got.size(), 1991u);
  std::size_t last = got.rfind("line 059");
  ASSERT_NE(last, std::string::npos);
  EXPECT_LT(got.size() - last, 12u);  // the newest line ends the dump
  EXPECT_LT(got.find("line 040"), got.find("line 050"));
  EXPECT_EQ(got.find("line 000"), std::string::npos);  // overwritten
  // Appending adds a separator to the trace and keeps the earlier dump.
  ASSERT_EQ(K3HlpDumpLogEx(dump.c_str(), 1), 1);
  EXPECT_EQ(ReadFile(dump).size(), 2 * 1991u);
  EXPECT_NE(FileText().find("=========Snip-snip here========="), std::string::npos);
}

TEST_F(TraceTest, FormattersAndNames) {
  K3HlpAllocLog();
  u8 name[32];
  std::memset(name, ' ', 32);
  std::memcpy(name, "HOST", 4);
  K3HlpWriteLogKtlName(1, 1, "\r\nN:", name, 32);
  name[0] = 1;
  std::memset(name + 1, 0, 31);
  name[1] = 0xAB;
  name[2] = 0x01;
  K3HlpWriteLogKtlName(1, 1, "\r\nS:", name, 32);
  std::string big(300, 'z');
  K3HlpWriteLogPU8(1, 1, big.data(), 300);
  K3HlpWriteLogStrPU8Hex(1, 1, "\r\nH:", "\x01\x02\x03", 3);
  K3HlpWriteLog(1, 1, nullptr);
  K3HlpWriteProtLog(1, 1, 9, "open", 5);
  std::string file = FileText();
  for (const char* want : {"N: T=0 'HOST' ", "S: T=01 AB01 ", " ONLY 199!: ", "H:0102 03", "(NULL)",
                           "\r\n<* TCPIP open, error code is 5 *>"})
    EXPECT_NE(file.find(want), std::string::npos) << want;
  EXPECT_NE(file.find(" ONLY 199!: " + std::string(199, 'z')), std::string::npos);
  EXPECT_EQ(file.find(std::string(200, 'z')), std::string::npos);
  EXPECT_STREQ(GetModuleName(3), "UNKNOWN");
  EXPECT_STREQ(GetLogSeverity(8), "WARNING");
}

// Names and buffer texts come with the peers' packets: written escaped, a
// line break in one cannot start a trace line of its own, nor a quote end
// the quoted name.
TEST_F(TraceTest, PeersNamesAndTextsAreWrittenEscaped) {
  K3HlpAllocLog();
  enum Kind { kTextName, kTypedName, kBuffer };
  const struct {
    Kind kind;
    std::string bytes;
    std::string written;
  } cases[] = {
      {kTextName, "AB\n[forged] line", "T: T=0 'AB\\n[forged] line' "},
      {kTypedName, "\005C\r\n[forged] \"x\"", "T: T=05 'C\\r\\n[forged] \\\"x\\\"' "},
      {kBuffer, "D\n[forged] \xFF\\", "T:D\\n[forged] \\xFF\\\\"},
  };
  for (const auto& c : cases) {
    if (c.kind == kBuffer) {
      K3HlpWriteLogStrPU8(1, 1, "\r\nT:", c.bytes.data(), static_cast<u32>(c.bytes.size()));
    } else {
      u8 name[32];
      std::memset(name, ' ', sizeof name);
      std::memcpy(name, c.bytes.data(), c.bytes.size());
      K3HlpWriteLogKtlName(1, 1, "\r\nT:", name, 32);
    }
  }
  for (const std::string& text : {FileText(), RingText()}) {
    for (const auto& c : cases) EXPECT_NE(text.find(c.written), std::string::npos) << c.written;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      EXPECT_NE(line.rfind("[forged]", 0), 0u) << line;
  }
}

// The value formatters give the text the C library's formatting gives, for
// the integer conversions they expand themselves and for the formats they
// leave to it (flags, precision, a text longer than the buffer).
TEST_F(TraceTest, ValueFormattersGiveTheLibrarysText) {
  K3HlpAllocLog();
  enum Kind { k16, k32, kPtr };
  struct Case {
    Kind kind;
    const char* format;
    u64 value;
  };
  const std::string longText = std::string(195, 'a') + "%u";
  const Case cases[] = {
      {k32, "\r\nv=%u", 0},           {k32, "%u", 4294967295u},       {k32, "%d", 4294967295u},
      {k32, "%i", 2147483648u},        {k32, "%d", 12},                {k32, "%02X", 5},
      {k32, "%02X", 0xABC},            {k32, "%04d", 4294967291u},     {k32, "%04d", 123456},
      {k32, "%08X", 0xDEAD},           {k32, "%x", 0xBEEF},            {k32, "%5u", 42},
      {k32, "%1u", 42},                {k32, "%010d", 4294967295u},    {k32, "%%u=%u%%", 3},
      {k32, "no value", 9},            {k32, "%-5u|", 42},             {k32, "%.3u", 7},
      {k32, "%+d", 7},                 {k32, "%#x", 255},              {k32, "% d", 7},
      {k32, longText.c_str(), 123456}, {k16, "%u", 65535},             {k16, "%04X", 0xBEEF},
      {k16, "%d", 65535},              {kPtr, "%lX", 0x1234567890ABull}, {kPtr, "%lu", ~0ull},
      {kPtr, "%ld", ~0ull - 2},        {kPtr, "%llx", 0xFEDCBA9876543210ull}, {kPtr, "%016lX", 0xAB},
  };
  for (const Case& c : cases) {
    // Each text on a ring line of its own, so that no line break is added.
    K3HlpWriteLog(1, 1, "\r\n");
    const std::size_t seen = FileText().size();
    char want[200];
    switch (c.kind) {
      case k16:
        std::snprintf(want, sizeof(want), c.format, static_cast<unsigned>(static_cast<u16>(c.value)));
        K3HlpWriteLogU16(1, 1, c.format, static_cast<u16>(c.value));
        break;
      case k32:
        std::snprintf(want, sizeof(want), c.format, static_cast<u32>(c.value));
        K3HlpWriteLogU32(1, 1, c.format, static_cast<u32>(c.value));
        break;
      case kPtr:
        std::snprintf(want, sizeof(want), c.format, static_cast<std::uintptr_t>(c.value));
        K3HlpWriteLogUXX(1, 1, c.format, static_cast<std::uintptr_t>(c.value));
        break;
    }
    EXPECT_EQ(FileText().substr(seen), want) << c.format << " " << c.value;
  }
}

TEST_F(TraceTest, DamagedHeaderIsRepaired) {
  K3HlpAllocLog();
  u8* ring = Ring();
  const u32 badSize = 5, badPos = 99999;
  std::memcpy(ring, &badSize, 4);
  std::memcpy(ring + 4, &badPos, 4);
  K3HlpWriteLog(1, 1, "abc");
  u32 size;
  std::memcpy(&size, ring, 4);
  EXPECT_EQ(size, 2000u);
  // Written from the end of the ring, i.e. at the start of the data area,
  // followed by a blank.
  EXPECT_EQ(Pos(), 9u + 3 + 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ring) + 9, 4), "abc ");
  EXPECT_EQ(ring[8], 1);
}

// The ring is freed (the transport's close) while another thread is in the
// middle of a line: that line is written in full before the segment goes,
// and a line after the free finds no ring. Without the ring's lock around
// the free the writer went on into the detached segment.
TEST_F(TraceTest, FreedWhileALineIsWrittenTheLineEndsFirst) {
  static std::atomic<bool> inside{false}, goOn{false};
  inside = goOn = false;
  struct ClockGuard {
    // The stamp is looked up in the middle of the line, with the ring in hand.
    ClockGuard() {
      K3HlpSetTraceClock([] {
        inside = true;
        while (!goOn) std::this_thread::yield();
        return std::time(nullptr);
      });
    }
    ~ClockGuard() { K3HlpSetTraceClock(nullptr); }
  } guard;
  ASSERT_EQ(K3HlpAllocLog(), 0u);
  std::thread writer([] { K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "\r\nlast line"); });
  while (!inside) std::this_thread::yield();
  std::atomic<bool> freed{false};
  std::thread closer([&] {
    K3HlpFreeLog();
    freed = true;
  });
  while (!freed && K3HlpSemWaiters(K3SEM_TRACELOG) == 0) std::this_thread::yield();
  goOn = true;
  writer.join();
  closer.join();
  EXPECT_EQ(Ring(), nullptr);
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "\r\nafter the free");
  EXPECT_NE(FileText().find("last line"), std::string::npos);
}

TEST_F(TraceTest, NoRingWithoutSize) {
  WriteIni("[KTL]\nKTLLOGKB=0\n");
  EXPECT_EQ(K3HlpAllocLog(), 0u);
  u64 size = 1;
  EXPECT_EQ(K3HlpGetLog(&size), nullptr);
  EXPECT_EQ(size, 0u);
  K3HlpWriteLog(1, 1, "still fine");
  EXPECT_EQ(K3HlpDumpLog((root_ + "/d").c_str()), 0);
}

TEST_F(TraceTest, ContinuesTheRingOfAnEarlierRun) {
  K3HlpAllocLog();
  K3HlpWriteLog(1, 1, "\r\nfirst run");
  // A second engine of the same installation finds the segment and attaches.
  KtlGlobals* g = K3HlpGetGlobals();
  u8* oldRing = g->logRing;
  int oldId = g->logSegmentId;
  g->logSetUp = 0;
  g->logRing = nullptr;
  K3HlpAllocLog();
  EXPECT_EQ(g->logSegmentId, oldId);
  K3HlpWriteLog(1, 1, "\r\nsecond run");
  std::string text = RingText();
  EXPECT_LT(text.find("first run"), text.find("second run")) << text;
  shmdt(oldRing);
}

// A segment made beforehand with the installation's key, by this user with
// open permissions or by another user: the engine does not use it, and its
// log names the key and the segment's owner.
TEST_F(TraceTest, RefusesASegmentOfAnotherOwnerOrOpenToOthersAndSaysSo) {
  struct Case {
    unsigned mode;
    uid_t owner;
  };
  const uid_t self = geteuid();
  std::vector<Case> cases = {{0666, self}};
  if (self == 0) cases.push_back({0600, 65534});  // only root can give a segment away
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner);
    qlog::config cfg;
    cfg.file_log_level = qlog::trace;
    cfg.logfile_name = "/logs/ring" + std::to_string(c.owner) + ".log";
    cfg.logfile_folder_old = "/logs/old";
    ASSERT_FALSE(qlog::configure(cfg, false));
    const key_t key = K3HlpLogKey();
    const int id = shmget(key, 2000, IPC_CREAT | IPC_EXCL | c.mode);
    ASSERT_NE(id, -1);
    shmid_ds ds{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    ds.shm_perm.uid = c.owner;
    ASSERT_EQ(shmctl(id, IPC_SET, &ds), 0);

    K3HlpGetGlobals()->logSetUp = 0;
    K3HlpAllocLog();
    EXPECT_EQ(K3HlpGetLog(nullptr), nullptr);
    K3HlpWriteLog(1, 1, "no ring");
    shmctl(id, IPC_RMID, nullptr);

    const std::string log = ReadFile(root_ + cfg.logfile_name);
    char named[32];
    std::snprintf(named, sizeof named, "key 0x%08x belongs to ", static_cast<unsigned>(key));
    const passwd* user = getpwuid(c.owner);
    const std::string owner = user != nullptr ? user->pw_name : "uid " + std::to_string(c.owner);
    EXPECT_NE(
        log.find(std::string("No KTL trace ring: the shared memory segment with ") + named + owner +
                 " (uid " + std::to_string(c.owner) + ", made by uid " + std::to_string(self)),
        std::string::npos)
        << log;
  }
  qlog::disable_logging();
}

TEST_F(TraceTest, CreatedSegmentIsPrivate) {
  K3HlpAllocLog();
  shmid_ds ds{};
  ASSERT_EQ(shmctl(K3HlpGetGlobals()->logSegmentId, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
  EXPECT_EQ(ds.shm_perm.uid, geteuid());
}

// A ring stays in memory after a process that ends without closing it, so
// a new one holds only the pages written so far: a 20 MB ring with a few
// lines takes a few pages, not 20 MB.
TEST_F(TraceTest, NewRingHoldsOnlyTheWrittenPages) {
  WriteIni("[KTL]\nKTLLOGKB=20000\n");
  K3HlpAllocLog();
  K3HlpWriteLog(1, 1, "\r\na line");
  const int id = K3HlpGetGlobals()->logSegmentId;
  ASSERT_NE(id, -1);
  EXPECT_NE(RingText().find("a line"), std::string::npos);
  // Columns: key shmid perms size cpid lpid nattch uid gid cuid cgid atime
  // dtime ctime rss swap.
  std::istringstream table(ReadFile("/proc/sysvipc/shm"));
  std::string line;
  unsigned long long rss = ~0ull;
  while (std::getline(table, line)) {
    std::istringstream f(line);
    long long key, shmid;
    if (!(f >> key >> shmid) || shmid != id) continue;
    std::string skip;
    for (int i = 0; i < 12; ++i) f >> skip;
    f >> rss;
  }
  EXPECT_LT(rss, 1000000u) << "resident bytes of the new ring";
}

}  // namespace
