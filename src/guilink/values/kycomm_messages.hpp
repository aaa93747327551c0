// The messages between the engine and the GUI agent. A message is one
// top-level KyComm value whose class id is the message id. KG classes go from
// the engine to the agent, GK classes from the agent to the engine; messages
// without a body are KyCommNothing<id>.
#pragma once

#include <functional>
#include <memory>

#include "guilink/values/kycomm_classes.hpp"

enum KyCommMessageId : int {
  kKyCommMsgWindowState = 266,
  kKyCommMsgSignOn = 768,
  kKyCommMsgStartHost = 769,
  kKyCommMsgRestartHost = 770,
  kKyCommMsgConfirmAccessPrompt = 771,
  kKyCommMsgConfirmAccessClose = 772,
  kKyCommMsgConfirmAccessAccepted = 773,
  kKyCommMsgConfirmAccessDenied = 774,
  kKyCommMsgChatOpen = 775,
  kKyCommMsgChatClose = 776,
  kKyCommMsgChatCharsToAgent = 777,
  kKyCommMsgChatBackspaceToAgent = 778,
  kKyCommMsgChatStart = 779,
  kKyCommMsgChatClosed = 780,
  kKyCommMsgChatCharsToEngine = 781,
  kKyCommMsgChatBackspaceToEngine = 782,
  kKyCommMsgChatEnterToEngine = 783,
  kKyCommMsgChatEnterToAgent = 784,
  kKyCommMsgBreakAllSessions = 785,
  kKyCommMsgOpenEditor = 786,
  kKyCommMsgSignOff = 787,
  kKyCommMsgStopHost = 793,
  kKyCommMsgClearHistory = 794,
  kKyCommMsgAboutRequest = 795,
  kKyCommMsgAboutShow = 796,
  kKyCommMsgMessageBoxOpen = 797,
  kKyCommMsgMessageBoxClose = 798,
  kKyCommMsgMessageBoxAcknowledged = 799,
  kKyCommMsgPasswordOpen = 800,
  kKyCommMsgPasswordCancelled = 801,
  kKyCommMsgPasswordSubmit = 802,
  kKyCommMsgExitHost = 803,
  kKyCommMsgMainWindowClose = 804,
  kKyCommMsgPasswordRight = 805,
  kKyCommMsgPasswordWrong = 806,
  kKyCommMsgMainWindowShow = 807,
  kKyCommMsgMainWindowHide = 808,
  kKyCommMsgOpenEditorCertificate = 809,
  kKyCommMsgCloseConfirmOpen = 810,
  kKyCommMsgCloseConfirmClose = 811,
  kKyCommMsgCloseConfirmed = 812,
  kKyCommMsgCloseDeclined = 813,
  kKyCommMsgDebugTraceSave = 814,
  kKyCommMsgDebugTraceSaveFailed = 815,
  kKyCommMsgDebugTraceSaveDone = 816,
  kKyCommMsgCloudNotification = 848,
  kKyCommMsgUuidConflict = 849,
  kKyCommMsgUuidKeepNew = 850,
  kKyCommMsgUuidRestoreOld = 851,
  kKyCommMsgPortalEnabled = 852,
  kKyCommMsgPortalDisabled = 853,
  kKyCommMsgMacPermissionsRequest = 854,
  kKyCommMsgMacPermissionsResponse = 855,
  kKyCommMsgAccessWarningDismissed = 856,
};

enum class KyCommDirection { None, EngineToAgent, AgentToEngine };

// The direction of a message id; None for ids that are not messages.
KyCommDirection KyCommMessageDirection(int id);

// A message whose body is one string value.
template <int N>
class KyCommTextMessage : public KyCommValue {
 public:
  static constexpr int kClassID = N;
  KyCommTextMessage() = default;
  explicit KyCommTextMessage(const KyCommString& text) : m_Text(text) {}

  const KyCommString& Text() const { return m_Text; }

  void CommInput(KyCommInput& input) override { m_Text.Load(input); }
  void CommOutput(KyCommOutput& output) const override { m_Text.Store(output); }
  bool CommEqual(const KyCommValue& other) const override {
    return m_Text.CommEqual(static_cast<const KyCommTextMessage&>(other).m_Text);
  }
  void CommAssign(const KyCommValue& other) override {
    m_Text.CommAssign(static_cast<const KyCommTextMessage&>(other).m_Text);
  }
  size_t CommSize() const override { return m_Text.CommSize(); }
  size_t CommClasses() const override { return 1; }
  int CommClassID() const override { return N; }

 private:
  KyCommString m_Text;
};

// Prompt text of the confirm-access dialog.
class KyCommKG_ConfirmAccessPrompt : public KyCommTextMessage<kKyCommMsgConfirmAccessPrompt> {
 public:
  using KyCommTextMessage::KyCommTextMessage;
};
// Characters typed by the remote user.
class KyCommKG_ChatChars : public KyCommTextMessage<kKyCommMsgChatCharsToAgent> {
 public:
  using KyCommTextMessage::KyCommTextMessage;
};
// Characters typed by the local user.
class KyCommGK_ChatChars : public KyCommTextMessage<kKyCommMsgChatCharsToEngine> {
 public:
  using KyCommTextMessage::KyCommTextMessage;
};
class KyCommKG_MessageBoxOpen : public KyCommTextMessage<kKyCommMsgMessageBoxOpen> {
 public:
  using KyCommTextMessage::KyCommTextMessage;
};
class KyCommGK_PasswordSubmit : public KyCommTextMessage<kKyCommMsgPasswordSubmit> {
 public:
  using KyCommTextMessage::KyCommTextMessage;
};
// Path of the saved debug trace.
class KyCommKG_DebugTraceSaveDone : public KyCommTextMessage<kKyCommMsgDebugTraceSaveDone> {
 public:
  using KyCommTextMessage::KyCommTextMessage;
};

class KyCommKG_AboutShow : public KyCommValue {
 public:
  static constexpr int kClassID = kKyCommMsgAboutShow;
  KyCommKG_AboutShow() = default;
  KyCommKG_AboutShow(const KyCommString& version, const KyCommString& year)
      : m_Version(version), m_Year(year) {}

  const KyCommString& Version() const { return m_Version; }
  const KyCommString& Year() const { return m_Year; }

  void CommInput(KyCommInput& input) override;
  void CommOutput(KyCommOutput& output) const override;
  bool CommEqual(const KyCommValue& other) const override;
  void CommAssign(const KyCommValue& other) override;
  size_t CommSize() const override { return m_Version.CommSize() + m_Year.CommSize(); }
  size_t CommClasses() const override { return 2; }
  int CommClassID() const override { return kClassID; }

 private:
  KyCommString m_Version;
  KyCommString m_Year;
};

// The portal connection's state. Equality and assignment cover the five
// named flags only.
class KyCommKG_CloudNotification : public KyCommValue {
 public:
  static constexpr int kClassID = kKyCommMsgCloudNotification;
  KyCommKG_CloudNotification() = default;
  KyCommKG_CloudNotification(bool connected, bool sslVerified, bool showMessage, bool isNewCM,
                             bool showAuthWarning, const char* message);

  bool connected() const { return m_bConnected; }
  bool sslVerified() const { return m_bSslVerified; }
  bool showMessage() const { return m_bShowMessage; }
  bool isNewCM() const { return m_bIsNewCM; }
  bool showAuthWarning() const { return m_bShowAuthWarning; }
  const KyCommString& Message() const { return m_Message; }

  void CommInput(KyCommInput& input) override;
  void CommOutput(KyCommOutput& output) const override;
  bool CommEqual(const KyCommValue& other) const override;
  void CommAssign(const KyCommValue& other) override;
  size_t CommSize() const override { return 6 + m_Message.CommSize(); }
  size_t CommClasses() const override { return 1; }
  int CommClassID() const override { return kClassID; }

 private:
  bool m_bConnected = false;
  bool m_bSslVerified = false;
  bool m_bShowMessage = true;
  bool m_bReserved = false;
  bool m_bIsNewCM = false;
  bool m_bShowAuthWarning = false;
  KyCommString m_Message;
};

// A message whose body is one byte.
template <int N>
class KyCommByteMessage : public KyCommValue {
 public:
  static constexpr int kClassID = N;
  KyCommByteMessage() = default;
  explicit KyCommByteMessage(unsigned char value) : m_nValue(value) {}

  void CommInput(KyCommInput& input) override { input.Get(m_nValue); }
  void CommOutput(KyCommOutput& output) const override { output.Put(m_nValue); }
  bool CommEqual(const KyCommValue& other) const override {
    return m_nValue == static_cast<const KyCommByteMessage&>(other).m_nValue;
  }
  void CommAssign(const KyCommValue& other) override {
    m_nValue = static_cast<const KyCommByteMessage&>(other).m_nValue;
  }
  size_t CommSize() const override { return 1; }
  int CommClassID() const override { return N; }

 protected:
  unsigned char m_nValue = 0;
};

// Permission bits of the macOS privacy settings.
enum KyCommMacPermission : unsigned char {
  kKyCommPermAccessibility = 1,
  kKyCommPermScreenRecording = 2,
  kKyCommPermFullDiskAccess = 4,
};

// The permissions the host lacks (a mask of KyCommMacPermission).
class KyCommKG_MacPermissionsRequest : public KyCommByteMessage<kKyCommMsgMacPermissionsRequest> {
 public:
  using KyCommByteMessage::KyCommByteMessage;
  unsigned char Mask() const { return m_nValue; }
};

// The settings pane the user asks to open (one KyCommMacPermission).
class KyCommGK_MacPermissionsResponse
    : public KyCommByteMessage<kKyCommMsgMacPermissionsResponse> {
 public:
  using KyCommByteMessage::KyCommByteMessage;
  unsigned char Pane() const { return m_nValue; }
};

// A new, default value of any class id of the link (values and messages);
// null for an unknown id.
std::unique_ptr<KyCommValue> KyCommNewValue(int id);

// The receiving walk over a buffer of values: for each value whose id
// `handles` accepts, a value of that class is loaded and given to `act`;
// every other value is skipped. The walk ends at the end of the bytes or at
// the first value that is cut short.
void KyCommReceive(const void* data, size_t length, const std::function<bool(int id)>& handles,
                   const std::function<void(KyCommValue& value)>& act);
