#include "guilink/values/kycomm_messages.hpp"

KyCommDirection KyCommMessageDirection(int id) {
  switch (id) {
    case 768: case 769: case 770: case 773: case 774: case 779: case 780: case 781:
    case 782: case 783: case 785: case 786: case 787: case 793: case 794: case 795:
    case 799: case 801: case 802: case 803: case 809: case 812: case 813: case 814:
    case 850: case 851: case 855: case 856:
      return KyCommDirection::AgentToEngine;
    case 266: case 771: case 772: case 775: case 776: case 777: case 778: case 784:
    case 796: case 797: case 798: case 800: case 804: case 805: case 806: case 807:
    case 808: case 810: case 811: case 815: case 816: case 848: case 849: case 852:
    case 853: case 854:
      return KyCommDirection::EngineToAgent;
    default:
      return KyCommDirection::None;
  }
}

// --- KyCommKG_AboutShow ----------------------------------------------------

void KyCommKG_AboutShow::CommInput(KyCommInput& input) {
  m_Version.Load(input);
  m_Year.Load(input);
}

void KyCommKG_AboutShow::CommOutput(KyCommOutput& output) const {
  m_Version.Store(output);
  m_Year.Store(output);
}

bool KyCommKG_AboutShow::CommEqual(const KyCommValue& other) const {
  auto& o = static_cast<const KyCommKG_AboutShow&>(other);
  return m_Version.CommEqual(o.m_Version) && m_Year.CommEqual(o.m_Year);
}

void KyCommKG_AboutShow::CommAssign(const KyCommValue& other) {
  auto& o = static_cast<const KyCommKG_AboutShow&>(other);
  m_Version.CommAssign(o.m_Version);
  m_Year.CommAssign(o.m_Year);
}

// --- KyCommKG_CloudNotification ---------------------------------------------

KyCommKG_CloudNotification::KyCommKG_CloudNotification(bool connected, bool sslVerified,
                                                       bool showMessage, bool isNewCM,
                                                       bool showAuthWarning,
                                                       const char* message)
    : m_bConnected(connected),
      m_bSslVerified(sslVerified),
      m_bShowMessage(showMessage),
      m_bIsNewCM(isNewCM),
      m_bShowAuthWarning(showAuthWarning),
      m_Message(message) {}

void KyCommKG_CloudNotification::CommInput(KyCommInput& input) {
  input.GetBool(m_bConnected);
  input.GetBool(m_bSslVerified);
  input.GetBool(m_bShowMessage);
  input.GetBool(m_bReserved);
  input.GetBool(m_bIsNewCM);
  input.GetBool(m_bShowAuthWarning);
  m_Message.Load(input);
}

void KyCommKG_CloudNotification::CommOutput(KyCommOutput& output) const {
  output.PutBool(m_bConnected);
  output.PutBool(m_bSslVerified);
  output.PutBool(m_bShowMessage);
  output.PutBool(m_bReserved);
  output.PutBool(m_bIsNewCM);
  output.PutBool(m_bShowAuthWarning);
  m_Message.Store(output);
}

bool KyCommKG_CloudNotification::CommEqual(const KyCommValue& other) const {
  auto& o = static_cast<const KyCommKG_CloudNotification&>(other);
  return m_bConnected == o.m_bConnected && m_bSslVerified == o.m_bSslVerified &&
         m_bShowMessage == o.m_bShowMessage && m_bIsNewCM == o.m_bIsNewCM &&
         m_bShowAuthWarning == o.m_bShowAuthWarning;
}

void KyCommKG_CloudNotification::CommAssign(const KyCommValue& other) {
  auto& o = static_cast<const KyCommKG_CloudNotification&>(other);
  m_bConnected = o.m_bConnected;
  m_bSslVerified = o.m_bSslVerified;
  m_bShowMessage = o.m_bShowMessage;
  m_bIsNewCM = o.m_bIsNewCM;
  m_bShowAuthWarning = o.m_bShowAuthWarning;
}

// --- Factory and receiving walk --------------------------------------------

std::unique_ptr<KyCommValue> KyCommNewValue(int id) {
  if (id >= kKyCommProfileDetails && id <= kKyCommProfileDetails + 11) {
    return KyCommProfileDetailsNew(static_cast<unsigned char>(id - kKyCommProfileDetails));
  }
  switch (id) {
    case kKyCommDateTime: return std::make_unique<KyCommDateTime>();
    case kKyCommString: return std::make_unique<KyCommString>();
    case kKyCommHistoryItem: return std::make_unique<KyCommHistoryItem>();
    case kKyCommHistoryList: return std::make_unique<KyCommHistoryList>();
    case kKyCommServiceItem: return std::make_unique<KyCommServiceItem>();
    case kKyCommServiceList: return std::make_unique<KyCommServiceList>();
    case kKyCommProfileItem: return std::make_unique<KyCommProfileItem>();
    case kKyCommProfileList: return std::make_unique<KyCommProfileList>();
    case kKyCommNameItem: return std::make_unique<KyCommNameItem>();
    case kKyCommNameList: return std::make_unique<KyCommNameList>();
    case kKyCommGeneral: return std::make_unique<KyCommGeneral>();
    case kKyCommWindowOptions: return std::make_unique<KyCommWindowOptions>();
    case kKyCommWindowState: return std::make_unique<KyCommWindowState>();
    case kKyCommStringList: return std::make_unique<KyCommStringList>();
    case kKyCommMsgConfirmAccessPrompt: return std::make_unique<KyCommKG_ConfirmAccessPrompt>();
    case kKyCommMsgChatCharsToAgent: return std::make_unique<KyCommKG_ChatChars>();
    case kKyCommMsgChatCharsToEngine: return std::make_unique<KyCommGK_ChatChars>();
    case kKyCommMsgAboutShow: return std::make_unique<KyCommKG_AboutShow>();
    case kKyCommMsgMessageBoxOpen: return std::make_unique<KyCommKG_MessageBoxOpen>();
    case kKyCommMsgPasswordSubmit: return std::make_unique<KyCommGK_PasswordSubmit>();
    case kKyCommMsgDebugTraceSaveDone: return std::make_unique<KyCommKG_DebugTraceSaveDone>();
    case kKyCommMsgCloudNotification: return std::make_unique<KyCommKG_CloudNotification>();
    case kKyCommMsgMacPermissionsRequest:
      return std::make_unique<KyCommKG_MacPermissionsRequest>();
    case kKyCommMsgMacPermissionsResponse:
      return std::make_unique<KyCommGK_MacPermissionsResponse>();
    default: break;
  }
  if (KyCommMessageDirection(id) == KyCommDirection::None) return nullptr;
  // Every other message has no body.
  struct Bare : KyCommValue {
    explicit Bare(int id) : m_nId(id) {}
    void CommInput(KyCommInput&) override {}
    void CommOutput(KyCommOutput&) const override {}
    bool CommEqual(const KyCommValue&) const override { return true; }
    void CommAssign(const KyCommValue&) override {}
    int CommClassID() const override { return m_nId; }
    int m_nId;
  };
  return std::make_unique<Bare>(id);
}

void KyCommReceive(const void* data, size_t length, const std::function<bool(int id)>& handles,
                   const std::function<void(KyCommValue& value)>& act) {
  KyCommInput input(data, length);
  KyCommHeader header;
  while (KyCommValue::Peek(input, header)) {
    std::unique_ptr<KyCommValue> value;
    if (handles(header.id)) value = KyCommNewValue(header.id);
    if (!value) {
      KyCommValue::Skip(input);
      continue;
    }
    value->Load(input);
    if (input.Error()) break;
    act(*value);
  }
}
