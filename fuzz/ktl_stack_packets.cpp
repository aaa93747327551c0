// Packets from the line into a running transport stack: two stacks (ALPHA
// and BRAVO, levels 1 to 3 with streams, services and the name-server client)
// joined by the in-memory driver, with a session from ALPHA to BRAVO. Every
// piece of an input is handed to ALPHA's net as wire bytes, as if another
// station had sent it: data, acknowledgements, NAKs, session configuration,
// hang-ups, calls and answers, multi-session packets, remote procedures of
// level 2 (0xFF) and level 3 (name server, sub-net manipulation) and
// whatever else the bytes say.
//
// The stacks are opened once. ALPHA has a session with BRAVO and is a member
// of BRAVO's multi-session "TEACHER"; both are set up again when an input
// has ended them, and a RECEIVE is kept pending on ALPHA's end of each.
//
// Input: pieces, each a flag byte (bit 0: set length and checksum; bit 1:
// address the packet to ALPHA's session port from BRAVO's, as the session's
// own packets are; bit 2: to ALPHA's member port from BRAVO's master port;
// bits 4-6: timer ticks of both stacks afterwards), a u16 length and the
// wire bytes.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl3_bind.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/core/ktl_stack.hpp"
#include "ktl/core/memdriver.hpp"
#include "ktl_fuzz_input.hpp"

namespace {

const u8 kStationA[6] = {0xA0, 1, 2, 3, 4, 5};
const u8 kStationB[6] = {0xB0, 1, 2, 3, 4, 5};

KtlName Name(const char* text) {
  KtlName n;
  std::memset(n.KtlNameBytes, ' ', 32);
  std::memcpy(n.KtlNameBytes, text, std::strlen(text));
  return n;
}

struct Block {
  DCB dcb{};
  std::atomic<int> posts{0};
};
void BlockPost(DCB* d) {
  reinterpret_cast<Block*>(d)->posts.fetch_add(1);
}

// One stack: its open parameters, tables and net; time runs when ticked.
struct Node {
  KtlStack* stack = nullptr;
  GlopMain glop{};
  std::vector<KyCb> ports = std::vector<KyCb>(32);
  u8 names[16 * KTL_NAME_ENTRY_LEN] = {};
  KtlMemNet* net = nullptr;

  void Open(KtlStack* s, const char* name, const u8 station[6]) {
    stack = s;
    for (u16& slot : glop.Protocols) slot = KTL_PROT_SLOT_NEVER;
    glop.NameTable = names;
    glop.NameCount = 16;
    glop.PortTable = ports.data();
    glop.PortCount = static_cast<u16>(ports.size());
    glop.MaxStreamHandles = 8;
    names[0] = 1;
    std::memcpy(names + 1, Name(name).KtlNameBytes, 32);
    names[KTL_NAME_ENTRY_LEN] = 1;
    std::memcpy(names + KTL_NAME_ENTRY_LEN + 1, Name("TEACHER").KtlNameBytes, 32);
    KtlStackSetLevel2(stack, Ktl3CoreOps());
    KtlStackSetManualTicks(stack, true);
    KtlStackScope scope(stack);
    if (KtlOpen(&glop) != KTL_OPEN_OK) std::abort();
  }
  void Submit(Block* b) {
    b->dcb.DCbPostRoutine = BlockPost;
    KtlStackScope scope(stack);
    KtlSubmit(&b->dcb);
  }
};

// Never destroyed: the stacks' threads run until the process ends.
KtlMemFabric* g_fabric = nullptr;
Node& g_a = *new Node;
Node& g_b = *new Node;
KyCb* g_aPort = nullptr;
KyCb* g_bPort = nullptr;
Block* g_receive = nullptr;
// A multi-session: BRAVO is the master of "TEACHER", ALPHA its member.
Block* g_masterListen = nullptr;
KyCb* g_member = nullptr;
Block* g_memberReceive = nullptr;
std::vector<u8>& g_receiveBuffer = *new std::vector<u8>(65535);
// Blocks that may still be posted stay alive here (and reachable).
std::vector<std::unique_ptr<Block>>& g_blocks = *new std::vector<std::unique_ptr<Block>>;

Block* NewBlock(u8 cmd) {
  g_blocks.push_back(std::make_unique<Block>());
  g_blocks.back()->dcb.DCbCmd = cmd;
  return g_blocks.back().get();
}

bool StackBusy(Node* n) {
  kyuSerializeAccess(n->stack->semJobs);
  const bool queued = K3HlpStreamCirStored(&n->stack->jobQueue) != 0;
  kyuGiveUpSerialization(n->stack->semJobs);
  return queued || __atomic_load_n(&n->glop.L2Busy, __ATOMIC_ACQUIRE) != 0;
}

// Waits until the fabric has delivered everything and both stacks' service
// threads have handled what arrived (level 1 queues received packets). The
// stacks only move on with ticks, so they settle at once unless packets keep
// causing packets: after two seconds that is reported and the input goes on.
bool Settle() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    g_fabric->WaitIdle(100);
    if (!StackBusy(&g_a) && !StackBusy(&g_b) && g_fabric->WaitIdle(0)) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  const KtlMemStats st = g_fabric->Stats();
  std::fprintf(stderr,
               "stacks do not settle: ALPHA busy %d, BRAVO busy %d, fabric idle %d, %u sent\n",
               StackBusy(&g_a), StackBusy(&g_b), g_fabric->WaitIdle(0), st.sent);
  return false;
}

bool TickBoth(u32 ticks) {
  for (u32 i = 0; i < ticks; ++i) {
    KtlStackTick(g_a.stack, 1);
    KtlStackTick(g_b.stack, 1);
    if (!Settle()) return false;
  }
  return true;
}

bool SessionUp() {
  return g_aPort != nullptr && g_aPort->KyState == K2ST_SESSION && g_bPort->KyState == K2ST_SESSION;
}

// Ends what is left of the previous session and calls BRAVO again; false
// when the call does not come through (an input may have taken a net down).
bool TryConnect() {
  for (auto [node, port] : {std::make_pair(&g_a, g_aPort), std::make_pair(&g_b, g_bPort)}) {
    if (port == nullptr || port->KyPort == 0) continue;
    Block* hang = NewBlock(DCB_CMD_HANGUP);
    hang->dcb.DCbPort = port;
    node->Submit(hang);
  }
  g_aPort = g_bPort = nullptr;
  g_receive = nullptr;
  Settle();
  Block* listen = NewBlock(DCB_CMD_LISTEN);
  g_b.Submit(listen);
  Block* call = NewBlock(DCB_CMD_CALL);
  call->dcb.DCbLocalName = Name("ALPHA");
  call->dcb.DCbRemoteName = Name("BRAVO");
  call->dcb.DCbBufLen = 1;
  g_a.Submit(call);
  for (int i = 0; i < 200 && !(call->posts.load() && listen->posts.load()); ++i)
    if (!TickBoth(1)) break;
  if (!call->posts.load() || !listen->posts.load() || call->dcb.DCbRetCode != 0 ||
      listen->dcb.DCbRetCode != 0)
    return false;
  g_aPort = static_cast<KyCb*>(call->dcb.DCbPort);
  g_bPort = static_cast<KyCb*>(listen->dcb.DCbPort);
  return true;
}

void Connect() {
  if (TryConnect()) return;
  // Put both nets back into session and try once more; without a session
  // the input still reaches everything but the session's own packets.
  for (Node* n : {&g_a, &g_b}) {
    KtlStackScope scope(n->stack);
    KtlNetListen(&n->net->cb);
  }
  Settle();
  if (!TryConnect()) g_aPort = g_bPort = nullptr;
}

// Keeps a RECEIVE pending on port (ALPHA's end of a session).
void KeepReceiving(KyCb* port, Block** receive) {
  if (port == nullptr || (*receive != nullptr && (*receive)->posts.load() == 0)) return;
  *receive = NewBlock(DCB_CMD_RECEIVE);
  (*receive)->dcb.DCbPort = port;
  (*receive)->dcb.DCbBuffer = g_receiveBuffer.data();
  (*receive)->dcb.DCbBufLen = static_cast<u16>(g_receiveBuffer.size());
  g_a.Submit(*receive);
}

// The multi-session parameters of a LISTEN or CALL block.
void SetMulti(Block* b) {
  DcbSetU8(&b->dcb, 8, 1);
  DcbSetU16(&b->dcb, 10, 65535);
  DcbSetU16(&b->dcb, 14, 1400);
  DcbSetU16(&b->dcb, 16, 9);
  DcbSetU16(&b->dcb, 18, 10);
}

bool MemberUp() {
  return g_member != nullptr && g_member->KyPort != 0 && g_member->KyMulti &&
         g_member->KyState == K2ST_SESSION;
}

// ALPHA joins BRAVO's multi-session (BRAVO listens again when its master
// port is gone); without it the input goes on.
void JoinGroup() {
  g_member = nullptr;
  g_memberReceive = nullptr;
  KyCb* master = g_masterListen ? static_cast<KyCb*>(g_masterListen->dcb.DCbPort) : nullptr;
  const bool masterUp = g_masterListen != nullptr &&
                        (g_masterListen->posts.load() == 0 ||
                         (g_masterListen->dcb.DCbRetCode == 0 && master != nullptr &&
                          master->KyPort != 0 && master->KyState == K2ST_SESSION));
  if (!masterUp) {
    g_masterListen = NewBlock(DCB_CMD_LISTEN);
    SetMulti(g_masterListen);
    g_b.Submit(g_masterListen);
  }
  Block* call = NewBlock(DCB_CMD_CALL);
  SetMulti(call);
  DcbSetU16(&call->dcb, 18, 0);
  call->dcb.DCbRemoteName = Name("TEACHER");
  call->dcb.DCbBufLen = 1;
  g_a.Submit(call);
  for (int i = 0; i < 200 && call->posts.load() == 0; ++i)
    if (!TickBoth(1)) break;
  if (call->posts.load() != 0 && call->dcb.DCbRetCode == 0)
    g_member = static_cast<KyCb*>(call->dcb.DCbPort);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char root[] = "/tmp/zelvo-fuzz-ktl-XXXXXX";
  if (mkdtemp(root) == nullptr) std::abort();
  setenv("ZELVO_ROOT", root, 1);
  std::filesystem::create_directories(std::string(root) + "/etc");
  std::ofstream(std::string(root) + "/etc/zelvo.ini") << "[KTL]\nKTLLOGKB=0\nLogToFile=0\n";
  g_fabric = new KtlMemFabric(1);
  g_a.Open(KtlDefaultStack(), "ALPHA", kStationA);
  g_b.Open(KtlStackNew(), "BRAVO", kStationB);
  for (Node* n : {&g_a, &g_b}) {
    KtlStackScope scope(n->stack);
    n->net = g_fabric->CreateNet(n == &g_a ? kStationA : kStationB);
    KtlNetListen(&n->net->cb);
  }
  Settle();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!SessionUp()) Connect();
  if (!MemberUp()) JoinGroup();
  KeepReceiving(g_aPort, &g_receive);
  KeepReceiving(g_member, &g_memberReceive);
  ktlfuzz::Reader in(data, size);
  while (!in.Empty()) {
    const u8 flags = in.U8();
    std::vector<u8> packet = in.Piece();
    KyCb* to = nullptr;
    u8 fromPort = 0;
    if ((flags & 2) && SessionUp()) {
      to = g_aPort;
      fromPort = static_cast<u8>(g_bPort->KyPort);
    } else if ((flags & 4) && MemberUp()) {
      to = g_member;
      fromPort = g_member->KyPeer.KtlPort;
    }
    if (to != nullptr && packet.size() >= KX_PAC_LONG_HDR) {
      // On the line both ends name the net they share as net 1.
      packet[1] |= KxPacTyLongHdr;
      packet[10] = 1;
      packet[11] = static_cast<u8>(to->KyPort);
      std::memcpy(&packet[12], kStationA, 6);
      packet[18] = 1;
      packet[19] = fromPort;
      std::memcpy(&packet[20], kStationB, 6);
    }
    if (flags & 1) ktlfuzz::FixWirePacket(&packet);
    if (packet.empty()) continue;
    g_fabric->InjectWire(g_a.net, packet.data(), static_cast<u32>(packet.size()));
    Settle();
    TickBoth((flags >> 4) & 7);
  }
  return 0;
}
