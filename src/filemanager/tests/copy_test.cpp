// Copy sessions end to end in one process: a sending and a receiving
// session joined by record queues (every record packed to its wire form
// and back), on real files in a temporary tree.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "filemanager/qfm_browse.hpp"
#include "filemanager/qfm_checks.hpp"
#include "filemanager/qfm_copy.hpp"
#include "filemanager/qfm_delta.hpp"
#include "filemanager/qfm_module.hpp"
#include "filemanager/qfm_post.hpp"
#include "../../../tests/filemanager/copy_files.hpp"

namespace {

struct Rec {
  u16 code;
  std::vector<u8> body;
  u32 Word(size_t i) const {
    u32 v = 0;
    if (body.size() >= 4 * (i + 1)) std::memcpy(&v, body.data() + 4 * i, 4);
    return v;
  }
  std::string Text() const { return body.size() > 16 ? reinterpret_cast<const char*>(body.data() + 16) : ""; }
};

// One session with its queues: what it sends to the peer waits in the
// outbox (its "send buffer") until the pump moves it over.
struct End {
  CMSession* s = nullptr;
  std::deque<QfmRecord> inbox;
  std::vector<QfmRecord> outbox;
  u16 outBytes = 0;
  std::vector<Rec> sent;     // every record sent to the peer
  std::vector<Rec> reports;  // reports to the guest, without end-of-batch records
  u64 wireBytes = 0;
  bool managed = false;  // records come in as a managed session's batch
  u32 lineSpeed = 0;
};

bool ToPeer(void* ctx, u16 code, const void* body, u16 length) {
  auto* e = static_cast<End*>(ctx);
  QfmRecord mem{};
  mem.code = code;
  mem.length = length;
  if (length) std::memcpy(mem.body, body, length);
  // Through the wire form, as the transport carries it.
  static u8 wire[QFM_RECORD_SIZE];
  const int n = QfmPackRecord(&mem, wire, sizeof wire, 1);
  EXPECT_GT(n, 0) << "record " << code << " does not pack";
  if (n <= 0) return false;
  QfmRecord back{};
  EXPECT_EQ(QfmUnpackRecord(&back, wire, static_cast<u16>(n), 1), n);
  e->wireBytes += static_cast<u64>(n);
  e->sent.push_back({code, std::vector<u8>(static_cast<const u8*>(body), static_cast<const u8*>(body) + length)});
  e->outbox.push_back(back);
  e->outBytes = static_cast<u16>(std::min<u32>(5120, e->outBytes + 4u + length));
  return true;
}
void ToGuest(void* ctx, u16 code, const void* body, u16 length) {
  if (code == QFM_ENDBATCH) return;
  auto* e = static_cast<End*>(ctx);
  e->reports.push_back({code, std::vector<u8>(static_cast<const u8*>(body), static_cast<const u8*>(body) + length)});
}
u16 Fill(void* ctx) { return static_cast<End*>(ctx)->outBytes; }
u32 Speed(void* ctx) { return static_cast<End*>(ctx)->lineSpeed; }
// A direct session reports on its own line, to the session that called it.
void ReportToPeer(void* ctx, u16 code, const void* body, u16 length) { ToPeer(ctx, code, body, length); }

QfmInitInfo Rights(u32 rights) {
  QfmInitInfo i{};
  i.sessionKind = 3;
  i.rights = rights;
  i.extensions = 1;
  return i;
}

using qfmtest::Guest;
using qfmtest::List;
using qfmtest::Random;
using qfmtest::Read;
using qfmtest::WriteFile;

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qfmcopy.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    mkdir((root_ + "/src").c_str(), 0755);
    mkdir((root_ + "/dst").c_str(), 0755);
    gQfmCopyRetryPauseMs = 1;
    gQfmCopyWrite = KYFileWrite;
  }
  void TearDown() override {
    for (End* e : ends_) {
      CMDestroy(e->s, false);
      delete e;
    }
    gQfmCopyWrite = KYFileWrite;
    system(("rm -rf '" + root_ + "'").c_str());
  }
  End* Make(bool managed, u32 rights, u32 peerRights = 0x301) {
    End* e = new End;
    CMIo io;
    io.ctx = e;
    io.peer = ToPeer;
    io.report = ToGuest;
    io.pending = Fill;
    io.lineSpeed = Speed;
    e->s = CMCreate(managed, io, nullptr);
    e->managed = managed;
    const QfmInitInfo local = Rights(rights), peer = Rights(peerRights);
    CMSetInitInfo(e->s, &local, &peer);
    ends_.push_back(e);
    return e;
  }
  // Moves what each session sent to the other and runs both until nothing
  // moves; `stop` may end the run early (after each step).
  // `limit` cuts the link (both ways) once that many records went from a
  // to b.
  void Pump(End* a, End* b, const std::function<bool()>& stop = nullptr, size_t limit = SIZE_MAX) {
    size_t delivered = 0;
    for (int steps = 0; steps < 2000000; ++steps) {
      bool moved = false;
      for (auto [from, to] : {std::pair<End*, End*>{a, b}, {b, a}}) {
        for (QfmRecord& r : from->outbox) {
          if (delivered >= limit) break;
          if (from == a) ++delivered;
          to->inbox.push_back(r);
        }
        from->outbox.clear();
        from->outBytes = 0;
      }
      for (End* e : {a, b}) {
        if (!e->inbox.empty()) {
          QfmRecord r = e->inbox.front();
          e->inbox.pop_front();
          if (e->managed)
            CMExecuteRecord(e->s, &r);
          else
            CMExecuteState(e->s, &r);
          moved = true;
        } else if (CMBusy(e->s)) {
          CMExecuteState(e->s, nullptr);
          moved = true;
        }
        if (stop && stop()) return;
      }
      if (!moved && a->outbox.empty() && b->outbox.empty()) return;
    }
    FAIL() << "the sessions did not settle";
  }
  void Request(End* e, u16 code, const void* body, u16 length) {
    QfmRecord r{};
    r.code = code;
    r.length = length;
    std::memcpy(r.body, body, length);
    if (e->managed)
      CMExecuteRecord(e->s, &r);
    else
      CMExecuteState(e->s, &r);
  }
  // A managed session (this host's rights) and the direct session it called
  // on the peer (the peer's rights), joined after the peer's session start:
  // the direct one reports on its line like a real peer.
  std::pair<End*, End*> Managed(u32 local, u32 peer, u32 local2 = 0, u32 peer2 = 0) {
    End* m = Make(true, local, peer);
    End* d = Make(false, peer, local);
    QfmInitInfo l = Rights(local), p = Rights(peer);
    l.rights2 = local2;
    p.rights2 = peer2;
    CMSetInitInfo(m->s, &l, nullptr);
    CMSetInitInfo(d->s, &p, &l);
    CMIo io;
    io.ctx = d;
    io.peer = ToPeer;
    io.report = ReportToPeer;
    io.pending = Fill;
    CMDestroy(d->s, false);
    d->s = CMCreate(false, io, nullptr);
    CMSetInitInfo(d->s, &p, &l);
    Request(m, QFM_INITINFO, &p, sizeof p);  // the peer's answer to the call
    Pump(m, d);
    return {m, d};
  }
  void Copy(End* e, const std::string& source, const std::string& destination, u32 flags) {
    QfmCopyRequest c{};
    c.sessionId = CMSessionId(e->s);
    c.flags = flags;
    std::snprintf(c.source, sizeof c.source, "%s", Guest(source).c_str());
    std::snprintf(c.destination, sizeof c.destination, "%s", Guest(destination).c_str());
    Request(e, QFM_COPY, &c, sizeof c);
  }
  // Sends one file from src/ to dst/ (the copy flags given) and returns
  // the sender's and receiver's ends.
  std::pair<End*, End*> Send(const std::string& name, u32 flags, const std::string& as = "") {
    End* a = Make(false, 0x301);
    End* b = Make(false, 0x301);
    Copy(a, root_ + "/src/" + name, root_ + "/dst/" + as, flags);
    Pump(a, b);
    return {a, b};
  }
  static const Rec* Find(const std::vector<Rec>& v, u16 code) {
    for (const Rec& r : v)
      if (r.code == code) return &r;
    return nullptr;
  }
  static int Count(const std::vector<Rec>& v, u16 code) {
    return static_cast<int>(std::count_if(v.begin(), v.end(), [&](const Rec& r) { return r.code == code; }));
  }
  static std::vector<u32> InfoTypes(const End* e) {
    std::vector<u32> t;
    for (const Rec& r : e->reports)
      if (r.code == QFM_INFO) t.push_back(r.Word(1));
    return t;
  }
  std::string Src(const std::string& n) { return root_ + "/src/" + n; }
  std::string Dst(const std::string& n) { return root_ + "/dst/" + n; }

  std::string root_;
  std::vector<End*> ends_;
};

constexpr u32 kOverwrite = kCopyOverwrite | kCopyOverwriteReadOnly;

// ---------------------------------------------------------------------------
// Building blocks of delta transfer.

TEST(DeltaBlocks, RollingChecksumFollowsTheWindow) {
  const std::string data = Random(3 * 4096, 7);
  const u8* p = reinterpret_cast<const u8*>(data.data());
  u32 sum = DftBlockChecksum(p, 4096);
  for (u32 at = 1; at <= 2 * 4096; ++at) {
    sum = adler32advanceOf4K(sum, p[at - 1], p[at - 1 + 4096]);
    if (at % 997 == 0 || at == 4096 || at == 2 * 4096) ASSERT_EQ(sum, DftBlockChecksum(p + at, 4096)) << at;
  }
  // Bytes at the extremes roll as well.
  std::string ff(8192, '\xFF');
  ff[0] = 0;
  const u8* q = reinterpret_cast<const u8*>(ff.data());
  EXPECT_EQ(adler32advanceOf4K(DftBlockChecksum(q, 4096), q[0], q[4096]), DftBlockChecksum(q + 1, 4096));
}

TEST(DeltaBlocks, SamplesAndTableSizes) {
  std::string block(4096, 'a');
  block[0] = 1, block[63] = 2, block[2094] = 3, block[4016] = 4;
  const u8* p = reinterpret_cast<const u8*>(block.data());
  EXPECT_EQ(DftBlockSample(p, 4096), 0x04030201u);
  EXPECT_EQ(DftBlockSample(p, 63), 0x20202001u);  // a 63-byte last block
  // The bucket count is the first prime above the old size's low word / 2048.
  const struct {
    u64 oldSize;
    u32 size;
  } sizes[] = {
      {12288, 373},
      {372 * 2048 + 1, 373},  // a partial block does not count
      {373 * 2048, 751},
      {(4ull << 30) + 12288, 373},  // only the low word counts
      {1ull << 31, 384017},
  };
  for (const auto& c : sizes) {
    DftTable t;
    ASSERT_TRUE(DftTableInit(&t, c.oldSize));
    EXPECT_EQ(t.size, c.size) << c.oldSize;
    EXPECT_EQ(t.capacity, c.size * 120 / 100) << c.oldSize;
  }
}

TEST(DeltaBlocks, OverflowAreaStartsOnePastTheBuckets) {
  // Every block lands in bucket 0: the first one there, the others chained
  // into the overflow area until it is full.
  DftTable t;
  ASSERT_TRUE(DftTableInit(&t, 100 * 4096));
  ASSERT_EQ(t.size, 373u);
  std::vector<u32> values;
  for (u32 k = 0; k < 100; ++k) values.insert(values.end(), {k * 373, k});
  ASSERT_TRUE(DftTableAdd(&t, static_cast<u32>(values.size()), 4096, values.data()));
  EXPECT_EQ(t.count, 1 + (447u - 374u));
  EXPECT_EQ(t.entries[373].block, -1);
}

TEST(DeltaBlocks, UnmatchedEndGoesLiterallyWithoutTheShortBlock) {
  // The new file ends in the old file's short last block, but unmatched
  // bytes come before it: its last 4096 bytes go literally.
  const std::string old = Random(2 * 4096 + 4095, 51);
  const std::string neu = Random(5000, 52) + old.substr(2 * 4096);
  struct Memory {
    const std::string* data;
  };
  auto read = [](void* ctx, u64 offset, u8* buffer, u32 size, u32* got) -> int {
    const std::string& d = *static_cast<Memory*>(ctx)->data;
    *got = offset >= d.size() ? 0 : static_cast<u32>(std::min<u64>(size, d.size() - offset));
    std::memcpy(buffer, d.data() + std::min<u64>(offset, d.size()), *got);
    return 0;
  };
  Memory oldFile{&old}, newFile{&neu};
  DftSender s;
  DftHistogram h;
  DftSenderStart(&s, read, &newFile, &h);
  ASSERT_TRUE(DftTableInit(&s.table, old.size()));
  DftChecksumList list;
  ASSERT_TRUE(DftGetNextChecksums(read, &oldFile, 0, &list));
  ASSERT_TRUE(DftTableAdd(&s.table, list.count, list.lastLength, list.values));
  ASSERT_TRUE(s.table.haveTail);
  std::vector<u32> literals;
  std::string sent;
  for (DftStep st = DftSenderNext(&s); st.op != DftOp::kEnd; st = DftSenderNext(&s)) {
    ASSERT_EQ(st.op, DftOp::kLiteral);
    literals.push_back(st.count);
    sent.append(reinterpret_cast<const char*>(st.data), st.count);
  }
  EXPECT_EQ(sent, neu);
  EXPECT_EQ(literals, (std::vector<u32>{4096, 5000 + 4095 - 2 * 4096, 4096}));
}

TEST(DeltaBlocks, UnusableChecksumListsAreRefused) {
  std::vector<u32> values(2050, 0);
  struct Case {
    u64 oldSize;
    u32 count, last;
    bool ok;
  } cases[] = {
      {12288, 6, 4096, true},
      {12288, 1026, 4096, false},  // more values than a list holds
      {12288, 5, 4096, false},     // odd
      {12288, 8, 4096, false},     // a block beyond the old file
      {10000, 6, 1808, true},      // the short last block
      {10000, 4, 1808, false},     // a short block that is not the last
      {10000, 6, 4097, false},
  };
  for (const Case& c : cases) {
    DftTable t;
    ASSERT_TRUE(DftTableInit(&t, c.oldSize));
    EXPECT_EQ(DftTableAdd(&t, c.count, c.last, values.data()), c.ok) << c.count << " " << c.last;
  }
}

TEST(DeltaBlocks, ReadsChecksumsPastFourGiB) {
  char tmpl[] = "/tmp/qfmsparse.XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const u64 at = (5ull << 30);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(at + 4096)), 0);
  std::string marker = Random(4096, 3);
  ASSERT_EQ(pwrite(fd, marker.data(), 4096, static_cast<off_t>(at)), 4096);
  int64_t h = fd;
  DftChecksumList list;
  auto read = [](void* ctx, u64 offset, u8* buffer, u32 size, u32* got) -> int {
    const ssize_t n = pread(static_cast<int>(*static_cast<int64_t*>(ctx)), buffer, size, static_cast<off_t>(offset));
    if (n < 0) return errno;
    *got = static_cast<u32>(n);
    return 0;
  };
  ASSERT_TRUE(DftGetNextChecksums(read, &h, static_cast<u32>(at / 4096), &list));
  ASSERT_EQ(list.count, 2u);
  EXPECT_EQ(list.values[0], DftBlockChecksum(reinterpret_cast<const u8*>(marker.data()), 4096));
  close(fd);
  unlink(tmpl);
}

// ---------------------------------------------------------------------------
// Plain transfers.

TEST_F(CopyTest, PlainFilesArriveWholeWithTimesAndMode) {
  const size_t sizes[] = {0, 1, 4095, 4096, 4097, (1 << 20) - 1, (1 << 20) + 1, 5 << 20};
  for (size_t size : sizes) {
    const std::string name = "f" + std::to_string(size);
    const std::string data = Random(size, static_cast<u32>(size));
    WriteFile(Src(name), data);
    struct timeval tv[2] = {{1500000000, 0}, {1600000000, 0}};
    utimes(Src(name).c_str(), tv);
    auto [a, b] = Send(name, 0);
    ASSERT_EQ(Read(Dst(name)), data) << size;
    struct stat st;
    ASSERT_EQ(stat(Dst(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000) << size;
    EXPECT_NE(st.st_mode & 0777, 0777u);
    const Rec* end = Find(a->reports, QFM_COPYEND);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->Word(1), 0u);
    const Rec* close = Find(b->sent, QFM_TRANSCLOSE);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->Word(0), 0u);
    EXPECT_EQ(close->Word(1), static_cast<u32>(size));  // the bytes received
  }
  EXPECT_EQ(List(root_ + "/dst").size(), std::size(sizes));  // no temporary file left
}

TEST_F(CopyTest, TreesWithEmptyDirectories) {
  mkdir(Src("tree").c_str(), 0755);
  mkdir(Src("tree/sub").c_str(), 0755);
  mkdir(Src("tree/empty").c_str(), 0755);
  mkdir(Src("tree/sub/deeper").c_str(), 0755);
  WriteFile(Src("tree/a.txt"), "alpha");
  WriteFile(Src("tree/sub/b.txt"), Random(9000, 1));
  WriteFile(Src("tree/sub/deeper/c.bin"), Random(5, 2));
  auto [a, b] = Send("tree\\*.*", kCopyRecurse);
  EXPECT_EQ(Read(Dst("a.txt")), "alpha");
  EXPECT_EQ(Read(Dst("sub/b.txt")), Read(Src("tree/sub/b.txt")));
  EXPECT_EQ(Read(Dst("sub/deeper/c.bin")), Read(Src("tree/sub/deeper/c.bin")));
  struct stat st;
  EXPECT_EQ(stat(Dst("empty").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_NE(Find(a->reports, QFM_COPYEND), nullptr);
  EXPECT_EQ(Find(a->reports, QFM_COPYEND)->Word(1), 0u);
}

TEST_F(CopyTest, MissingNamedFileEndsTheCopy) {
  auto [a, b] = Send("nothing.txt", 0);
  const Rec* end = Find(a->reports, QFM_COPYEND);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->Word(1), 35u);
  EXPECT_EQ(Find(a->sent, QFM_TRANSOPEN), nullptr);
}

TEST_F(CopyTest, MoveDeletesTheSourceOnlyAfterTheReceiverClosed) {
  WriteFile(Src("m.txt"), "move me");
  auto [a, b] = Send("m.txt", kCopyMove);
  EXPECT_EQ(Read(Dst("m.txt")), "move me");
  EXPECT_NE(access(Src("m.txt").c_str(), F_OK), 0);
  // A refused target keeps the source.
  WriteFile(Src("n.txt"), "stay");
  WriteFile(Dst("n.txt"), "old");
  auto [c, d] = Send("n.txt", kCopyMove | kCopySkipRefused);
  EXPECT_EQ(Read(Src("n.txt")), "stay");
  EXPECT_EQ(Read(Dst("n.txt")), "old");
}

TEST_F(CopyTest, SymlinkedTargetReplacesTheFileItNames) {
  mkdir((root_ + "/elsewhere").c_str(), 0755);
  WriteFile(root_ + "/elsewhere/real.txt", "old content");
  ASSERT_EQ(symlink((root_ + "/elsewhere/real.txt").c_str(), Dst("link.txt").c_str()), 0);
  WriteFile(Src("link.txt"), "new content");
  Send("link.txt", kOverwrite);
  struct stat st;
  ASSERT_EQ(lstat(Dst("link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Read(root_ + "/elsewhere/real.txt"), "new content");
  EXPECT_EQ(List(root_ + "/elsewhere"), std::vector<std::string>{"real.txt"});
}

TEST_F(CopyTest, ReceiverAnswersByTargetAndFlags) {
  WriteFile(Src("x.txt"), "new");
  struct Case {
    const char* name;
    bool exists;
    mode_t mode;
    u32 flags;
    u32 answer;
    std::string result;
  } cases[] = {
      {"keep", true, 0644, kCopySkipRefused, 36, "old"},
      {"over", true, 0644, kCopyOverwrite, 0, "new"},
      {"never", true, 0644, kCopyOverwrite | kCopyNeverOverwrite | kCopySkipRefused, 46, "old"},
      {"ro", true, 0444, kCopyOverwrite | kCopySkipRefused, 37, "old"},
      {"rook", true, 0444, kOverwrite, 0, "new"},
      {"check", false, 0644, kCopyCheckOnly | kCopySkipRefused, 35, ""},
      {"only", false, 0644, kCopyExistingOnly, 34, ""},
  };
  for (const Case& c : cases) {
    const std::string target = std::string("x_") + c.name + ".txt";
    if (c.exists) {
      WriteFile(Dst(target), "old");
      chmod(Dst(target).c_str(), c.mode);
    }
    auto [a, b] = Send("x.txt", c.flags, target);
    const Rec* ans = Find(b->sent, QFM_TRANSOPENANSNEW);
    ASSERT_NE(ans, nullptr) << c.name;
    EXPECT_EQ(ans->Word(1), c.answer) << c.name;
    EXPECT_EQ(Read(Dst(target)), c.result) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Delta transfers.

struct DeltaCase {
  const char* name;
  std::string oldData, newData;
  bool fewerBytes;  // the transfer must cost less than a plain one
};

TEST_F(CopyTest, DeltaRebuildsTheNewFile) {
  const std::string base = Random(64 * 4096 + 1808, 11);
  const std::string blockA = Random(4096, 12), blockB = Random(4096, 13);
  std::string swapped = base;
  swapped.replace(4096, 4096, base.substr(8192, 4096));
  swapped.replace(8192, 4096, base.substr(4096, 4096));
  std::string dup = blockA + blockA + blockB + blockA + Random(100, 14);
  const DeltaCase cases[] = {
      {"identical", base, base, true},
      {"appended", base, base + Random(5000, 15), true},
      {"inserted", base, Random(777, 16) + base, true},
      {"old_longer_same_blocks", base + std::string(1000, 'z'), base, false},
      {"duplicate_blocks", dup, blockB + blockA + blockA + dup, false},
      {"short_last_block", base.substr(0, 10000), base.substr(0, 10000) + "x", false},
      {"swapped", base, swapped, false},
      {"new_below_block", base, base.substr(0, 4000), false},
  };
  for (const DeltaCase& c : cases) {
    const std::string name = std::string(c.name) + ".bin";
    WriteFile(Src(name), c.newData);
    WriteFile(Dst(name), c.oldData);
    auto [a, b] = Send(name, kCopyDelta | kOverwrite);
    ASSERT_EQ(Read(Dst(name)), c.newData) << c.name;
    const Rec* close = Find(b->sent, QFM_TRANSCLOSE);
    ASSERT_NE(close, nullptr) << c.name;
    EXPECT_EQ(close->Word(0), 0u) << c.name;
    if (c.fewerBytes) {
      EXPECT_EQ(Count(b->sent, QFM_DELTAPLAIN), 0) << c.name;
      EXPECT_LT(a->wireBytes, c.newData.size() / 2) << c.name;
    }
  }
  EXPECT_EQ(List(root_ + "/dst").size(), std::size(cases));  // no temporary file left
}

TEST_F(CopyTest, ShortLastBlockIsReferencedByTheReceiversNumber) {
  // 2 full blocks and a short one; whole blocks are put in front, so the
  // short block ends the new file at another block number than the old.
  const std::string old = Random(2 * 4096 + 1808, 21);
  WriteFile(Dst("t.bin"), old);
  WriteFile(Src("t.bin"), Random(3 * 4096, 22) + old);
  auto [a, b] = Send("t.bin", kCopyDelta | kOverwrite);
  EXPECT_EQ(Read(Dst("t.bin")), Read(Src("t.bin")));
  EXPECT_EQ(Count(b->sent, QFM_DELTAPLAIN), 0);
  const Rec* run = Find(a->sent, QFM_DELTAINDICES);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->Word(0), 3u);  // blocks 0, 1 and the short block 2
  EXPECT_EQ(run->Word(1), 0u);
}

TEST_F(CopyTest, IdenticalFileIsKeptWithoutWriting) {
  const std::string data = Random(5 * 4096, 31);
  WriteFile(Src("same.bin"), data);
  WriteFile(Dst("same.bin"), data);
  struct stat before, after;
  stat(Dst("same.bin").c_str(), &before);
  auto [a, b] = Send("same.bin", kCopyDelta | kOverwrite);
  stat(Dst("same.bin").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(Count(b->sent, QFM_DELTADONE), 1);
  EXPECT_EQ(Count(a->sent, QFM_DELTALITERAL), 0);
}

// A receiving session fed by hand, as a foreign sender would.
class ReceiverTest : public CopyTest {
 protected:
  End* Open(const std::string& name, u64 size, u32 flags) {
    End* b = Make(false, 0x301);
    QfmTransOpen o{};
    o.flags = flags;
    o.size = KYU64{static_cast<u32>(size >> 32), static_cast<u32>(size)};
    std::snprintf(o.name, sizeof o.name, "%s", Guest(Dst(name)).c_str());
    Request(b, QFM_TRANSOPEN, &o, sizeof o);
    return b;
  }
  void Feed(End* b, u16 code, const void* body = nullptr, u16 length = 0) { Request(b, code, body, length); }
  void Words(End* b, u16 code, u32 x, u32 y) {
    const u32 w[2] = {x, y};
    Feed(b, code, w, 8);
  }
  static u32 Sum(const std::string& data) {
    DftHistogram h;
    DftHistogramClear(&h);
    DftHistogramAdd(&h, reinterpret_cast<const u8*>(data.data()), data.size());
    return DftHistogramChecksum(&h);
  }
};

TEST_F(ReceiverTest, OldFileLongerWithTheSameBlockCountIsNotKept) {
  const std::string old = Random(12000, 41), neu = old.substr(0, 10000);
  WriteFile(Dst("l.bin"), old);
  End* b = Open("l.bin", neu.size(), kCopyDelta | kOverwrite);
  ASSERT_NE(Find(b->sent, QFM_TRANSOPENANS), nullptr);
  Words(b, QFM_DELTAINDICES, 3, 0);  // "the whole file is block 0 on"
  EXPECT_EQ(Count(b->sent, QFM_DELTADONE), 0);
  EXPECT_EQ(Read(Dst("l.bin")), old);
}

TEST_F(ReceiverTest, BadReferencesAndChecksumsRevertToPlain) {
  const std::string old = Random(3 * 4096, 42), neu = Random(20000, 43);
  WriteFile(Dst("r.bin"), old);
  End* b = Open("r.bin", neu.size(), kCopyDelta | kOverwrite);
  const u32 beyond = 3;
  Feed(b, QFM_DELTAINDEX, &beyond, 4);
  ASSERT_EQ(Count(b->sent, QFM_DELTAPLAIN), 1);
  // The plain data then goes to a new temporary file; the received count
  // starts again.
  for (size_t at = 0; at < neu.size(); at += 4096) {
    const std::string part = neu.substr(at, 4096);
    Feed(b, QFM_TRANSDATA, part.data(), static_cast<u16>(part.size()));
  }
  const u32 sum = Sum(neu);
  Feed(b, QFM_TRANSDATAEND, &sum, 4);
  const Rec* close = Find(b->sent, QFM_TRANSCLOSE);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->Word(0), 0u);
  EXPECT_EQ(close->Word(1), neu.size());
  EXPECT_EQ(Read(Dst("r.bin")), neu);
  EXPECT_EQ(List(root_ + "/dst"), std::vector<std::string>{"r.bin"});
}

TEST_F(ReceiverTest, DataBeyondTheAnnouncedSizeRevertsToPlain) {
  const std::string old = Random(4 * 4096, 45);
  WriteFile(Dst("s.bin"), old);
  End* b = Open("s.bin", 9000, kCopyDelta | kOverwrite);
  Words(b, QFM_DELTAINDICES, 2, 0);  // 8192 bytes
  EXPECT_EQ(Count(b->sent, QFM_DELTAPLAIN), 0);
  Words(b, QFM_DELTAINDICES, 1, 2);  // 4096 more would pass 9000
  EXPECT_EQ(Count(b->sent, QFM_DELTAPLAIN), 1);
  WriteFile(Dst("t.bin"), old);
  End* c = Open("t.bin", 9000, kCopyDelta | kOverwrite);
  const std::string big(4096, 'x');
  for (int i = 0; i < 3; ++i) Feed(c, QFM_DELTALITERAL, big.data(), 4096);
  EXPECT_EQ(Count(c->sent, QFM_DELTAPLAIN), 1);
  EXPECT_EQ(Read(Dst("s.bin")), old);
  EXPECT_EQ(Read(Dst("t.bin")), old);
}

TEST_F(ReceiverTest, ChecksumListsStopWhenTheDeltaReverts) {
  const std::string old = Random(700 * 4096, 44);  // two lists
  WriteFile(Dst("c.bin"), old);
  End* b = Open("c.bin", old.size(), kCopyDelta | kOverwrite);
  EXPECT_EQ(Count(b->sent, QFM_TRANSCHECKSUM), 1);  // the second waits for room
  const u32 wrong = 1;
  Feed(b, QFM_DELTACHECK, &wrong, 4);
  ASSERT_EQ(Count(b->sent, QFM_DELTAPLAIN), 1);
  b->outBytes = 0;
  for (int i = 0; i < 5; ++i) CMExecuteState(b->s, nullptr);
  EXPECT_EQ(Count(b->sent, QFM_TRANSCHECKSUM), 1);
  EXPECT_EQ(Count(b->sent, QFM_DELTACHECKSUMSEND), 0);
}

TEST_F(ReceiverTest, RightsOfADirectSession) {
  struct Case {
    u32 rights;
    u16 code;
    u32 flags;
    u16 answerCode;
    u32 error;
  } cases[] = {
      {0x100, QFM_COPY, 0, QFM_COPYEND, 14},
      {0x200, QFM_COPY, kCopyMove, QFM_COPYEND, 15},
      {0x200, QFM_COPY, kCopyDeleteOnly, QFM_COPYEND, 15},
      {0x200, QFM_TRANSOPEN, 0, QFM_TRANSOPENANSNEW, 15},
      {0x200, QFM_TRANSOPENDIR, 0, QFM_TRANSCLOSEDIR, 15},
  };
  WriteFile(Src("r.txt"), "data");
  for (const Case& c : cases) {
    End* e = Make(false, c.rights);
    if (c.code == QFM_COPY) {
      Copy(e, Src("r.txt"), Dst(""), c.flags);
    } else {
      QfmTransOpen o{};
      std::snprintf(o.name, sizeof o.name, "%s", Guest(Dst("made")).c_str());
      Request(e, c.code, &o, sizeof o);
    }
    const std::vector<Rec>& out = c.code == QFM_COPY ? e->reports : e->sent;
    const Rec* r = Find(out, c.answerCode);
    ASSERT_NE(r, nullptr) << c.code;
    EXPECT_EQ(r->Word(c.code == QFM_TRANSOPENDIR ? 0 : 1), c.error) << c.code;
    EXPECT_EQ(Find(e->sent, QFM_TRANSOPEN), nullptr);
  }
  EXPECT_TRUE(List(root_ + "/dst").empty());
}

// ---------------------------------------------------------------------------
// Failures and interruptions: the target holds its old or its new content.

TEST_F(CopyTest, InterruptedTransfersLeaveTheOldFile) {
  const std::string old = Random(300000, 51), neu = old + Random(70000, 52);
  for (bool delta : {false, true}) {
    for (int cutAfter : {1, 2, 3, 10, 40, 80, 92, 93, 1000}) {
      WriteFile(Src("i.bin"), neu);
      WriteFile(Dst("i.bin"), old);
      End* a = Make(false, 0x301);
      End* b = Make(false, 0x301);
      Copy(a, Src("i.bin"), Dst(""), kOverwrite | (delta ? kCopyDelta : 0));
      Pump(a, b, nullptr, static_cast<size_t>(cutAfter));
      CMDestroy(b->s, true);
      b->s = nullptr;
      const std::string now = Read(Dst("i.bin"));
      EXPECT_TRUE(now == old || now == neu) << delta << " " << cutAfter;
      EXPECT_EQ(List(root_ + "/dst"), std::vector<std::string>{"i.bin"}) << delta << " " << cutAfter;
      CMDestroy(a->s, true);
      a->s = nullptr;
    }
  }
}

TEST_F(CopyTest, KeptPartialDataStaysUnderItsTemporaryName) {
  const std::string old = "old content", neu = Random(100000, 53);
  WriteFile(Src("k.bin"), neu);
  WriteFile(Dst("k.bin"), old);
  End* a = Make(false, 0x301);
  End* b = Make(false, 0x301);
  Copy(a, Src("k.bin"), Dst(""), kOverwrite | kCopyKeepPartial);
  Pump(a, b, nullptr, 6);  // the answer's end and a few data records
  CMDestroy(b->s, true);
  b->s = nullptr;
  EXPECT_EQ(Read(Dst("k.bin")), old);
  const auto names = List(root_ + "/dst");
  ASSERT_EQ(names.size(), 2u);
  const std::string partial = Read(Dst(names[0] == "k.bin" ? names[1] : names[0]));
  EXPECT_FALSE(partial.empty());
  EXPECT_EQ(partial, neu.substr(0, partial.size()));
}

int gFailAt = -1;
int gFailErrno = 0;
u64 gWritten = 0;
int FailingWrite(int64_t h, const void* b, u32 n) {
  if (gFailAt >= 0 && gWritten + n > static_cast<u64>(gFailAt)) {
    gFailAt = -1;  // once
    return gFailErrno;
  }
  gWritten += n;
  return KYFileWrite(h, b, n);
}

TEST_F(CopyTest, WriteFailuresKeepTheOldContent) {
  const std::string old = Random(20000, 61), neu = Random(3 << 20, 62);
  for (int err : {ENOSPC, EIO}) {
    WriteFile(Src("w.bin"), neu);
    WriteFile(Dst("w.bin"), old);
    gWritten = 0;
    gFailAt = 1 << 20;
    gFailErrno = err;
    gQfmCopyWrite = FailingWrite;
    auto [a, b] = Send("w.bin", kOverwrite | kCopySkipRefused);
    gQfmCopyWrite = KYFileWrite;
    const Rec* close = Find(b->sent, QFM_TRANSCLOSE);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->Word(0), 80u);
    EXPECT_EQ(close->Word(1), static_cast<u32>(err));
    EXPECT_EQ(Read(Dst("w.bin")), old);
    EXPECT_EQ(List(root_ + "/dst"), std::vector<std::string>{"w.bin"});
  }
}

// A real full file system: a small tmpfs in a mount namespace of a child.
TEST_F(CopyTest, FullFileSystemKeepsTheOldContent) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const std::string old = Random(10000, 65), neu = Random(400000, 66);
  WriteFile(Src("full.bin"), neu);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child runs the copy in a mount namespace of its own and tells
    // the outcome by its exit code.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", Dst("").c_str(), "tmpfs", 0, "size=64k") != 0)
      _exit(3);
    WriteFile(Dst("full.bin"), old);
    auto [a, b] = Send("full.bin", kOverwrite | kCopySkipRefused);
    const Rec* close = Find(b->sent, QFM_TRANSCLOSE);
    int code = 0;
    if (close == nullptr || close->Word(0) != 80 || close->Word(1) != ENOSPC) code = 4;
    if (Read(Dst("full.bin")) != old) code = 5;
    if (List(root_ + "/dst") != std::vector<std::string>{"full.bin"}) code = 6;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "4: no ENOSPC answer, 5: old content lost, 6: file left";
}

TEST_F(CopyTest, DeltaWriteFailureFallsBackToPlain) {
  const std::string old = Random(40 * 4096, 63), neu = Random(5000, 64) + old;
  WriteFile(Src("d.bin"), neu);
  WriteFile(Dst("d.bin"), old);
  gWritten = 0;
  gFailAt = 0;
  gFailErrno = ENOSPC;
  gQfmCopyWrite = FailingWrite;
  auto [a, b] = Send("d.bin", kOverwrite | kCopyDelta);
  EXPECT_EQ(Count(b->sent, QFM_DELTAPLAIN), 1);
  EXPECT_EQ(Read(Dst("d.bin")), neu);
  bool errorReported = false;
  for (const Rec& r : b->reports)
    if (r.code == QFM_INFO && r.Word(1) == kInfoReceiveProgress && r.Word(2) == 80) errorReported = true;
  EXPECT_TRUE(errorReported);
  EXPECT_EQ(List(root_ + "/dst"), std::vector<std::string>{"d.bin"});
}

TEST_F(CopyTest, ConcurrentReceivesInOneDirectoryKeepTheirTemporaryFiles) {
  const std::string one = Random(300000, 71), two = Random(300000, 72);
  WriteFile(Src("one.bin"), one);
  WriteFile(Src("two.bin"), two);
  End* a1 = Make(false, 0x301);
  End* b1 = Make(false, 0x301);
  End* a2 = Make(false, 0x301);
  End* b2 = Make(false, 0x301);
  Copy(a1, Src("one.bin"), Dst(""), 0);
  Copy(a2, Src("two.bin"), Dst(""), 0);
  // Both open their temporary files before either finishes.
  for (int i = 0; i < 200; ++i) {
    Pump(a1, b1, [&] { return Count(a1->sent, QFM_TRANSDATA) > 2; });
    Pump(a2, b2, [&] { return Count(a2->sent, QFM_TRANSDATA) > 2; });
  }
  Pump(a1, b1);
  Pump(a2, b2);
  EXPECT_EQ(Read(Dst("one.bin")), one);
  EXPECT_EQ(Read(Dst("two.bin")), two);
}

TEST_F(CopyTest, SecondSessionWaitsForAFileInTransfer) {
  const std::string data = Random(200000, 81);
  WriteFile(Src("shared.bin"), data);
  End* a1 = Make(false, 0x301);
  End* b1 = Make(false, 0x301);
  End* a2 = Make(false, 0x301);
  End* b2 = Make(false, 0x301);
  mkdir(Dst("2").c_str(), 0755);
  Copy(a1, Src("shared.bin"), Dst(""), 0);
  Pump(a1, b1, [&] { return Count(a1->sent, QFM_TRANSDATA) > 0; });
  Copy(a2, Src("shared.bin"), Dst("2/"), 0);
  Pump(a2, b2, [&] { return InfoTypes(a2).size() >= 2; });
  ASSERT_FALSE(InfoTypes(a2).empty());  // not passed over as its own file
  for (u32 t : InfoTypes(a2)) EXPECT_TRUE(t == kInfoSendStart || t == kInfoWaiting) << t;
  EXPECT_EQ(InfoTypes(a2).back(), kInfoWaiting);
  Pump(a1, b1);
  Pump(a2, b2);
  EXPECT_EQ(Read(Dst("shared.bin")), data);
  EXPECT_EQ(Read(Dst("2/shared.bin")), data);
}

// ---------------------------------------------------------------------------
// Reports.

TEST_F(CopyTest, ReportsNameTheSideAndSkipReadProgress) {
  WriteFile(Src("r.txt"), Random(10000, 91));
  for (bool managed : {false, true}) {
    End* a = Make(managed, 0x301);
    End* b = Make(false, 0x301);
    Copy(a, Src("r.txt"), Dst(""), kOverwrite);
    Pump(a, b);
    const std::vector<u32> types = InfoTypes(a);
    EXPECT_EQ(std::count(types.begin(), types.end(), kInfoSendProgress), 0);
    ASSERT_FALSE(a->reports.empty());
    const Rec& first = a->reports.front();
    EXPECT_EQ(first.Word(1), kInfoSendStart);
    EXPECT_EQ(first.Text(), std::string(managed ? "Guest:" : "Host:") + "\"" + Guest(Src("r.txt")) + "\"");
    for (const Rec& r : a->reports)
      if (r.code == QFM_INFO && r.Word(1) == kInfoSendOpened) {
        EXPECT_EQ(r.Word(2), 0u);
        EXPECT_EQ(r.Word(3), 10000u);
        EXPECT_EQ(r.Text(), "");  // below 4 GiB: no high byte
      }
    EXPECT_EQ(InfoTypes(b).front(), kInfoReceiveStart);
    EXPECT_EQ(InfoTypes(b).back(), kInfoReceiveClosed);
  }
}

TEST_F(CopyTest, LargeSourceAnnouncesItsFullSize) {
  const int fd = open(Src("big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(5ull << 30)), 0);
  close(fd);
  End* a = Make(false, 0x301);
  Copy(a, Src("big.bin"), Dst(""), 0);
  const Rec* open = Find(a->sent, QFM_TRANSOPEN);
  ASSERT_NE(open, nullptr);
  QfmTransOpen o;
  std::memcpy(&o, open->body.data(), sizeof o);
  EXPECT_EQ(o.size.high, 1u);
  EXPECT_EQ(o.size.low, 0x40000000u);
  for (const Rec& r : a->reports)
    if (r.code == QFM_INFO && r.Word(1) == kInfoSendOpened) EXPECT_EQ(r.Text(), "\x01");
}

// The host's log lines of a file: opened with the first progress, closed
// with the file's end; a cancelled file says so.
std::vector<std::string> gLogTexts;
u32 LogRecorder(_QFM_POST* post) {
  if (post->code == QFM_POST_LOG) gLogTexts.emplace_back(reinterpret_cast<const char*>(post->data + 8));
  return 0;
}

TEST_F(CopyTest, HostLogLinesOfSentReceivedAndCancelledFiles) {
  const QfmInitRecord saved = gQfm.init;
  gQfm.init.post = LogRecorder;
  gQfm.init.mask = 0x1F;
  const std::string data = Random(200000, 95);
  WriteFile(Src("log.bin"), data);
  const std::string name = Guest(Src("log.bin")), target = Guest(Dst("log.bin"));
  gLogTexts.clear();
  Send("log.bin", 0);
  const std::vector<std::string> done = gLogTexts;
  gLogTexts.clear();
  End* a = Make(false, 0x301);
  End* b = Make(false, 0x301);
  Copy(a, Src("log.bin"), Dst("again/"), 0);
  Pump(a, b, [&] { return Count(a->sent, QFM_TRANSDATA) >= 3; });
  const u32 id = CMSessionId(a->s);
  Request(a, QFM_CANCEL, &id, 4);
  Pump(a, b);
  const std::vector<std::string> cancelled = gLogTexts;
  gQfm.init = saved;
  auto has = [](const std::vector<std::string>& v, const std::string& t) {
    return std::find(v.begin(), v.end(), t) != v.end();
  };
  EXPECT_TRUE(has(done, "Receiving : " + target));
  EXPECT_TRUE(has(done, "Received : " + target));
  EXPECT_TRUE(has(done, "Sent : " + name));
  EXPECT_TRUE(has(cancelled, "Received (Cancelled) : " + Guest(Dst("again/log.bin")) + " "));
  EXPECT_TRUE(has(cancelled, "Sent (Cancelled) : " + name + " "));
  EXPECT_NE(access(Dst("again/log.bin").c_str(), F_OK), 0);  // the partial file went
  const Rec* end = Find(a->reports, QFM_COPYEND);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->Word(1), 5u);
}

// ---------------------------------------------------------------------------
// Managed sessions: this host calls the peer for the guest.

TEST_F(CopyTest, ManagedSessionStartsAndCopiesBothWays) {
  auto [m, d] = Managed(0x301, 0x301);
  const u32 id = CMSessionId(m->s);
  ASSERT_EQ(m->reports.size(), 1u);
  EXPECT_EQ(m->reports[0].code, QFM_SESSION);
  EXPECT_EQ(m->reports[0].Word(0), id);
  EXPECT_EQ(m->reports[0].body.size(), 4 + sizeof(QfmInitInfo));
  EXPECT_EQ(CMSessionId(d->s), id);  // the peer took the identifier
  const std::string out = Random(70000, 61), in = Random(9000, 62);
  WriteFile(Src("out.bin"), out);
  WriteFile(Dst("in.bin"), in);
  for (bool peerSource : {false, true}) {
    m->reports.clear();
    if (peerSource)
      Copy(m, Dst("in.bin"), Src(""), kOverwrite | kCopyPeerIsSource);
    else
      Copy(m, Src("out.bin"), Dst(""), kOverwrite);
    Pump(m, d);
    const Rec* end = Find(m->reports, QFM_COPYEND);
    ASSERT_NE(end, nullptr) << peerSource;
    EXPECT_EQ(end->Word(0), id);
    EXPECT_EQ(end->Word(1), 0u);
    EXPECT_EQ(Count(m->reports, QFM_COPYEND), 1);
    EXPECT_EQ(Find(d->reports, QFM_COPYEND), nullptr);  // reported on the line only
  }
  EXPECT_EQ(Read(Dst("out.bin")), out);
  EXPECT_EQ(Read(Src("in.bin")), in);
  // The peer's file events reach the guest as they came.
  EXPECT_NE(Find(m->reports, QFM_INFO), nullptr);
}

TEST_F(CopyTest, ManagedSessionRefusesAPeerOfAnotherKind) {
  End* m = Make(true, 0x301);
  QfmInitInfo p = Rights(0x301);
  p.sessionKind = 1;
  Request(m, QFM_INITINFO, &p, sizeof p);
  ASSERT_EQ(m->reports.size(), 1u);
  EXPECT_EQ(m->reports[0].code, QFM_ERRORINFO);
  EXPECT_EQ(m->reports[0].Word(0), 8u);
  EXPECT_TRUE(m->sent.empty());
}

TEST_F(CopyTest, ManagedCopyChecksBothSides) {
  const std::string temp = root_ + "/temp", config = root_ + "/config/";
  mkdir(temp.c_str(), 0700);
  mkdir(config.c_str(), 0755);
  mkdir((config + "Messages").c_str(), 0755);
  QfmSetFolders(temp.c_str(), config.c_str());
  WriteFile(Src("c.txt"), "checked");
  WriteFile(temp + "/SI_OUT.XML", "inventory");
  constexpr u32 kInv = 0x40000, kMsg = 0x10000;
  struct Case {
    const char* what;
    u32 local, peer, local2, peer2, flags;
    std::string source, destination;
    u32 error;  // 0: allowed
  } cases[] = {
      {"plain", 0x300, 0x300, 0, 0, 0, Src("c.txt"), Dst(""), 0},
      {"host cannot read", 0x100, 0x300, 0, 0, 0, Src("c.txt"), Dst(""), 14},
      {"peer cannot write", 0x300, 0x200, 0, 0, 0, Src("c.txt"), Dst(""), 15},
      {"move, host cannot write", 0x200, 0x300, 0, 0, kCopyMove, Src("c.txt"), Dst(""), 15},
      {"delete only, host cannot write", 0x200, 0x300, 0, 0, kCopyDeleteOnly, Src("c.txt"), Dst(""), 15},
      {"peer source cannot read", 0x300, 0x100, 0, 0, kCopyPeerIsSource, Src("c.txt"), Dst(""), 14},
      {"host destination cannot write", 0x200, 0x300, 0, 0, kCopyPeerIsSource, Src("c.txt"), Dst(""), 15},
      {"inventory out", 0, 0x300, kInv, 0, 0, "%TEMP%\\SI_OUT.XML", Dst(""), 0},
      {"inventory out needs the right", 0, 0x300, 0, 0, 0, "%TEMP%\\SI_OUT.XML", Dst(""), 14},
      {"inventory in", 0x300, 0, 0, kInv, 0, Src("c.txt"), "%TEMP%\\InvCuItm.xml", 0},
      {"message", 0x300, 0, 0, kMsg, 0, Src("c.txt"), "%RootConfig%Messages\\m.txt", 0},
      {"not the message folder", 0x300, 0, 0, kMsg, 0, Src("c.txt"), "%RootConfig%MessagesX\\m.txt", 15},
  };
  for (const Case& c : cases) {
    auto [m, d] = Managed(c.local, c.peer, c.local2, c.peer2);
    m->reports.clear();
    QfmCopyRequest r{};
    r.sessionId = CMSessionId(m->s);
    r.flags = c.flags;
    std::snprintf(r.source, sizeof r.source, "%s", c.source[0] == '%' ? c.source.c_str() : Guest(c.source).c_str());
    std::snprintf(r.destination, sizeof r.destination, "%s",
                  c.destination[0] == '%' ? c.destination.c_str() : Guest(c.destination).c_str());
    const size_t sentBefore = m->sent.size();
    Request(m, QFM_COPY, &r, sizeof r);
    const Rec* end = Find(m->reports, QFM_COPYEND);
    if (c.error != 0) {
      ASSERT_NE(end, nullptr) << c.what;
      EXPECT_EQ(end->Word(1), c.error) << c.what;
      EXPECT_EQ(end->Word(2), 0u) << c.what;
      EXPECT_EQ(m->sent.size(), sentBefore) << c.what;  // nothing started or forwarded
    } else {
      EXPECT_TRUE(end == nullptr || (end->Word(1) != 14 && end->Word(1) != 15)) << c.what;
      EXPECT_GT(m->sent.size(), sentBefore) << c.what;  // a file opened on the peer
    }
    Pump(m, d);
  }
  EXPECT_EQ(Read(Dst("SI_OUT.XML")), "inventory");
}

TEST_F(CopyTest, ManagedSessionForwardsRemoteCommands) {
  auto [m, d] = Managed(0x301, 0x301);
  const u32 id = CMSessionId(m->s);
  struct Case {
    u16 code;
    u32 second;     // the second word of the body
    bool forwarded;
  } cases[] = {
      {QFM_RUN, 0, true},      {QFM_RUNNEW, 0, true},  {QFM_CANCELRUN, 0, true}, {QFM_DELETE, 0, true},
      {QFM_CANCELDELETE, 0, true}, {QFM_LOGOFF, 0, true}, {QFM_RESTART, 0, true}, {QFM_POWEROFF, 0, true},
      {QFM_LOCK, 0, true},     {QFM_USERCMD, 0, true}, {QFM_BROWSE, 0, true},   {QFM_BROWSE, 1, false},
  };
  for (const Case& c : cases) {
    m->sent.clear();
    m->reports.clear();
    u8 body[1600] = {};
    std::memcpy(body, &id, 4);
    std::memcpy(body + 4, &c.second, 4);
    const u32 sub = 4;  // a browse step that needs no path: the drive list
    std::memcpy(body + 8, &sub, 4);
    // Each request with its own layout (texts empty).
    const u16 length = c.code == QFM_RUN      ? 12 + 560 + 1
                       : c.code == QFM_RUNNEW ? 16 + 560 + 560 + 33 + 65 + 257
                       : c.code == QFM_BROWSE ? 12 + 1
                       : c.code == QFM_DELETE || c.code == QFM_USERCMD ? 8 + 560
                                                                       : 4;
    Request(m, c.code, body, length);
    if (c.forwarded) {
      ASSERT_FALSE(m->sent.empty()) << c.code;
      EXPECT_EQ(m->sent[0].code, c.code);
      EXPECT_EQ(m->sent[0].Word(0), id);
      EXPECT_TRUE(m->reports.empty()) << c.code;  // the peer answers
    } else {
      EXPECT_TRUE(m->sent.empty()) << c.code;
      ASSERT_NE(Find(m->reports, QFM_BROWSEEND), nullptr);
    }
    m->outbox.clear();
    m->outBytes = 0;
  }
  // Forwarded commands are answered by the peer, through this session.
  m->reports.clear();
  u32 user[142] = {id};
  Request(m, QFM_USERCMD, user, 8 + 560);
  Pump(m, d);
  const Rec* answer = Find(m->reports, QFM_USERCMDEND);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->Word(0), id);
}

TEST_F(CopyTest, ManagedCancelAnswersItsTime) {
  struct Case {
    u32 speed, seconds, flags;
    bool idle, forwarded;
  } cases[] = {
      {0, 45, 0, true, false},
      {652, 45, 0, true, false},
      {1000, 30, 0, true, false},
      {1000, 30, kCopyPeerIsSource, false, true},
  };
  WriteFile(Dst("never.txt"), "x");
  for (const Case& c : cases) {
    auto [m, d] = Managed(0x301, 0x301);
    m->lineSpeed = c.speed;
    if (c.flags) {
      Copy(m, Dst("missing-*.txt"), Src(""), c.flags);
      Pump(m, d);
    }
    m->reports.clear();
    m->sent.clear();
    const u32 id = CMSessionId(m->s);
    Request(m, QFM_CANCEL, &id, 4);
    ASSERT_FALSE(m->reports.empty());
    EXPECT_EQ(m->reports[0].code, QFM_CANCELTIME);
    EXPECT_EQ(m->reports[0].Word(0), id);
    EXPECT_EQ(m->reports[0].Word(1), c.seconds) << c.speed;
    EXPECT_EQ(Find(m->reports, QFM_IDLE) != nullptr, c.idle);
    EXPECT_EQ(Find(m->sent, QFM_CANCEL) != nullptr, c.forwarded);
  }
}

TEST(CopyLocks, TableResults) {
  const std::string base = "/tmp/qfm-lock-test-";
  EXPECT_EQ(CMLockFile((base + "a").c_str(), 0, 7), 0);
  EXPECT_EQ(CMLockFile((base + "A").c_str(), 0, 7), 1);  // not busy yet: another transfer's
  CMLockBusy((base + "a").c_str());
  EXPECT_EQ(CMLockFile((base + "a").c_str(), 0, 7), 2);  // busy under this key
  EXPECT_EQ(CMLockFile((base + "a").c_str(), 0, 8), 1);  // busy under another key
  EXPECT_EQ(CMLockFile((base + "x").c_str(), 1, 8), 0);
  EXPECT_EQ(CMLockFile((base + "x").c_str(), 0, 9), 2);  // exclusive
  std::vector<std::string> names;
  u8 result = 0;
  for (int i = 0; i < 100 && result == 0; ++i) {
    names.push_back(base + "fill" + std::to_string(i));
    result = CMLockFile(names.back().c_str(), 0, 1);
  }
  EXPECT_EQ(result, 3);  // the table is full
  for (const std::string& n : names) CMLockFree(n.c_str());
  CMLockFree((base + "a").c_str());
  CMLockFree((base + "x").c_str());
  EXPECT_EQ(CMLockFile((base + "a").c_str(), 0, 8), 0);
  CMLockFree((base + "a").c_str());
}

}  // namespace
