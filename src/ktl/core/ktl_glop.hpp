// The transport's open parameters (GlopMain) and the extended broadcast
// settings record (KtlEx). The session framework fills GlopMain and keeps it
// for the life of the transport; the transport writes the fields marked
// "written".
#pragma once

#include "ktl/core/ktl_types.hpp"
#include "ktl/kyu/kyu.hpp"

struct KyCb;  // level-2 port record (level 2)
struct KtlGlobals;

// Extended broadcast settings (60 bytes, natural alignment).
struct KtlExGroup {
  u32 Count;   // zeroed at open
  u8 CountB4;  // count before broadcast / direct
  u8 Test;     // test switch
  u16 TimeOut;
};
struct KtlEx {
  u8 Head[3];  // a caller's copy begins with the tag 'P'
  u8 BCastEx;
  u8 BCastDirect;
  u8 BCastMode;
  u8 BCastDebug;
  u8 BCastLog;
  u8 BCastStat;
  u8 BCastTest;
  u8 BCastTrace;
  u8 BCastAckNak;
  u8 BCastRetry;
  u16 BCastTimeOut;
  u16 BCastWait;
  u8 BCastStartCount;
  u8 BCastIntervalWait;
  u8 BCastIntervalDirect;
  u16 BCastPeriod;
  u8 CmdFlush;
  u8 AckNakMode;
  KtlExGroup AckRecv;
  KtlExGroup AckSend;
  KtlExGroup NakRecv;
  KtlExGroup NakSend;
};
static_assert(sizeof(KtlEx) == 60);

// The settings block of the open parameters: the record and the two tables
// allocated when BCastEx is on.
struct KtlExBlock {
  KtlEx Ex;
  u8* AckNakTable;       // capacity x 60 bytes
  KtlAddr* KtlAdrTable;  // capacity x 8 bytes
};

// What KtlPostUser / KtlPostUserTCP pass to the post-user callback.
struct KtlPostUserEvent {
  u16 Command;  // 1 peer connected, 2 peer closed ("CMD_TCP_HANGUP")
  u32 Address;  // peer IPv4 address as the driver holds it
  u16 Port;
  void* Context;
};
using KtlPostUserFn = void (*)(void* record);

// Entries of the name table: an in-use byte and a KtlName.
constexpr u32 KTL_NAME_ENTRY_LEN = 33;

// GlopMain flag bits (from the session framework).
constexpr u8 KTL_GLOP_LOCAL_ADDR_STATION = 0x01;  // the local address is the station id
constexpr u8 KTL_GLOP_NAMES_PUBLIC = 0x02;        // ADD NAME queries go to every net

constexpr u16 KTL_PROT_SLOT_CLOSED = 0xFFFF;
constexpr u16 KTL_PROT_SLOT_NEVER = 0xFFFE;
constexpr u32 KTL_PROT_SLOTS = 15;

struct GlopMain {
  u8 KtlVersion;  // written 54
  u8* NameTable;  // NameCount entries of 33 bytes
  u16 NameCount;
  KyCb* PortTable;
  u16 PortCount;
  u16 SendScanStart;   // written 0
  u8 TimerGuard;       // written by the timer thread
  u8 SecondCountdown;  // 18 ticks
  u8 LastPortNumber;
  u16 SecondTickDown;   // decremented once per transport second while non-zero
  void (*UserTimer)();  // may be null
  u16 UserTimerReload;  // ticks; 0 is written 0xFFFF (off)
  u16 UserTimerCountdown;
  u16 AddNameInterval;  // 0 is written 3
  u16 K2MaMoreSendTimeOutTimes;
  u16 PostDuration;  // 0x8000 while no post runs
  u8 Flags;
  DCB ProcDcb;  // written at open: EXECUTE PROC of the level-2 procedures
  void* DevTable1;
  u16 DevCount1;
  void* DevTable2;
  u16 DevCount2;
  u8 L2Busy;            // level-2 busy flag (with the level-2 lock)
  u8 PostDepth;         // post callbacks running with level 2 released
  u16 ServiceRingSize;  // bytes of the level-1 job queue (30,000)
  u16 ServicePending;
  u8 MultiNet;
  u8* StationFilter;  // 6-byte entries
  u16 StationFilterCount;
  u16 Protocols[KTL_PROT_SLOTS];  // protocol state table
  KtlGlobals* Globals;            // written
  u8* BcWorkBuffer;               // written: 5,120 bytes
  u16 MINTIMEOUT;
  u16 MAXTIMEOUT;
  u8 QnsSecondCountdown;  // written by the timer thread
  u8 QnsMinuteCountdown;
  u8 MinuteCountdown;
  u16 MaxStreamHandles;
  u32 BcCapacity;  // 0 is written 500
  u32 BcCount;
  KtlAddr* BcTable;
  KtlExBlock ExBlock;
  u8 K2MaModule;
  u16 K2MaCallRetry;
  u16 K2MaCallTimo;
  u8 K2MaKeepZeroNet;
  u8 K2MaAllowListenBroadcast;
  u8 K2MaNakCount;
  u8 K2MaClassicNak;
  u8 HelpTeacher;
  KtlPostUserFn PostUser;
  u8 ResendBC;
  void* QnsState;
  // Level-1 area.
  u16 K1Nesting;
  u32 K1Overflow;
  u8 K1Batch;  // jobs per pass (0 is written 22)
  u8 K1BatchCur;
  u16 Cb0tCount;  // entries of the level-0 table (0 is written 32)
  // Find-name help service: the station's routine that answers help requests
  // (null: none); it gets the request in memory form and leaves its flags in
  // it. The find-name option byte is reported in find-name answers.
  void (*HelpService)(u8* packet);
  u8 FindNameOption;
  // Routing options reported to find-name callers: the station answers for
  // the stations of its route table (Routing) unless it reroutes everything
  // (RerouteAll). With Routing on, find name also returns the IPv4 names of
  // other nets and lists station addresses among a station's names.
  u8 Routing;
  u8 RerouteAll;
  // Keeps a plain LISTEN ready while callers set their sessions up: called
  // with a LISTEN that took a caller (or whose caller's set-up ends) when no
  // other plain LISTEN waits and at most K2Settings::SetUpListens listens
  // are in set-up with it. The application submits another LISTEN. Called
  // with level 2 owned and the block still pending: note it, submit nothing
  // here. Null: listens are not replaced before they are posted.
  void (*ReplaceListen)(DCB* listen);
};
