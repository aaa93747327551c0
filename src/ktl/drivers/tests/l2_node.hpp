// A transport stack of its own with level 2 over the real drivers, for the
// driver tests and benchmarks: the socket protocols it is given are opened
// with the stack and closed with it. No test framework is needed.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl2_bind.hpp"
#include "ktl/core/ktl_core.hpp"

namespace drvtest {

// A plain text name padded with blanks.
inline KtlName Name(const char* text) {
  KtlName n;
  std::memset(n.KtlNameBytes, ' ', 32);
  std::memcpy(n.KtlNameBytes, text, std::strlen(text));
  return n;
}

// A block whose posts are counted across threads.
struct L2Block {
  DCB dcb{};
  std::atomic<int> posts{0};
};
inline void L2BlockPost(DCB* d) {
  reinterpret_cast<L2Block*>(d)->posts.fetch_add(1);
}

// A stack with level 2 (or the upper levels `ops`, with room for
// `streamHandles` level-3 streams), its ports and one name (names public).
struct L2Node {
  KtlStack* stack = KtlStackNew();
  GlopMain glop{};
  std::vector<KyCb> ports = std::vector<KyCb>(32);
  u8 names[16 * KTL_NAME_ENTRY_LEN] = {};
  u16 opened = 0xFFFF;

  L2Node(const char* name, std::initializer_list<u8> protocols,
         const KtlLevel2Ops* ops = Ktl2CoreOps(), u16 streamHandles = 0) {
    std::memset(static_cast<void*>(&glop), 0, sizeof(glop));
    for (u16& slot : glop.Protocols) slot = KTL_PROT_SLOT_NEVER;
    for (u8 p : protocols) glop.Protocols[p] = KTL_PROT_SLOT_CLOSED;
    glop.NameTable = names;
    glop.NameCount = 16;
    glop.PortTable = ports.data();
    glop.PortCount = static_cast<u16>(ports.size());
    glop.Flags = 1;
    glop.MaxStreamHandles = streamHandles;
    names[0] = 1;
    KtlName n = Name(name);
    std::memcpy(names + 1, n.KtlNameBytes, 32);
    KtlStackSetLevel2(stack, ops);
    KtlStackScope scope(stack);
    opened = KtlOpen(&glop);
  }
  ~L2Node() {
    {
      KtlStackScope scope(stack);
      KtlClose();  // closes the protocols it opened
    }
    KtlStackSetLevel2(stack, nullptr);
    KtlStackDelete(stack);
  }
  L2Node(const L2Node&) = delete;
  L2Node& operator=(const L2Node&) = delete;
  // The open opened the socket protocol (its slot was "closed").
  bool ProtOpen(u8 p) const { return glop.Protocols[p] == 0; }
  u8 Submit(L2Block* b) {
    b->dcb.DCbPostRoutine = L2BlockPost;
    KtlStackScope scope(stack);
    return KtlSubmit(&b->dcb);
  }
};

// Bytes of a test record.
inline std::vector<u8> L2Pattern(size_t size, u8 seed) {
  std::vector<u8> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<u8>(i * 31 + seed);
  return v;
}

// Sends data on a session's port (DCB_CMD_SEND) or receives into it
// (DCB_CMD_RECEIVE); false when the request failed or took over 120 s (a
// deadline generous for a loaded machine). A block still queued then stays
// with the stack: it and its buffer are left, never freed.
inline bool L2Transfer(L2Node& n, void* port, u8 command, std::vector<u8>& data) {
  struct Request {
    L2Block b;
    std::vector<u8> buf = std::vector<u8>(65535 + 26);
  };
  auto r = std::make_unique<Request>();
  std::vector<u8>& buf = r->buf;
  L2Block& b = r->b;
  if (command == DCB_CMD_SEND) std::copy(data.begin(), data.end(), buf.begin() + 26);
  b.dcb.DCbCmd = command;
  b.dcb.DCbPort = port;
  b.dcb.DCbBuffer = buf.data() + 26;
  b.dcb.DCbBufLen = static_cast<u16>(command == DCB_CMD_SEND ? data.size() : 65535);
  n.Submit(&b);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (b.posts.load() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (b.posts.load() == 0) {
    r.release();
    return false;
  }
  if (b.dcb.DCbRetCode != 0) return false;
  if (command == DCB_CMD_RECEIVE) data.assign(buf.begin() + 26, buf.begin() + 26 + b.dcb.DCbBufLen);
  return true;
}

}  // namespace drvtest
