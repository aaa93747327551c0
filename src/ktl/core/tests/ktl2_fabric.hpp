// A deterministic test bed for level 2: several level-2 stacks joined by a
// seeded lossy fabric that stands in for levels 0 and 1 of one net (net 7).
// Time is driven by the test: one Step() delivers the packets due, runs one
// timer pass on every node and reports room on its net to every node that
// wants it (as level 1 does when a net's send ring has emptied and level 2
// has packets waiting) while they send, up to roomPerTick times: the net
// carries that many rounds of packets per tick.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ktl/core/ktl2.hpp"

namespace ktl2test {

constexpr u8 kNet = 7;

inline KtlName Name(const std::string& text) {
  KtlName n;
  std::memset(n.KtlNameBytes, ' ', sizeof(n.KtlNameBytes));
  std::memcpy(n.KtlNameBytes, text.data(), std::min<size_t>(text.size(), 32));
  return n;
}

// A DCB with room for the test's bookkeeping behind it.
struct TestDcb {
  DCB dcb{};
  int posts = 0;
  std::function<void(TestDcb*)> onPost;
};

inline void TestPost(DCB* d) {
  auto* t = reinterpret_cast<TestDcb*>(d);
  ++t->posts;
  if (t->onPost) t->onPost(t);
}

struct Fabric;

struct Frame {
  int to;  // node index
  u32 due;
  std::vector<u8> bytes;
};

struct Node {
  Fabric* fabric = nullptr;
  int index = 0;
  u8 station[6] = {};
  GlopMain glop{};
  std::vector<KyCb> ports;
  std::vector<u8> names;
  Ktl2Stack stack;
  std::atomic<u8> roomWanted{1};  // the flag level 2 keeps for level 0
  bool down = false;

  void AddName(const std::string& text) {
    for (size_t i = 0; i < names.size(); i += KTL_NAME_ENTRY_LEN) {
      if (names[i] == 0) {
        names[i] = 1;
        KtlName n = Name(text);
        std::memcpy(&names[i + 1], n.KtlNameBytes, 32);
        return;
      }
    }
  }
  u8 Submit(TestDcb* t) {
    t->dcb.DCbPostRoutine = TestPost;
    return Ktl2StackSubmit(&stack, &t->dcb);
  }
  u16 PortsInUse() { return K2xCountPortsInUse(&stack); }
};

struct Fabric {
  explicit Fabric(u32 seed) : rng(seed) {}
  ~Fabric() {
    for (auto& n : nodes) Ktl2Close(&n->stack);
  }

  std::mt19937 rng;
  u32 dropPerMille = 0, dupPerMille = 0, reorderPerMille = 0, corruptPerMille = 0;
  u16 maxPacket = 4096;
  u32 roomPerTick = 256;
  u32 now = 0;
  std::deque<Frame> inflight;
  std::vector<std::unique_ptr<Node>> nodes;
  // Returns false to lose the packet (from node, to node, memory-form packet).
  std::function<bool(int, int, const u8*)> filter;
  // Called with every packet a node sends, before faults.
  std::function<void(int, const u8*)> tap;
  // Returns true to refuse a packet as a full send buffer (301, not sent).
  std::function<bool(int, const u8*)> full;
  u32 sent = 0, lost = 0, corrupted = 0, rejected = 0;

  Node* Add(u8 id, u16 portCount = 32) {
    auto node = std::make_unique<Node>();
    Node* n = node.get();
    n->fabric = this;
    n->index = static_cast<int>(nodes.size());
    u8 st[6] = {0x02, 0, 0, 0, 0, id};
    std::memcpy(n->station, st, 6);
    n->ports.resize(portCount);
    n->names.assign(16 * KTL_NAME_ENTRY_LEN, 0);
    GlopMain& g = n->glop;
    g.PortTable = n->ports.data();
    g.PortCount = portCount;
    g.NameTable = n->names.data();
    g.NameCount = 16;
    g.K2MaCallRetry = 10;
    g.K2MaCallTimo = 54;
    g.K2MaMoreSendTimeOutTimes = 10;
    g.AddNameInterval = 3;
    std::memcpy(n->stack.ownStation, st, 6);
    n->stack.roomWanted = &n->roomWanted;
    n->stack.lower.ctx = n;
    n->stack.lower.send = &Fabric::Send;
    n->stack.lower.netStatus = [](void* ctx, const KtlAddr*) -> u8 {
      return static_cast<Node*>(ctx)->down ? K0ST_HUNG_UP : K0ST_SESSION;
    };
    n->stack.lower.netMaxPacket = [](void* ctx, const KtlAddr*) -> u16 {
      return static_cast<Node*>(ctx)->fabric->maxPacket;
    };
    n->stack.lower.netProtocol = [](void*, const KtlAddr*) -> u8 { return KTL_PROT_MEMORY; };
    n->stack.lower.netOf = [](void* ctx, const KtlAddr*, K2NetView* out) -> u8 {
      *out = K2NetView{};
      out->protocol = KTL_PROT_MEMORY;
      out->status = K0ST_SESSION;
      out->subNet = kNet;
      std::memcpy(out->ownStation, static_cast<Node*>(ctx)->station, 6);
      std::memcpy(out->secondStation, static_cast<Node*>(ctx)->station, 6);
      return 1;
    };
    Ktl2Open(&n->stack, &g);
    nodes.push_back(std::move(node));
    return n;
  }

  // A simple checksum over the frame with bytes 8-9 taken as zero: the
  // receiving side drops a frame whose checksum does not match.
  static u16 Sum(const u8* p, u32 len) {
    u32 s = 0x5A5A;
    for (u32 i = 0; i < len; ++i) {
      u8 b = (i == 8 || i == 9) ? 0 : p[i];
      s = ((s << 3) | (s >> 13)) & 0xFFFF;
      s ^= b + i;
    }
    return static_cast<u16>(s);
  }

  bool Chance(u32 perMille) { return perMille && (rng() % 1000) < perMille; }

  // Level 1 of the sending node: fills the source, lowers the offered packet
  // size of session configurations to the net's, marks long headers.
  static u16 Send(void* ctx, u8* packet) {
    Node* from = static_cast<Node*>(ctx);
    Fabric* f = from->fabric;
    u32 len = K2PacketTotLen(packet);
    if (len > f->maxPacket) return 307;
    if (f->full && f->full(from->index, packet)) return 301;
    std::vector<u8> bytes(packet, packet + len);
    u8* p = bytes.data();
    if (p[1] & KxPacTyLongHdr) {
      p[18] = kNet;
      std::memcpy(p + 20, from->station, 6);
      if (!(p[1] & KxPacTySession) && p[7] == K2BcCmdSessConfig && len >= 30) {
        u16 offered = K2GetU16(p, KCR_PACSIZE);
        K2SetU16(p, KCR_PACSIZE, std::min(offered, f->maxPacket));
        p[KCR_LONGHDR] = 1;
      }
    }
    ++f->sent;
    if (f->tap) f->tap(from->index, p);
    K2SetU16(p, 8, Sum(p, len));
    for (auto& n : f->nodes) {
      if (n.get() == from) continue;
      bool toAll =
          !(p[1] & KxPacTyLongHdr) || std::all_of(p + 12, p + 18, [](u8 b) { return b == 0; });
      if (!toAll && std::memcmp(p + 12, n->station, 6) != 0) continue;
      f->Queue(from->index, n->index, bytes);
    }
    return 0;
  }

  void Queue(int from, int to, const std::vector<u8>& bytes) {
    if (nodes[from]->down || nodes[to]->down) {
      ++lost;
      return;
    }
    if (filter && !filter(from, to, bytes.data())) {
      ++lost;
      return;
    }
    if (Chance(dropPerMille)) {
      ++lost;
      return;
    }
    int copies = Chance(dupPerMille) ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
      Frame fr{to, now + 1, bytes};
      if (Chance(reorderPerMille)) fr.due += 1 + rng() % 3;
      if (Chance(corruptPerMille)) {
        u32 bit = rng() % (fr.bytes.size() * 8);
        fr.bytes[bit / 8] ^= static_cast<u8>(1u << (bit % 8));
        ++corrupted;
      }
      inflight.push_back(std::move(fr));
    }
  }

  // Hands a packet to a node as if it had arrived from the net.
  void Inject(Node* to, const u8* packet, u32 len) {
    std::vector<u8> copy(packet, packet + len);
    Ktl2RecvPacket(&to->stack, copy.data(), static_cast<u32>(copy.size()));
  }

  void Deliver(Frame& fr) {
    u8* p = fr.bytes.data();
    u32 len = static_cast<u32>(fr.bytes.size());
    if (len < KX_PAC_SHORT_HDR || K2GetU16(p, 8) != Sum(p, len) || p[0] != KX_PAC_MAGIC ||
        K2PacketTotLen(p) != len) {
      ++rejected;
      return;
    }
    Ktl2RecvPacket(&nodes[fr.to]->stack, p, len);
  }

  // One tick: deliver what is due (in random order), then a timer pass.
  void Step() {
    ++now;
    for (int round = 0; round < 1000; ++round) {
      std::vector<Frame> due;
      for (auto it = inflight.begin(); it != inflight.end();) {
        if (it->due <= now) {
          due.push_back(std::move(*it));
          it = inflight.erase(it);
        } else {
          ++it;
        }
      }
      if (due.empty()) break;
      if (reorderPerMille) std::shuffle(due.begin(), due.end(), rng);
      for (auto& fr : due) Deliver(fr);
      // Packets sent while delivering go out with the next round of this tick
      // only when they are due (they are due next tick).
      break;
    }
    for (auto& n : nodes) Ktl2Timer(&n->stack);
    for (u32 r = 0; r < roomPerTick; ++r) {
      u32 before = sent;
      for (auto& n : nodes)
        if (!n->down && n->roomWanted.load()) Ktl2SendRoom(&n->stack);
      if (sent == before) break;
    }
  }

  bool RunUntil(const std::function<bool()>& cond, u32 maxTicks = 20000) {
    for (u32 i = 0; i < maxTicks; ++i) {
      if (cond()) return true;
      Step();
    }
    return cond();
  }
  void Run(u32 ticks) {
    for (u32 i = 0; i < ticks; ++i) Step();
  }
};

// A session between two nodes: b listens for "BRAVO", a calls it.
struct Session {
  TestDcb call, listen;
  KyCb* aPort = nullptr;
  KyCb* bPort = nullptr;
};

// net: the net the call is made on (KTL_NET_LOCAL with a == b for a session
// within one station).
inline bool Connect(Fabric& f, Node* a, Node* b, Session& s, const std::string& bName = "BRAVO",
                    u8 net = kNet) {
  a->AddName("ALPHA");
  b->AddName(bName);
  s.listen.dcb.DCbCmd = DCB_CMD_LISTEN;
  b->Submit(&s.listen);
  s.call.dcb.DCbCmd = DCB_CMD_CALL;
  s.call.dcb.DCbLocalName = Name("ALPHA");
  s.call.dcb.DCbRemoteName = Name(bName);
  s.call.dcb.DCbBufLen = net;
  a->Submit(&s.call);
  bool ok = f.RunUntil([&] { return s.call.posts && s.listen.posts; }, 3000);
  if (!ok || s.call.dcb.DCbRetCode != 0 || s.listen.dcb.DCbRetCode != 0) return false;
  s.aPort = static_cast<KyCb*>(s.call.dcb.DCbPort);
  s.bPort = static_cast<KyCb*>(s.listen.dcb.DCbPort);
  return true;
}

// A send buffer with the 26 writable bytes in front that the transport needs.
struct SendBuf {
  explicit SendBuf(const std::vector<u8>& data) : room(KX_PAC_LONG_HDR + data.size() + 1) {
    std::copy(data.begin(), data.end(), room.begin() + KX_PAC_LONG_HDR);
  }
  u8* Data() { return room.data() + KX_PAC_LONG_HDR; }
  std::vector<u8> room;
};

inline std::vector<u8> Pattern(size_t n, u32 seed) {
  std::vector<u8> v(n);
  std::mt19937 r(seed);
  for (auto& b : v) b = static_cast<u8>(r());
  return v;
}

// A RECEIVE that keeps itself armed on a port and collects the records.
struct Receiver {
  Node* node = nullptr;
  KyCb* port = nullptr;
  TestDcb rd;
  std::vector<u8> buf;
  std::vector<std::vector<u8>> records;
  std::vector<u8> codes;
  bool rearm = true;

  void Start(Node* n, KyCb* p, size_t capacity = 65535) {
    node = n;
    port = p;
    buf.assign(capacity, 0);
    rd.onPost = [this](TestDcb* t) {
      codes.push_back(t->dcb.DCbRetCode);
      if (t->dcb.DCbRetCode != 0) return;
      records.emplace_back(buf.begin(), buf.begin() + t->dcb.DCbBufLen);
      if (rearm) Submit();
    };
    Submit();
  }
  void Submit() {
    rd.dcb = DCB{};
    rd.dcb.DCbCmd = DCB_CMD_RECEIVE;
    rd.dcb.DCbPort = port;
    rd.dcb.DCbBuffer = buf.data();
    rd.dcb.DCbBufLen = static_cast<u16>(buf.size());
    node->Submit(&rd);
  }
};

// SEND blocks on ports, each with its own buffer.
struct Sender {
  std::vector<std::unique_ptr<SendBuf>> bufs;
  std::vector<std::unique_ptr<TestDcb>> dcbs;
  TestDcb* Send(Node* n, KyCb* port, const std::vector<u8>& data) {
    bufs.push_back(std::make_unique<SendBuf>(data));
    dcbs.push_back(std::make_unique<TestDcb>());
    TestDcb* t = dcbs.back().get();
    t->dcb.DCbCmd = DCB_CMD_SEND;
    t->dcb.DCbPort = port;
    t->dcb.DCbBuffer = bufs.back()->Data();
    t->dcb.DCbBufLen = static_cast<u16>(data.size());
    n->Submit(t);
    return t;
  }
  bool AllPosted() const {
    for (auto& d : dcbs)
      if (!d->posts) return false;
    return true;
  }
};

// Two nodes on the fabric; Open() connects them and arms a RECEIVE on b.
class TwoNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = fabric.Add(0x0A);
    b = fabric.Add(0x0B);
  }
  void Open() {
    ASSERT_TRUE(Connect(fabric, a, b, s));
    rx.Start(b, s.bPort);
  }
  Fabric fabric{1234};
  Node* a = nullptr;
  Node* b = nullptr;
  Session s;
  Receiver rx;
  Sender tx;
};

}  // namespace ktl2test
