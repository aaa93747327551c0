#include "guilink/values/kycomm_classes.hpp"

#include <cstring>

// --- KyCommDateTime --------------------------------------------------------

KyCommDateTime::KyCommDateTime(unsigned short year, unsigned char month, unsigned char day,
                               unsigned char hour, unsigned char minute, unsigned char second)
    : m_nYear(year), m_nMonth(month), m_nDay(day), m_nHour(hour), m_nMinute(minute),
      m_nSecond(second) {}

KyCommDateTime::KyCommDateTime(time_t time, bool local) {
  struct tm parts {};
  if ((local ? localtime_r(&time, &parts) : gmtime_r(&time, &parts)) == nullptr) return;
  const int year = parts.tm_year >= 1900 ? parts.tm_year : parts.tm_year + 1900;
  m_nYear = static_cast<unsigned short>(year);
  m_nMonth = static_cast<unsigned char>(parts.tm_mon + 1);
  m_nDay = static_cast<unsigned char>(parts.tm_mday);
  m_nHour = static_cast<unsigned char>(parts.tm_hour);
  m_nMinute = static_cast<unsigned char>(parts.tm_min);
  m_nSecond = static_cast<unsigned char>(parts.tm_sec);
}

void KyCommDateTime::CommInput(KyCommInput& input) {
  input.Get(m_nYear);
  input.Get(m_nMonth);
  input.Get(m_nDay);
  input.Get(m_nHour);
  input.Get(m_nMinute);
  input.Get(m_nSecond);
}

void KyCommDateTime::CommOutput(KyCommOutput& output) const {
  output.Put(m_nYear);
  output.Put(m_nMonth);
  output.Put(m_nDay);
  output.Put(m_nHour);
  output.Put(m_nMinute);
  output.Put(m_nSecond);
}

bool KyCommDateTime::CommEqual(const KyCommValue& other) const {
  auto& o = static_cast<const KyCommDateTime&>(other);
  return m_nYear == o.m_nYear && m_nMonth == o.m_nMonth && m_nDay == o.m_nDay &&
         m_nHour == o.m_nHour && m_nMinute == o.m_nMinute && m_nSecond == o.m_nSecond;
}

void KyCommDateTime::CommAssign(const KyCommValue& other) {
  auto& o = static_cast<const KyCommDateTime&>(other);
  m_nYear = o.m_nYear;
  m_nMonth = o.m_nMonth;
  m_nDay = o.m_nDay;
  m_nHour = o.m_nHour;
  m_nMinute = o.m_nMinute;
  m_nSecond = o.m_nSecond;
}

// --- KyCommString ----------------------------------------------------------

KyCommString::KyCommString(const char* text) : m_Text(text != nullptr ? text : "") {}

KyCommString::KyCommString(const std::string& text) : m_Text(text.c_str()) {}

void KyCommString::CommInput(KyCommInput& input) {
  const size_t length = input.Avail();
  std::string text(length, '\0');
  input.Get(text.data(), length);
  // A zero byte ends the text for every user of the value.
  text.resize(std::strlen(text.c_str()));
  m_Text = std::move(text);
}

void KyCommString::CommOutput(KyCommOutput& output) const {
  output.Put(m_Text.data(), m_Text.size());
}

bool KyCommString::CommEqual(const KyCommValue& other) const {
  return m_Text == static_cast<const KyCommString&>(other).m_Text;
}

void KyCommString::CommAssign(const KyCommValue& other) {
  m_Text = static_cast<const KyCommString&>(other).m_Text;
}

// --- KyCommHistoryItem -----------------------------------------------------

KyCommHistoryItem::KyCommHistoryItem(const KyCommDateTime& time, unsigned char kind,
                                     const KyCommString& text)
    : m_Time(time), m_nKind(kind), m_Text(text) {}

void KyCommHistoryItem::CommInput(KyCommInput& input) {
  m_Time.Load(input);
  m_Text.Load(input);
  input.Get(m_nKind);
}

void KyCommHistoryItem::CommOutput(KyCommOutput& output) const {
  m_Time.Store(output);
  m_Text.Store(output);
  output.Put(m_nKind);
}

bool KyCommHistoryItem::CommEqual(const KyCommValue& other) const {
  auto& o = static_cast<const KyCommHistoryItem&>(other);
  return m_Time.CommEqual(o.m_Time) && m_nKind == o.m_nKind && m_Text.CommEqual(o.m_Text);
}

void KyCommHistoryItem::CommAssign(const KyCommValue& other) {
  auto& o = static_cast<const KyCommHistoryItem&>(other);
  m_Time.CommAssign(o.m_Time);
  m_nKind = o.m_nKind;
  m_Text.CommAssign(o.m_Text);
}

size_t KyCommHistoryItem::CommSize() const { return m_Time.CommSize() + m_Text.CommSize() + 1; }

// --- KyCommServiceItem -----------------------------------------------------

KyCommServiceItem::KyCommServiceItem(unsigned char kind, const KyCommString& name,
                                     unsigned char extra, unsigned short port)
    : m_nKind(kind), m_Name(name), m_nExtra(extra), m_nPort(port) {}

void KyCommServiceItem::CommInput(KyCommInput& input) {
  m_Name.Load(input);
  input.Get(m_nKind);
  input.Get(m_nExtra);
  input.Get(m_nPort);
}

void KyCommServiceItem::CommOutput(KyCommOutput& output) const {
  m_Name.Store(output);
  output.Put(m_nKind);
  output.Put(m_nExtra);
  output.Put(m_nPort);
}

bool KyCommServiceItem::CommEqual(const KyCommValue& other) const {
  auto& o = static_cast<const KyCommServiceItem&>(other);
  return m_nKind == o.m_nKind && m_Name.CommEqual(o.m_Name) && m_nExtra == o.m_nExtra &&
         m_nPort == o.m_nPort;
}

void KyCommServiceItem::CommAssign(const KyCommValue& other) {
  auto& o = static_cast<const KyCommServiceItem&>(other);
  m_nKind = o.m_nKind;
  m_Name.CommAssign(o.m_Name);
  m_nExtra = o.m_nExtra;
  m_nPort = o.m_nPort;
}

// --- Profile details -------------------------------------------------------

KyCommProfileDetails_Serial::KyCommProfileDetails_Serial(const KyCommString& port,
                                                         const KyCommString& phone)
    : m_Port(port), m_Phone(phone) {}

void KyCommProfileDetails_Serial::CommInput(KyCommInput& input) {
  m_Port.Load(input);
  m_Phone.Load(input);
}

void KyCommProfileDetails_Serial::CommOutput(KyCommOutput& output) const {
  m_Port.Store(output);
  m_Phone.Store(output);
}

bool KyCommProfileDetails_Serial::CommEqual(const KyCommValue& other) const {
  auto& o = static_cast<const KyCommProfileDetails_Serial&>(other);
  return m_Port.CommEqual(o.m_Port) && m_Phone.CommEqual(o.m_Phone);
}

void KyCommProfileDetails_Serial::CommAssign(const KyCommValue& other) {
  auto& o = static_cast<const KyCommProfileDetails_Serial&>(other);
  m_Port.CommAssign(o.m_Port);
  m_Phone.CommAssign(o.m_Phone);
}

KyCommProfileDetails_ZelvoPortal::KyCommProfileDetails_ZelvoPortal(const KyCommString& url)
    : m_Url(url) {}

void KyCommProfileDetails_ZelvoPortal::CommInput(KyCommInput& input) { m_Url.Load(input); }

void KyCommProfileDetails_ZelvoPortal::CommOutput(KyCommOutput& output) const {
  m_Url.Store(output);
}

bool KyCommProfileDetails_ZelvoPortal::CommEqual(const KyCommValue& other) const {
  return m_Url.CommEqual(static_cast<const KyCommProfileDetails_ZelvoPortal&>(other).m_Url);
}

void KyCommProfileDetails_ZelvoPortal::CommAssign(const KyCommValue& other) {
  m_Url.CommAssign(static_cast<const KyCommProfileDetails_ZelvoPortal&>(other).m_Url);
}

std::unique_ptr<KyCommValue> KyCommProfileDetailsNew(unsigned char kind) {
  switch (kind) {
    case 0: return std::make_unique<KyCommNothing<512>>();
    case 1: return std::make_unique<KyCommNothing<513>>();
    case 2: return std::make_unique<KyCommNothing<514>>();
    case 3: return std::make_unique<KyCommNothing<515>>();
    case 4: return std::make_unique<KyCommProfileDetails_Serial>();
    case 5: return std::make_unique<KyCommNothing<517>>();
    case 6: return std::make_unique<KyCommProfileDetails_UDP>();
    case 7: return std::make_unique<KyCommProfileDetails_TCP>();
    case 8: return std::make_unique<KyCommNothing<520>>();
    case 9: return std::make_unique<KyCommNothing<521>>();
    case 10: return std::make_unique<KyCommNothing<522>>();
    case 11: return std::make_unique<KyCommProfileDetails_ZelvoPortal>();
    default: return nullptr;
  }
}

// --- KyCommProfileItem -----------------------------------------------------

KyCommProfileItem::KyCommProfileItem() { DetailsNew(); }

KyCommProfileItem::KyCommProfileItem(const KyCommString& name, unsigned char kind,
                                     const KyCommValue* details)
    : m_Name(name), m_nKind(kind) {
  DetailsNew();
  if (m_pDetails && details != nullptr) *m_pDetails = *details;
}

KyCommProfileItem::KyCommProfileItem(const KyCommProfileItem& other)
    : KyCommValue(other), m_Name(other.m_Name), m_nKind(other.m_nKind) {
  DetailsNew();
  if (m_pDetails && other.m_pDetails) *m_pDetails = *other.m_pDetails;
}

KyCommProfileItem& KyCommProfileItem::operator=(const KyCommProfileItem& other) {
  KyCommValue::operator=(other);
  return *this;
}

void KyCommProfileItem::DetailsNew() { m_pDetails = KyCommProfileDetailsNew(m_nKind); }

void KyCommProfileItem::CommInput(KyCommInput& input) {
  m_Name.Load(input);
  input.Get(m_nKind);
  DetailsNew();
  if (m_pDetails) m_pDetails->Load(input);
}

void KyCommProfileItem::CommOutput(KyCommOutput& output) const {
  m_Name.Store(output);
  output.Put(m_nKind);
  if (m_pDetails) static_cast<const KyCommValue&>(*m_pDetails).Store(output);
}

bool KyCommProfileItem::CommEqual(const KyCommValue& other) const {
  auto& o = static_cast<const KyCommProfileItem&>(other);
  if (!m_pDetails || !o.m_pDetails) return false;
  return m_Name.CommEqual(o.m_Name) && m_nKind == o.m_nKind && *m_pDetails == *o.m_pDetails;
}

void KyCommProfileItem::CommAssign(const KyCommValue& other) {
  auto& o = static_cast<const KyCommProfileItem&>(other);
  m_Name.CommAssign(o.m_Name);
  m_nKind = o.m_nKind;
  DetailsNew();
  if (m_pDetails && o.m_pDetails) *m_pDetails = *o.m_pDetails;
}

size_t KyCommProfileItem::CommSize() const {
  return m_Name.CommSize() + 1 + (m_pDetails ? m_pDetails->CommSize() : 0);
}

size_t KyCommProfileItem::CommClasses() const {
  return 1 + (m_pDetails ? 1 + m_pDetails->CommClasses() : 0);
}

// --- KyCommNameItem --------------------------------------------------------

KyCommNameItem::KyCommNameItem(const KyCommString& name, unsigned char type,
                               const KyCommString& label)
    : m_Name(name), m_nType(type), m_Label(type == 0 ? label : KyCommString()) {}

void KyCommNameItem::CommInput(KyCommInput& input) {
  m_Name.Load(input);
  input.Get(m_nType);
  input.Detach();
  m_Label.Load(input);
}

void KyCommNameItem::CommOutput(KyCommOutput& output) const {
  m_Name.Store(output);
  output.Put(m_nType);
  m_Label.Store(output);
}

bool KyCommNameItem::CommEqual(const KyCommValue& other) const {
  auto& o = static_cast<const KyCommNameItem&>(other);
  return m_Name.CommEqual(o.m_Name) && m_nType == o.m_nType && m_Label.CommEqual(o.m_Label);
}

void KyCommNameItem::CommAssign(const KyCommValue& other) {
  auto& o = static_cast<const KyCommNameItem&>(other);
  m_Name.CommAssign(o.m_Name);
  m_nType = o.m_nType;
  m_Label.CommAssign(o.m_Label);
}

// --- KyCommGeneral ---------------------------------------------------------

KyCommGeneral::KyCommGeneral(unsigned char state, const KyCommString& hostId,
                             const KyCommString& hostUuid, const KyCommString& address)
    : m_nState(state), m_HostId(hostId), m_HostUuid(hostUuid), m_Address(address) {}

void KyCommGeneral::reset() {
  m_nState = 0;
  m_HostId = KyCommString();
  m_HostUuid = KyCommString();
  m_Address = KyCommString();
}

void KyCommGeneral::CommInput(KyCommInput& input) {
  input.Get(m_nState);
  m_HostId.Load(input);
  m_HostUuid.Load(input);
  m_Address.Load(input);
}

void KyCommGeneral::CommOutput(KyCommOutput& output) const {
  output.Put(m_nState);
  m_HostId.Store(output);
  m_HostUuid.Store(output);
  m_Address.Store(output);
}

bool KyCommGeneral::CommEqual(const KyCommValue& other) const {
  auto& o = static_cast<const KyCommGeneral&>(other);
  return m_nState == o.m_nState && m_HostId.CommEqual(o.m_HostId) &&
         m_HostUuid.CommEqual(o.m_HostUuid) && m_Address.CommEqual(o.m_Address);
}

void KyCommGeneral::CommAssign(const KyCommValue& other) {
  auto& o = static_cast<const KyCommGeneral&>(other);
  m_nState = o.m_nState;
  m_HostId.CommAssign(o.m_HostId);
  m_HostUuid.CommAssign(o.m_HostUuid);
  m_Address.CommAssign(o.m_Address);
}

size_t KyCommGeneral::CommSize() const {
  return 1 + m_HostId.CommSize() + m_HostUuid.CommSize() + m_Address.CommSize();
}

// --- KyCommWindowOptions ---------------------------------------------------

KyCommWindowOptions::KyCommWindowOptions() {
  for (int i = 0; i < kCount; ++i) m_bOptions[i] = i < 5;
}

KyCommWindowOptions::KyCommWindowOptions(const KyCommWindowOptions& other) : KyCommValue(other) {
  std::memcpy(m_bOptions, other.m_bOptions, sizeof m_bOptions);
  m_bChanged = true;
}

KyCommWindowOptions& KyCommWindowOptions::operator=(const KyCommWindowOptions& other) {
  KyCommValue::operator=(other);
  return *this;
}

void KyCommWindowOptions::Set(int index, bool on) {
  if (index < 0 || index >= kCount || m_bOptions[index] == on) return;
  m_bOptions[index] = on;
  m_bChanged = true;
}

void KyCommWindowOptions::CommInput(KyCommInput& input) {
  input.Detach();
  for (bool& option : m_bOptions) input.GetBool(option);
  m_bChanged = true;
}

void KyCommWindowOptions::CommOutput(KyCommOutput& output) const {
  for (bool option : m_bOptions) output.PutBool(option);
}

bool KyCommWindowOptions::CommEqual(const KyCommValue& other) const {
  return std::memcmp(m_bOptions, static_cast<const KyCommWindowOptions&>(other).m_bOptions,
                     sizeof m_bOptions) == 0;
}

void KyCommWindowOptions::CommAssign(const KyCommValue& other) {
  std::memcpy(m_bOptions, static_cast<const KyCommWindowOptions&>(other).m_bOptions,
              sizeof m_bOptions);
  m_bChanged = true;
}

// --- KyCommWindowState -----------------------------------------------------

KyCommWindowState::KyCommWindowState(const KyCommWindowOptions& options,
                                     const KyCommGeneral& general,
                                     const KyCommHistoryList& history,
                                     const KyCommServiceList& services,
                                     const KyCommProfileList& profiles,
                                     const KyCommNameList& names,
                                     const KyCommStringList& modemLines)
    : m_Options(options), m_General(general), m_History(history), m_Services(services),
      m_Profiles(profiles), m_Names(names), m_ModemLines(modemLines) {}

KyCommValue* KyCommWindowState::Member(int index) {
  switch (index) {
    case 0: return &m_Options;
    case 1: return &m_General;
    case 2: return &m_History;
    case 3: return &m_Services;
    case 4: return &m_Profiles;
    case 5: return &m_Names;
    case 6: return &m_ModemLines;
    default: return nullptr;
  }
}

void KyCommWindowState::CommInput(KyCommInput& input) {
  KyCommHeader header;
  while (Peek(input, header)) {
    KyCommValue* target = nullptr;
    for (int i = 0; i < kMembers && target == nullptr; ++i) {
      if (Member(i)->CommClassID() == header.id) target = Member(i);
    }
    if (target != nullptr) {
      target->Load(input);
    } else {
      Skip(input);
    }
  }
}

void KyCommWindowState::CommOutput(KyCommOutput& output) const {
  for (int i = 0; i < kMembers; ++i) Member(i)->Store(output);
}

void KyCommWindowState::CommOutputChanges(KyCommOutput& output) {
  for (int i = 0; i < kMembers; ++i) Member(i)->StoreChanges(output);
}

bool KyCommWindowState::CommEqual(const KyCommValue& other) const {
  auto& o = static_cast<const KyCommWindowState&>(other);
  for (int i = 0; i < kMembers; ++i) {
    if (!Member(i)->CommEqual(*o.Member(i))) return false;
  }
  return true;
}

void KyCommWindowState::CommAssign(const KyCommValue& other) {
  auto& o = static_cast<const KyCommWindowState&>(other);
  for (int i = 0; i < kMembers; ++i) Member(i)->CommAssign(*o.Member(i));
}

size_t KyCommWindowState::CommSize() const {
  size_t size = 0;
  for (int i = 0; i < kMembers; ++i) size += Member(i)->CommSize();
  return size;
}

size_t KyCommWindowState::CommClasses() const {
  size_t classes = 0;
  for (int i = 0; i < kMembers; ++i) classes += 1 + Member(i)->CommClasses();
  return classes;
}

bool KyCommWindowState::CommChanged() {
  bool changed = false;
  // Every member is asked: a list moves its modified flag into its sticky one.
  for (int i = 0; i < kMembers; ++i) changed = Member(i)->CommChanged() || changed;
  return changed;
}

void KyCommWindowState::CommChangedClear() {
  for (int i = 0; i < kMembers; ++i) Member(i)->CommChangedClear();
}

size_t KyCommWindowState::CommChangedSize() {
  size_t size = 0;
  for (int i = 0; i < kMembers; ++i) {
    if (Member(i)->CommChanged()) size += Member(i)->CommSize();
  }
  return size;
}

size_t KyCommWindowState::CommChangedClasses() {
  size_t classes = 0;
  for (int i = 0; i < kMembers; ++i) {
    if (Member(i)->CommChanged()) classes += 1 + Member(i)->CommClasses();
  }
  return classes;
}
