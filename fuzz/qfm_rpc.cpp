// The file-manager service's remote procedure (id 0x33) and the reader of
// its answer. A transport stack without nets is opened once and the service
// started on it; each input is a request packet handed to the service's
// handler as the transport hands it, then the listens it posted are
// cancelled, so every input starts from the same state. The same bytes are
// also read as the answer of a call.
//
// Input: a flag byte (bit 0: the host allows unencrypted sessions), then
// the packet.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "filemanager/qfm_commobj.hpp"
#include "filemanager/qfm_module.hpp"
#include "filemanager/qfm_service.hpp"
#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl2_bind.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/core/ktl_stack.hpp"

namespace {

GlopMain g_glop{};
std::vector<KyCb> g_ports(32);
u8 g_names[16 * KTL_NAME_ENTRY_LEN] = {};
QfmCommObj* g_reader = nullptr;

u32 Post(_QFM_POST*) { return 0; }

// Cancels every listen still waiting on the stack; their completions free
// the sessions the handler made.
void CancelListens() {
  for (KyCb& port : g_ports) {
    if (port.KyPort == 0) continue;
    DCB* waiting = port.KyDcbQueue;
    if (waiting == nullptr || waiting->DCbCmd != DCB_CMD_LISTEN_SPECIFIC) continue;
    DCB cancel{};
    cancel.DCbCmd = DCB_CMD_CANCEL;
    cancel.DCbBuffer = waiting;
    KtlSubmit(&cancel);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char root[] = "/tmp/zelvo-fuzz-qfm-XXXXXX";
  if (mkdtemp(root) == nullptr) std::abort();
  setenv("ZELVO_ROOT", root, 1);
  std::filesystem::create_directories(std::string(root) + "/etc");
  std::ofstream(std::string(root) + "/etc/zelvo.ini") << "[KTL]\nKTLLOGKB=0\nLogToFile=0\n";
  for (u16& slot : g_glop.Protocols) slot = KTL_PROT_SLOT_NEVER;
  g_glop.NameTable = g_names;
  g_glop.NameCount = 16;
  g_glop.PortTable = g_ports.data();
  g_glop.PortCount = static_cast<u16>(g_ports.size());
  g_names[0] = 1;
  std::memset(g_names + 1, ' ', 32);
  std::memcpy(g_names + 1, "QFMFUZZ", 7);
  KtlStackSetLevel2(KtlDefaultStack(), Ktl2CoreOps());
  KtlStackSetManualTicks(KtlDefaultStack(), true);
  if (KtlOpen(&g_glop) != KTL_OPEN_OK) std::abort();
  QfmInitRecord init{};
  init.version = 0x100;
  init.post = Post;
  init.mask = 0x1F;
  if (QfmInit(&init) != 0) std::abort();
  g_reader = CommObjCreate(nullptr, 1, 0, nullptr);
  if (g_reader == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  gQfm.init.plainSessions = data[0] & 1;
  // The packet in a buffer of exactly its size, as long as the transport's
  // largest request.
  size_t n = size - 1;
  if (n > 1027) n = 1027;
  std::vector<u8> packet(data + 1, data + 1 + n);
  DCB block{};
  block.DCbBuffer = packet.empty() ? nullptr : packet.data();
  block.DCbBufLen = static_cast<u16>(packet.size());
  FileTransPostHandler(&block);
  CancelListens();
  std::vector<u8> answer(data + 1, data + 1 + n);
  CommObjTakeRpcAnswer(g_reader, answer.data(), static_cast<u16>(answer.size()));
  return 0;
}
