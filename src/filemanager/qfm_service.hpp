// The file-manager service: start-up, module state, the transport name, the
// remote procedure (id 0x33) that announces a peer and agrees on encryption,
// and the table of listens announced per peer machine.
#pragma once

#include <cstddef>

#include "filemanager/qfm_post.hpp"
#include "ktl/core/ktl_types.hpp"
#include "ktl/kyu/kyu.hpp"

// The init record the host application hands to QfmInit (zeroed, then filled).
struct QfmInitRecord {
  u16 version;  // 0x100; written back as 0x100
  QfmPostEntry post;
  u64 context;
  u32 mask;  // optional posts: 0x01 call, 0x02 log, 0x04 rights, 0x08 script, 0x10 transport log
  // 1 when the host's encryption setting for guest sessions allows
  // unencrypted sessions; 0 refuses an open request that does not ask for
  // encryption.
  u8 plainSessions;
  u8 reserved[59];
};

// Options block (one per process); only the browse-end suppression byte is
// read by the module.
#pragma pack(push, 1)
struct QfmOptions {
  u8 group4410a[4];
  u8 single1;
  u8 group4410b[4];
  u8 group4425a[4];
  u16 group4425b;
  u8 group4440a[4];
  u16 group4465a;
  char logName[260];
  u16 group4440b;
  u8 group4440c[4];
  u8 group4440d;
  u8 browseEndSuppress;
  u8 reserved[199];
  u16 sizes[4];
};
#pragma pack(pop)
extern QfmOptions Options;
void OptionsDefault(QfmOptions* options, u32 group);
void InitQfm(void* module);

constexpr u8 QFM_RPC_ID = 0x33;
constexpr u8 QFM_RPC_PROBE = 10;
constexpr u8 QFM_RPC_OPEN = 11;
constexpr size_t QFM_LISTEN_ENTRIES = 50;

// The service's transport name: 0x10, "qfmqfmqfmqfmqfm", blanks to 32 bytes.
void QfmServiceName(KtlName* name);

// Starts the service: 0 running (also when it already was), 1 wrong
// version, 2 no memory for the server block.
u16 QfmInit(QfmInitRecord* record);
// Replaces the post mask; the previous mask.
u32 QfmSetCallBackMask(u32 mask);
// The remote-procedure handler of the server block.
void FileTransPostHandler(DCB* dcb);
// Index of the listen entry of (net, station), else of the first free entry;
// -1 when there is neither. The caller holds the listen lock.
i16 RpcFindIndex(u8 net, const u8 station[6]);
// Lowers the pending-listen counter of a peer machine (a listen announced
// for it has completed, or its session could not be made).
void QfmListenDone(u8 net, const u8 station[6]);
