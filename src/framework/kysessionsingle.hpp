// A transport session on a connection, seen from the engine, and its
// point-to-point form. The session owns four transport control blocks
// (two alternating send blocks, an auxiliary send block and the receive
// block, which also carries the listen), their buffers, and turns the
// transport's completions, which arrive on transport threads, into calls of
// its KyHandlerSession and into application events.
//
// A session sends in record mode (one level-2 record per send) or in stream
// mode (level-3 streams stacked on the level-2 session: encryption, then
// compression on top).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "framework/kysession.hpp"
#include "framework/kystation.hpp"
#include "ktl/core/ktl_types.hpp"

class KyHandlerSession;
struct KyuSemaphore;

class KySessionSingle : public KySession {
 public:
  enum Status : int {
    kCreated = 0,
    kCalling = 1,
    kOpen = 2,
    kSendFailed = 1025,
    kCloseRequested = 1027,
    kSingleClosing = 1033,
    kClosing = 1034,
    kClosed = 1036,
  };
  typedef unsigned Mode;  // 0 record, 1 stream
  typedef unsigned StreamCompression;
  typedef unsigned StreamEncryption;

  // A transport control block followed by its owner.
  struct Block {
    DCB dcb;
    KySessionSingle* owner;
  };
  static_assert(sizeof(Block) == 168);

  KySessionSingle(KyConnection* connection, KyHandlerSession* handler);
  ~KySessionSingle() override;
  KySessionSingle(const KySessionSingle&) = delete;
  KySessionSingle& operator=(const KySessionSingle&) = delete;

  const char* GetRuntimeClass() override { return "KySessionSingle"; }

  // What the application uses.
  int GetSessionId() override { return static_cast<int>(m_SessionId); }
  KyConnection* GetConnection() override { return m_Connection; }
  unsigned GetStatus() override { return static_cast<unsigned>(m_Status.load()); }
  unsigned GetLocalNet() override { return static_cast<unsigned>(m_LocalNet); }
  int Close(bool sendHangup) override;
  int CloseThread(bool sendHangup) override;
  int Receive(std::uint32_t length, unsigned char* buffer) override;
  bool HasSentInitRecord() override { return init_sent(); }
  int SendKeepAlive(bool) override { return 0; }
  Ky* GetHandlerObject() override;

  // Calls a station by address, or by name on a net; 0 when the call was
  // handed to the transport, else the transport's code.
  int Open(const KyStation* station);
  int Open(const char* name, KyStation::Nametype type, int net);
  // A general listen (no name) or a listen for one name.
  int Listen(const char* name);

  // Buffers. The send buffers stay until the session is deleted (or
  // allocated anew): a sender that took one just before the session ended
  // still writes into it, and a late post of its send still finds it.
  int AllocSendBuffers(unsigned size);
  int AllocReceiveBuffers(unsigned size);
  void FreeSendBuffers();
  void FreeReceiveBuffers();
  // Why GetNextSendBuffer handed out no buffer.
  enum class NoBuffer { kNone, kTooLarge, kSendsEnded, kTimedOut };
  // No bound: the wait ends only when the buffer is free or the session's
  // sends end.
  static constexpr unsigned kUntilFree = 0xFFFFFFFFu;
  // The send buffer to fill next and its block: the caller holds it until
  // its send ends (the send's post, a failed or refused send, ReleaseBuffer
  // or the end of the session give it back, once). Null when record mode
  // asks for more than a buffer holds, when the session's sends ended (the
  // session is closing) or when the buffer was not free within `waitMs`
  // (0: only a buffer free now); `why` tells which.
  unsigned char* GetNextSendBuffer(unsigned char** block, unsigned size, unsigned waitMs = kUntilFree,
                                   NoBuffer* why = nullptr);
  // Gives back a buffer handed out and not yet given back; 1 for a buffer
  // that is not one of the session's.
  int ReleaseBuffer(const unsigned char* buffer);
  // The auxiliary buffer, held like a send buffer until SendAux's send ends
  // (SendAux with nothing added gives it back at once); null once the
  // session's sends ended.
  unsigned char* GetAuxBuffer();
  int IncrementAuxBuffer(unsigned n);
  int SendAux();
  void SetAuxThreshold(unsigned t) { m_AuxThreshold = t; }
  unsigned GetAuxThreshold() const { return m_AuxThreshold; }
  unsigned GetSendBufferAllocatedLength() const { return m_Alloc1; }
  unsigned char* GetReceiveBuffer() { return m_RecvBuffer; }
  unsigned GetReceiveBufferAllocatedLength() const { return m_AllocRecv; }
  unsigned GetNumBytesReceived() const { return m_BytesReceived.load(); }

  // Sends `length` bytes of a filled buffer through its block, with one
  // zero byte appended and counted. 0 when handed over (or dropped because
  // the session is not open or closing); 1 when the session has no handle
  // for its mode, the data and the zero byte do not fit the buffer, or the
  // transport refused the block at once. Whenever no post of the send is to
  // come, the buffer is given back here.
  int Send(unsigned char* buffer, unsigned length, unsigned char* block, bool asRecord);
  // Like Send with a further zero byte: the record carries two.
  int AppendNullAndSend(unsigned char* buffer, unsigned length, unsigned char* block);
  // Hands a filled send block to the transport (mode 1: with its length word
  // first when the session sends length words); 0 when the transport took it
  // (its post will come), 1 when it was refused at once.
  int Submit(Block* block, Mode mode);

  // State.
  int CheckSetStatus(int low, int high, int status);
  int SetIfStatusLess(int limit, int status);
  KyHandlerSession* GetHandler() const { return m_Handler; }
  void SetHandler(KyHandlerSession* h) { m_Handler = h; }
  void SetConnection(KyConnection* c) { m_Connection = c; }
  Ky* GetUserPointer() const { return m_UserPointer; }
  void SetUserPointer(Ky* p) { m_UserPointer = p; }
  const std::uint8_t* GetKtlAddress() const { return m_Peer; }
  unsigned GetKtlNet() const { return m_Peer[6]; }
  unsigned GetKtlPort() const { return m_Peer[7]; }
  int GetLocalKtlNet() const { return m_LocalNet; }
  void SetLocalKtlNet(int net) { m_LocalNet = net; }
  bool GetHangupReceived() const { return m_HangupReceived.load(); }
  // Whether this listening session's caller got another listening session
  // made for the callers after it (while it set its session up).
  bool ListenReplaced() const { return m_ListenReplaced.load(); }
  // The caller before its login whose call this listening session took
  // (ktl/hlp/k3hlp_callers.hpp; 0: none, or one not counted): the session
  // counts as something it holds until its close is done.
  std::uint64_t GetCaller() const { return m_Caller.load(); }
  // The caller's login is being decided (it is never ended to make room
  // meanwhile), or no longer.
  void ProtectCaller(bool on);
  // The session sent its dispatch record.
  void CallerDispatched();
  // The answer the host sends next has the caller compute its key (the
  // dispatch answer of a stream session): it takes its machine a while.
  void CallerComputesKeyNext();
  // The session sent its init record: its caller waits for its login.
  void CallerWaitsForLogin();
  // The caller's last record was dropped or ignored: the host owes it
  // nothing for it.
  void CallerRecordDropped();
  // The host decided the caller's login and refused it, and holds the
  // refusal back as a penalty (the fail delay): the caller is as far as
  // one at its prompt, not owed a step.
  void CallerRefusalHeld();
  // Its caller's time for its login ran out.
  void CallerLoginTimedOut();
  // A login was accepted on the session: its caller leaves the account.
  void CallerLoggedIn();
  bool IsServer() const { return m_Server; }
  bool IsPortal() const { return m_Portal; }
  bool IsFunctional() const;
  // Stops the transport from resending this session's unacknowledged
  // records: the flag is set on the transport session its control blocks
  // (and its streams) run on. False when the session has none yet.
  bool DisableRetransmissions();
  // Whether that flag is set for the record handle and for each stream
  // handle the session has.
  bool RetransmissionsOff() const;
  bool WaitForSessionOpen(unsigned milliseconds);
  // Runs the session on the transport session of a completed specific
  // listen (`block`): sends go out on its port and a receive is posted.
  void OnListenSpecific(Block* block);
  // Prepares a caller's block like the session's own: cleared, blank remote
  // name, zero local name, the session's completion and owner.
  void InitDCBPlus(Block* block) { InitBlock(block, false); }
  // The receive block, with length 0 and the session's completion and owner.
  Block* GetRecvDCB();
  // The auxiliary block (the file manager's key requests).
  Block* GetAuxDCB() { return m_Aux; }

  // Point-to-point.
  virtual void AddCallName(const unsigned char* name);
  const char* GetCallName() const { return m_CallName; }
  bool IsCancelled() const { return m_Cancelled.load(); }
  void Cancel() { m_Cancelled = true; }
  bool GetBatchmode() const { return m_Batchmode; }
  void SetBatchmode(bool on) { m_Batchmode = on; }
  virtual bool init_sent() { return true; }

  // Stream mode.
  void SetModeSend(Mode mode);
  void SetModeRecv(Mode mode);
  Mode GetModeSend() const { return m_SendMode; }
  Mode GetModeRecv() const { return m_RecvMode; }
  void SetStreamRecordLengthSize(int size) { m_RecordLengthSize = size; }
  int GetStreamRecordLengthSize() const { return m_RecordLengthSize; }
  void SetCompression(StreamCompression c) { m_Compression = c; }
  StreamCompression GetCompression() const { return m_Compression; }
  // The transport's compression level of a compression value.
  static std::uint8_t GetCmp(StreamCompression c) {
    return static_cast<std::uint8_t>(c <= 4 ? c + 1 : 2);
  }
  void SetEncryption(StreamEncryption level);
  StreamEncryption GetEncryption() const;
  unsigned GetEncryptionChoice() const { return m_Encryption; }
  unsigned GetActualEncryption() const { return m_ActualEncryption; }
  void SetStreamReceiveBufferSize(unsigned size) { m_StreamRecvSize = size; }
  void ResetCompressionAfterNextFlush() { m_ResetCompression = true; }
  void ResetEncryptionAfterNextFlush() { m_ResetEncryption = true; }
  void ResetCompression();
  void ResetEncryption();
  bool AllocStreamEncryptSend();
  bool AllocStreamCompressSend();
  bool AllocStreamEncryptReceive();
  bool AllocStreamCompressReceive();
  void FinalizeCallPost(bool notify);
  // Asks the key client for the session's key; 0 on success (also when the
  // session is a server or has its key), else the key client's code. A
  // session that asked for no encryption then falls back to record mode; any
  // other keeps its stream mode, so that its open fails without the key.
  unsigned AllocEncryptKeys(const char* purposeName);
  // The 64-byte purpose label of a key request.
  static void PurposeLabel(const char* name, std::uint8_t label[64]);
  // Asks for three further keys in the session key's family (the file
  // manager's keys of this session); returns 0.
  unsigned AllocAuxEncryptKeys();
  // The 64-byte purpose label of those keys: the file-manager service's name.
  static void AuxPurposeLabel(std::uint8_t label[64]);
  std::uint32_t GetEncrKeyHandle() const { return m_KeyHandle.load(); }
  void SetEncrKeyHandle(std::uint32_t h) { m_KeyHandle = h; }
  std::uint32_t GetSessionEncryptionKeyHandle(unsigned index) const {
    return index < 3 ? m_SessionKeys[index] : 0;
  }
  // The longest wait of a client's stream allocation for its key handle.
  static void SetKeyWaitForTesting(unsigned milliseconds);
  virtual bool AllocStreamsInMainThread() { return false; }

  // Completions (transport threads).
  static void ktlSessionPostFunction(DCB* dcb);
  static void ktlSessionStreamLenPostFunction(DCB* dcb);
  // The transport's request for another listening session, with this
  // session's pending listen (GlopMain::ReplaceListen; level 2 owned).
  static void ktlReplaceListenFunction(DCB* dcb);
  virtual void InternalPost(Block* block);

 protected:
  virtual int CloseI(bool postEvent, bool execOnClosing);
  int SessionCloseI(bool postEvent, bool execOnClosing);
  virtual void InternalCallPost(Block* block);
  virtual void InternalListenPost(Block* block);
  virtual void InternalListenSpecificPost(Block* block);
  virtual void InternalSendPost(Block* block);
  virtual void InternalReceivePost(Block* block);
  virtual void InternalHangupPost(Block* block);
  virtual void InternalStreamSendPost(Block* block);
  virtual void InternalStreamAllocPost(Block* block);
  virtual void InternalUserPost(Block*) {}
  // Waits until no close thread uses the session any more. Each class that
  // overrides CloseI calls it first thing in its destructor, as the close
  // thread runs that override.
  void WaitForCloseThreads();

 private:
  friend void kySessionCloseThread(void* session);
  // Whether the handler may be called (the application deletes handlers
  // together with their sessions).
  bool Live() const;
  void InitBlock(Block* b, bool blankLocal);
  void TakeHandles(Block* b);
  void CopyPeer(Block* b);
  static bool Pending(const Block* b) { return b != nullptr && b->dcb.DCbRetCode == 0xFF; }
  // Submits a block whose post this session awaits before it counts as
  // closed (level 3 or level 2); the transport's return code. `concluded`
  // (when given) tells whether the block was done within the submit with no
  // post begun: refused at once, or (rarely) completed by a transport thread
  // whose post is about to begin.
  std::uint8_t SubmitCounted(Block* b, bool level3, bool* concluded = nullptr);
  // Submits a filled send block; false when it was refused at once (its
  // buffer is then given back).
  bool SubmitSend(Block* b, bool level3);
  // The send buffers by slot: 0 and 1 alternate in record mode (stream mode
  // uses 0), 2 is the auxiliary buffer.
  static constexpr int kSendSlots = 3;
  int SlotOf(const Block* b) const;
  int SlotOfBuffer(const unsigned char* buffer) const;
  KyuSemaphore* LockOf(int slot) const;
  Block* BlockOf(int slot) const;
  unsigned char* BufferOf(int slot) const;
  // Takes a slot's lock and waits until the transport is done with its
  // block: until then, until the session's sends end, or until `waitMs`
  // passed. On success the slot is handed out under a new number.
  NoBuffer TakeSlot(int slot, unsigned waitMs);
  // Gives back the slot's hand-out `number` (0 or one already given back:
  // nothing happens), so that each hand-out is given back once.
  bool GiveBack(int slot, std::uint32_t number);
  // Gives back the hand-out a send block carries (a block not of a slot:
  // its buffer).
  void GiveBackBlock(Block* b, const unsigned char* buffer);
  // Gives back every send buffer (the session ended, or switched to streams).
  void GiveBackAll();
  bool SendsEnded() const { return m_Status.load() > kSendFailed; }
  // Waits until the transport is done with a block of the caller's own and
  // its post, if one came, has returned.
  static void WaitFor(Block* b);
  void Hangup(std::uint64_t handle, bool level3);
  void Cancel(Block* which);
  bool StreamSetupForListener(bool specific);
  bool AllocStream(std::uint8_t kind, bool send, std::uint64_t* slot, std::uint64_t* active);
  bool WaitForKeyHandle(const char* trace);
  void SendConfig(std::uint64_t handle, std::uint8_t value);
  void AfterSend();
  bool FinishServerSwitch();
  unsigned AllocatedLengthOf(const unsigned char* buffer) const;

  KyConnection* m_Connection = nullptr;
  Block* m_Send1 = nullptr;
  Block* m_Send2 = nullptr;
  Block* m_Aux = nullptr;
  Block* m_Recv = nullptr;
  KyuSemaphore* m_StreamLenLock = nullptr;
  KyHandlerSession* m_Handler = nullptr;
  std::atomic<int> m_Status{kCreated};
  std::atomic<bool> m_Destroyed{false};
  std::atomic<bool> m_SendHangup{true};
  std::uint64_t m_Level2 = 0;
  std::uint64_t m_CompressSend = 0;
  std::uint64_t m_EncryptSend = 0;
  std::uint64_t m_ActiveSend = 0;
  std::uint64_t m_CompressRecv = 0;
  std::uint64_t m_EncryptRecv = 0;
  std::uint64_t m_ActiveRecv = 0;
  // What each handle was when the session got it (the level-2 record's
  // generation, the streams' port numbers): the blocks on a handle carry it,
  // so the transport refuses them once the handle is another session's.
  struct HandleId {
    std::atomic<std::uint64_t> handle{0};
    std::atomic<std::uint32_t> id{0};
    std::uint8_t kind = 0;
  };
  HandleId m_HandleIds[5];
  void RememberHandle(int slot, std::uint64_t handle, std::uint8_t kind);
  // Stamps a block with the identity of the handle it goes on (none for a
  // handle the session did not get).
  void StampHandle(DCB* dcb) const;
  std::uint8_t m_Peer[8] = {};
  unsigned m_AuxThreshold = 128;
  unsigned m_Alloc1 = 0, m_Alloc2 = 0, m_AllocAux = 0, m_AllocRecv = 0;
  std::atomic<unsigned> m_BytesReceived{0};
  unsigned m_AuxUsed = 0;
  unsigned m_LastSendBuffer = 0;
  unsigned char* m_Buffer1 = nullptr;
  unsigned char* m_Buffer2 = nullptr;
  unsigned char* m_AuxBuffer = nullptr;
  unsigned char* m_RecvBuffer = nullptr;
  KyuSemaphore* m_Lock1 = nullptr;
  KyuSemaphore* m_Lock2 = nullptr;
  KyuSemaphore* m_LockAux = nullptr;
  // The hand-out of each slot that is not yet given back (0: none); its
  // block carries the same number, so that a post that comes after the
  // hand-out was given back another way gives back nothing.
  std::atomic<std::uint32_t> m_HandOut[kSendSlots] = {};
  std::atomic<std::uint32_t> m_HandOuts{0};
  KyuSemaphore* m_OpenLock = nullptr;
  Mode m_RecvMode = 0, m_SendMode = 0;
  StreamCompression m_Compression = 1;
  unsigned m_StreamRecvSize = 0;
  std::uint16_t m_Encryption = 2;
  std::uint8_t m_ActualEncryption = 255;
  int m_LocalNet = -1;
  int m_RecordLengthSize = 0;
  std::atomic<std::uint32_t> m_KeyHandle{0};
  bool m_ResetCompression = false, m_ResetEncryption = false;
  bool m_SendSwitch = false, m_RecvSwitch = false;
  bool m_Server = false;
  Ky* m_UserPointer = nullptr;
  std::atomic<bool> m_HangupReceived{false};
  std::atomic<bool> m_ListenReplaced{false};
  std::atomic<std::uint64_t> m_Caller{0};
  std::atomic<bool> m_CallerProtected{false};
  // Counts the session against the caller its listen's port took.
  void TakeCaller(Block* b);
  // Gives the session's hold on its caller back (its close is done).
  void ReleaseCaller();
  // The host owes the session's caller nothing for what it sent so far.
  void CallerOwedNothing();
  std::mutex m_StatusLock;
  unsigned m_SessionId = 0;
  std::uint32_t m_SessionKeys[3] = {};
  bool m_Portal = false;
  // Point-to-point.
  char m_CallName[36] = {};
  std::atomic<bool> m_Cancelled{false};
  bool m_Batchmode = false;
  // Completions running on transport threads.
  std::atomic<int> m_InCallback{0};
  // Blocks submitted whose post has not yet returned: the transport marks a
  // block done before it calls the post, so the return code alone does not
  // show whether the post still has to come.
  std::atomic<int> m_Posting{0};
  // Close threads started and not yet done with the session.
  std::atomic<int> m_CloseThreads{0};
};

void kySessionCloseThread(void* session);
