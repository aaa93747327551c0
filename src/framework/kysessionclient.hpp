// The engine as caller: a client session (KySessionSingleClient) opens a
// transport session to another station, asks for a service in a dispatch
// record, introduces itself with the client init record and answers the
// called host's demand for credentials; its handler (KyHandlerSessionClient)
// parses everything the host sends back, keeps what the host announced about
// itself and chooses the credentials to send. An embedding program supplies
// credentials through a KyLogin object or a derived handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

#include "base/core/kylist.hpp"
#include "framework/kyhandler.hpp"
#include "framework/kysessionsingle.hpp"

class KyHandlerSessionClient;
class KyStation;

class KySessionSingleClient : public KySessionSingle {
 public:
  typedef unsigned Message;
  enum Status : int {
    kIdle = 0,
    kOpening = 1,
    kDispatchSent = 4,
    kDispatchIn = 5,
    kCredentialsAsked = 6,
    kConfirmAwaited = 7,
    kCleared = 8,
    kClientClosingFloor = 1026,
    kClientCloseRequested = 1027,
    kClientClosing = 1032,
    kClientClosed = 1036,
  };
  enum TargetService : unsigned {
    kService1 = 1,
    kServiceGateway = 2,
    kService3 = 3,
    kService4 = 4,
    kServiceConnectionServer = 5,
    kService6 = 6,
    kService7 = 7,
  };
  // Receive and send buffers of a client session.
  static constexpr unsigned kBufferSize = 20000;
  static constexpr unsigned kDispatchLength = 34;
  static constexpr unsigned kInitLength = 197;
  static constexpr std::uint32_t kClientBuild = 2026166;

  KySessionSingleClient(KyConnection* connection, KyHandlerSessionClient* handler);
  ~KySessionSingleClient() override;

  const char* GetRuntimeClass() override { return "KySessionSingleClient"; }
  bool ProcessEventI(KyEvent* event) override;
  int Receive(std::uint32_t length, unsigned char* buffer) override;
  int Close(bool notify) override;

  // Host feature words as the handler stored them (0 without a handler).
  virtual std::uint32_t GetFeatureFlagsHost();
  virtual std::uint32_t GetFeatureFlagsExHost();
  virtual std::uint32_t GetFeatureFlagsEx2Host();
  // The client's own feature words, sent in the init record.
  virtual std::uint32_t GetFeatureFlags() { return 0x0080; }
  virtual std::uint32_t GetFeatureFlagsEx() { return 0x801D6A58; }
  virtual std::uint32_t GetFeatureFlagsEx2() { return 0x00000E00; }
  virtual int OnClearedToGo() { return 0; }
  virtual int OnNoResponse();
  virtual std::uint8_t GetCacheBlocks() { return 0; }
  virtual std::uint8_t GetCacheBlocksEx() { return 0; }

  int Open(KyStation* station);
  int Open(const char* name, KyStation::Nametype type, bool any);

  int SendDispatch();
  int SendInit();
  int SendDisconnect();
  bool SendPackedBuffer(const std::uint8_t* data, int length, bool flag);

  // Credential records; 1 = refused or not sent.
  int SendCredentialsPassword(const char* password);
  int SendCredentialsZelvo(const char* user, const char* password, const char* domain);
  int SendCredentialsZelvo16(const char* user, const char* password, const char* domain);
  int SendCredentialsZelvo64(const char* user, const char* password, const char* domain);
  int SendCredentialsAccess16(const char* user, const char* password, const char* domain);
  int SendCredentialsAccess64(const char* user, const char* password, const char* domain);
  int SendCredentialsSystem(const char* domain, const char* user, const char* password);
  int SendCredentialsSystemOneStep(const char* domain, const char* user, const char* password);
  int SendCredentialsSystemLogin(const char* first, const char* second, const char* third);
  int SendCredentialsSystemLoginNext(const std::uint8_t* data, unsigned length, bool last);
  int SendCredentialsPortal(const char* user, const char* password);
  int SendCredentialsPortal(const std::string& text);
  int SendCredentialsPortal(const std::string& token, const std::string& json,
                            boost::system::error_code& error);
  int SendCredentialsLdap(const char* alias, const char* user, const char* password);
  int SendCredentialsQssLdap(const char* alias, const char* user, const char* password);
  int SendCredentialsRsa(const char* user, const char* passcode, const char* password,
                         const char* next);
  int SendCredentialsRsaPin(const char* pin);
  // Converts `source` into n bytes, upper-cased up to its terminating zero.
  static void TCharToUpperOEMChar(const char* source, char* destination, int n);

  // State.
  void SetStatus(int status) { CheckSetStatus(-0x7FFFFFFF, 0x7FFFFFFF, status); }
  bool GetAuthenticated() const { return m_Authenticated; }
  void SetAuthenticated(bool on) { m_Authenticated = on; }
  bool GetCleared() const { return m_Cleared; }
  void SetCleared(bool on) { m_Cleared = on; }
  KyHandlerSessionClient* GetClientHandler() const;
  const char* GetAddress() const { return m_Address; }
  unsigned GetAddressType() const { return m_AddressType; }
  void SetAddressType(unsigned type) { m_AddressType = type; }
  void SetTargetService(unsigned service);
  unsigned GetTargetService() const { return ServiceOfByte(m_TargetByte); }
  unsigned GetTargetServiceActual() const { return ServiceOfByte(m_ActualByte); }
  std::uint8_t GetTargetServiceByte() const { return m_TargetByte; }
  void SetTargetServiceActualByte(std::uint8_t b) { m_ActualByte = b; }
  void SetPreferredProtocolVersion(unsigned v) { m_PreferredVersion = v; }
  unsigned GetPreferredProtocolVersion() const { return m_PreferredVersion; }
  void SetPreferredCompression(StreamCompression c) { m_PreferredCompression = c; }
  void SetPreferredEncryption(StreamEncryption e) { m_PreferredEncryption = e; }
  unsigned GetPreferredEncryption() const { return m_PreferredEncryption; }
  void setDescription(const std::string& d) { m_Description = d; }
  std::string getDescription() const { return m_Description; }
  void SetHostPortalName(const std::string& name) { m_PortalName = name; }
  std::string GetHostPortalName() const { return m_PortalName; }

  // Credential-request flags (set by the handler when it asks, cleared by
  // the matching sender).
  enum Request { kReqPassword, kReqProduct, kReqSystem, kReqLdap, kReqRsa, kReqPortal, kRequests };
  void SetRequest(Request r, bool on) { m_Requests[r] = on; }
  bool GetRequest(Request r) const { return m_Requests[r]; }

  // Reports message `id` of the handler's table, at most one parameter.
  void Report(unsigned id, Severity severity, const char* param = nullptr, bool confirm = false);
  // Posts an event to this session.
  void PostSelf(unsigned type, unsigned major = 0, unsigned minor = 0);
  // Sends the disconnect record from a thread of its own; the session is
  // not destroyed while that thread runs.
  bool StartDisconnectThread();
  void DisconnectThreadDone() { --m_DisconnectThreads; }
  // The number of bytes the last receive brought.
  virtual unsigned ReceivedLength() { return GetNumBytesReceived(); }
  // Gives up the open lock taken when the session was opened.
  void GiveUpOpenLock();
  // The length word of the next stream record.
  std::uint16_t GetRecordLength() const { return m_RecordLength; }

 protected:
  int CloseI(bool postEvent, bool execOnClosing) override;
  // Waits until no disconnect thread of the session runs (a class that
  // overrides Transmit calls it in its own destructor).
  void WaitForDisconnectThreads();
  // Every record of the client goes out here (one or two appended zeros).
  virtual int Transmit(unsigned char* buffer, unsigned length, unsigned char* block,
                       bool appendNull);
  // A send buffer with room for `size` bytes, or null (then nothing is sent).
  unsigned char* TakeBuffer(unsigned char** block, unsigned size);
  // Reports message `id` of a refused input at severity 3; returns 1.
  int Refuse(unsigned id) {
    Report(id, 3);
    return 1;
  }
  // Masks `n` bytes with the challenge, starting at challenge byte `from`.
  void Mask(std::uint8_t* area, std::size_t n, std::size_t from = 0) const;
  // Scrambles a credential block behind the command byte and `lengthBytes`
  // copies of its packed length; the record length, or 0 on failure.
  unsigned Scramble(unsigned char* record, unsigned lengthBytes, const std::uint8_t* block,
                    unsigned blockLength, unsigned maxPacked);
  // The station lookup of Open by name (a list the caller deletes, or null).
  virtual KyList<KyStation*>* FindStations(unsigned type, const char* text, bool fullLength,
                                           unsigned timeout);
  // Arms the transport receive of `length` bytes (into `buffer`, or the
  // receive buffer when null).
  virtual int ReceiveInto(std::uint32_t length, unsigned char* buffer) {
    return KySessionSingle::Receive(length, buffer);
  }

 private:
  static unsigned ServiceOfByte(std::uint8_t b);
  int SendAccess(const char* user, const char* password, const char* domain, bool wide);
  int SendSecurIdBlock(const std::uint8_t* block);
  int SendMaskedTexts(std::uint8_t command, const char* const* texts, unsigned count,
                      unsigned textOffset);
  int OpenFirst(KyList<KyStation*>* list);

  char m_Address[256] = {};
  bool m_Authenticated = false;
  bool m_Cleared = false;
  bool m_Requests[kRequests] = {};
  KyuSemaphore* m_ClientOpenLock = nullptr;
  unsigned m_PreferredVersion = 6;
  StreamCompression m_PreferredCompression = 1;
  StreamEncryption m_PreferredEncryption = 3;
  unsigned m_AddressType = 0;
  std::uint16_t m_RecordLength = 0;
  std::uint8_t m_TargetByte = 1;
  std::uint8_t m_ActualByte = 0;
  std::string m_Description;
  std::string m_PortalName;
  int m_StatusBeforeClose = -1;
  std::atomic<int> m_DisconnectThreads{0};
};

// The credential prompts of a client session, answered by a login object or
// by the session handler itself. Each returns 0 when it supplies the
// credentials (it calls the session's matching sender, at once or later); by
// default none is supplied.
class KyCredentialPrompts {
 public:
  typedef KySessionSingleClient::Message Message;
  virtual ~KyCredentialPrompts() = default;
  virtual int OnEnterCredentialsPassword(KySessionSingleClient*, Message) { return 1; }
  virtual int OnEnterCredentialsZelvo(KySessionSingleClient*, Message) { return 1; }
  virtual int OnEnterCredentialsSystem(KySessionSingleClient*, Message) { return 1; }
  virtual int OnEnterCredentialsPortal(KySessionSingleClient*, Message) { return 1; }
  virtual int OnEnterCredentialsLdap(KySessionSingleClient*, Message) { return 1; }
  virtual int OnEnterCredentialsRsa(KySessionSingleClient*, Message, std::uint32_t) { return 1; }
  virtual int OnEnterRsaPincode(KySessionSingleClient*, Message, std::uint32_t, char*,
                                std::uint32_t, std::uint32_t, bool) {
    return 1;
  }
};

// Supplies credentials for a client session (an embedding program's login
// dialog or stored secrets).
class KyLogin : public Ky, public KyCredentialPrompts {
 public:
  const char* GetRuntimeClass() override { return "KyLogin"; }
};

// The data block of a PIN prompt (event 11008).
struct KyRsaPinRecord {
  char text[9];
  std::uint32_t message;
  std::uint32_t minimum;
  std::uint32_t maximum;
  std::uint32_t parameter;
  bool flag;
};

// The handler of every client session. Its own prompts supply nothing; a
// login object or a derived handler may.
class KyHandlerSessionClient : public KyHandlerSession, public KyCredentialPrompts {
 public:
  // Returned by a command parser for a command that cannot be parsed.
  static constexpr std::uint32_t kUnparsable = 100000;

  KyHandlerSessionClient();
  ~KyHandlerSessionClient() override;

  const char* GetMessageFormatI(unsigned id) override;

  virtual int OnClose(KySession*) { return 1; }
  virtual int OnOpen(KySession*) { return 1; }
  virtual std::uint32_t OnParseDispatchRecordFromServer(KySessionSingleClient* session);
  virtual std::uint32_t OnParseRecordFromServer(KySessionSingleClient* session);
  virtual std::uint32_t OnParseCommandFromServer(KySessionSingleClient* session,
                                                 const std::uint8_t* command,
                                                 std::uint32_t bytesLeft);
  virtual int OnAuthenticated(KySession* session);
  virtual int OnClearedToGo(KySession* session);
  virtual std::uint32_t HandlePromptForPassword(KySessionSingleClient* session, Message message,
                                                std::uint32_t parameter);
  virtual std::uint32_t OnParseHostInitInfo(KySessionSingleClient*, const std::uint8_t*,
                                            std::uint32_t);
  virtual std::uint32_t OnParseHostPasswordAnswer(KySessionSingleClient*, const std::uint8_t*,
                                                  std::uint32_t);
  virtual std::uint32_t OnParseHostPortalLoginAnswer(KySessionSingleClient*, const std::uint8_t*,
                                                     std::uint32_t);
  virtual std::uint32_t OnParseHostQssZelvoAnswer(KySessionSingleClient*, const std::uint8_t*,
                                                  std::uint32_t);
  virtual std::uint32_t OnParseHostLdapAnswer(KySessionSingleClient*, const std::uint8_t*,
                                              std::uint32_t);
  virtual std::uint32_t OnParseHostQssRsaAnswer(KySessionSingleClient*, const std::uint8_t*,
                                                std::uint32_t);
  virtual std::uint32_t OnParseHostZelvoAnswer(KySessionSingleClient*, const std::uint8_t*,
                                               std::uint32_t);
  virtual std::uint32_t OnParseHostSystemAnswer(KySessionSingleClient*, const std::uint8_t*,
                                                std::uint32_t);
  virtual std::uint32_t OnParseHostQssLdapAnswer(KySessionSingleClient*, const std::uint8_t*,
                                                 std::uint32_t);
  virtual std::uint32_t OnParseHostConfirmAccessAnswer(KySessionSingleClient*, const std::uint8_t*,
                                                       std::uint32_t);
  virtual std::uint32_t OnParseChatInfo(KySessionSingleClient*, const std::uint8_t*, std::uint32_t);
  virtual std::uint32_t OnParseConnectionServerLoginAnswer(KySessionSingleClient*,
                                                           const std::uint8_t*, std::uint32_t);

  // Transport callbacks.
  int OnOpenOk(KySession* session) override;
  int OnOpenError(KySession* session, unsigned error) override;
  int OnSendError(KySession* session, unsigned error) override;
  int OnReceiveOk(KySession* session) override;
  int OnReceiveError(KySession* session, unsigned error) override;

  // The prompts through the login object when one is set, else the handler's own.
  int OnEnterCredentialsPasswordI(KySessionSingleClient* s, Message m);
  int OnEnterCredentialsZelvoI(KySessionSingleClient* s, Message m);
  int OnEnterCredentialsSystemI(KySessionSingleClient* s, Message m);
  int OnEnterCredentialsPortalI(KySessionSingleClient* s, Message m);
  int OnEnterCredentialsLdapI(KySessionSingleClient* s, Message m);
  int OnEnterCredentialsRsaI(KySessionSingleClient* s, Message m, std::uint32_t parameter);
  int OnEnterRsaPincodeI(KySessionSingleClient* s, Message m, std::uint32_t parameter, char* text,
                         std::uint32_t minimum, std::uint32_t maximum, bool flag);

  void SetLogin(KyLogin* login);
  KyLogin* GetLogin() const { return m_Login; }
  void Reset();

  // Host predicates.
  bool HostSupportsPassword64() const;
  void HostSupportsPassword64(bool on) {
    if (on) m_LongPassword = true;
  }
  bool HostRequiresNoPassword() const { return (m_Fl & 0x0801) == 0; }
  bool HostRequiresDefaultPassword() const { return (m_Fl & 0x0800) && !(m_Fl & 0x0001); }
  bool HostRequiresIndividualPassword() const { return (m_Fl & 0x0001) && !(m_Flx & 0x40); }
  bool HostRequiresSystemPassword() const { return (m_Flx & 0x40) != 0; }
  bool HostRequiresLdapPassword() const { return (m_Flx & 0x300000) || m_QssLdap; }
  bool HostRequiresRsaPassword() const { return m_Rsa; }
  bool HostRequiresRsaAndZelvoPassword() const {
    return m_Rsa && !(m_Flx & 0x40) && (m_Fl & 0x0001);
  }
  bool HostRequiresPortalPassword() const { return (m_Flx & 0x40000000) != 0; }
  bool HostRequiresConfirmAccess() const { return (m_Fl & 0x0400) != 0; }
  bool HostRequiresUsername() const { return m_HostType != 4; }
  bool HostRequiresDomain() const { return m_HostType != 4 && !(m_Flx & 0x80000); }
  bool HostHasInputControl() const { return (m_Fl & 0x000C) != 0; }
  bool isRemoteControlEnabled() const { return (m_Fl & 0x4000) != 0; }
  bool isFileManagementEnabled() const { return (m_Fl & 0x0300) != 0; }
  bool isWebBasedLoginEnabled() const { return (m_Fl & 0x20000000) != 0; }
  bool isTunnelEnabled() const { return (m_Flx2 & 0x4000) && (m_Flx & 0x20000000); }

  // What the host announced.
  const std::uint8_t* GetChallenge() const { return m_Challenge; }
  std::uint32_t GetHostBuild() const { return m_HostBuild; }
  std::uint32_t GetHostVersion() const { return m_HostVersion; }
  std::uint32_t GetHostType() const { return m_HostType; }
  std::uint32_t GetFeatureList() const { return m_Fl; }
  std::uint32_t GetFeatureListEx() const { return m_Flx; }
  std::uint32_t GetFeatureListEx2() const { return m_Flx2; }
  std::uint32_t GetFeatureListEx3() const { return m_Flx3; }
  std::uint16_t GetMaxPacket() const { return m_MaxPacket; }
  std::uint32_t GetHostOsVersion() const { return m_OsVersion; }
  std::uint32_t GetHostOsVersionMask() const { return m_OsVersionMask; }
  bool GetRsaFlag() const { return m_Rsa; }
  bool GetQssLdapFlag() const { return m_QssLdap; }
  bool GetQssSystemFlag() const { return m_QssSystem; }
  bool GetQssProductFlag() const { return m_QssProduct; }
  bool GetLengthPending() const { return m_LengthPending; }
  void SetLengthPending(bool on) { m_LengthPending = on; }

  // Stored credentials, sent without a prompt when the session's address
  // type is 2 (the framework never fills them).
  void SetStoredCredentials(const char* user, const char* password, const char* domain);

 protected:
  // Closes the session: event 11009 to it.
  static void CloseSession(KySessionSingleClient* session);
  // Asks again (prompt with message m) and closes when that ended the session.
  void PromptAgain(KySessionSingleClient* session, Message m);

  char m_User[256] = {};
  char m_Password[256] = {};
  char m_Domain[256] = {};

 private:
  // The login object's prompts when one is set, else the handler's own.
  KyCredentialPrompts& Prompts();
  // "Send or ask" of the credential choice.
  template <typename Send>
  void SendOrAsk(KySessionSingleClient* s, Message m, unsigned promptEvent, Send send);

  std::uint8_t m_Challenge[34] = {};
  bool m_LengthPending = false;
  std::uint32_t m_HostBuild = 0;
  std::uint32_t m_HostVersion = 0;
  std::uint32_t m_HostType = 0;
  std::uint32_t m_Fl = 0, m_Flx = 0, m_Flx2 = 0, m_Flx3 = 0;
  bool m_Rsa = false, m_QssLdap = false, m_QssSystem = false, m_QssProduct = false;
  bool m_LongPassword = false;
  KyLogin* m_Login = nullptr;
  std::uint16_t m_MaxPacket = 0;
  std::uint32_t m_OsVersion = 0, m_OsVersionMask = 0;
};
