// The KyComm value classes that are not messages: date-time and string, the
// items that describe the host for the agent's main window, the window
// options, the lists, and the window-state snapshot KyCommWindowState, which
// the engine sends in full once and as changes only afterwards.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "base/core/kylist.hpp"
#include "guilink/values/kycomm_value.hpp"

// Class ids of the values.
enum KyCommClassId : int {
  kKyCommDateTime = 1,
  kKyCommString = 2,
  kKyCommHistoryItem = 256,
  kKyCommHistoryList = 257,
  kKyCommServiceItem = 258,
  kKyCommServiceList = 259,
  kKyCommProfileItem = 260,
  kKyCommProfileList = 261,
  kKyCommNameItem = 262,
  kKyCommNameList = 263,
  kKyCommGeneral = 264,
  kKyCommWindowOptions = 265,
  kKyCommWindowState = 266,
  kKyCommStringList = 267,
  kKyCommProfileDetails = 512,  // + profile kind 0..11
};

class KyCommDateTime : public KyCommValue {
 public:
  KyCommDateTime() = default;
  KyCommDateTime(unsigned short year, unsigned char month, unsigned char day, unsigned char hour,
                 unsigned char minute, unsigned char second);
  // Broken down as local time (true) or UTC (false).
  KyCommDateTime(time_t time, bool local);

  unsigned short Year() const { return m_nYear; }
  unsigned char Month() const { return m_nMonth; }
  unsigned char Day() const { return m_nDay; }
  unsigned char Hour() const { return m_nHour; }
  unsigned char Minute() const { return m_nMinute; }
  unsigned char Second() const { return m_nSecond; }

  void CommInput(KyCommInput& input) override;
  void CommOutput(KyCommOutput& output) const override;
  bool CommEqual(const KyCommValue& other) const override;
  void CommAssign(const KyCommValue& other) override;
  size_t CommSize() const override { return 7; }
  int CommClassID() const override { return kKyCommDateTime; }

 private:
  unsigned short m_nYear = 0;
  unsigned char m_nMonth = 0, m_nDay = 0, m_nHour = 0, m_nMinute = 0, m_nSecond = 0;
};

// UTF-8 text; the body is the characters, its size the length. The text ends
// at the first zero byte.
class KyCommString : public KyCommValue {
 public:
  KyCommString() = default;
  KyCommString(const char* text);  // null gives an empty text
  KyCommString(const std::string& text);

  const char* str() const { return m_Text.c_str(); }
  operator const char*() const { return str(); }
  size_t Length() const { return m_Text.size(); }

  void CommInput(KyCommInput& input) override;
  void CommOutput(KyCommOutput& output) const override;
  bool CommEqual(const KyCommValue& other) const override;
  void CommAssign(const KyCommValue& other) override;
  size_t CommSize() const override { return m_Text.size(); }
  int CommClassID() const override { return kKyCommString; }

 private:
  std::string m_Text;
};

class KyCommHistoryItem : public KyCommValue {
 public:
  KyCommHistoryItem() = default;
  KyCommHistoryItem(const KyCommDateTime& time, unsigned char kind, const KyCommString& text);

  const KyCommDateTime& Time() const { return m_Time; }
  unsigned char Kind() const { return m_nKind; }
  const KyCommString& Text() const { return m_Text; }

  void CommInput(KyCommInput& input) override;
  void CommOutput(KyCommOutput& output) const override;
  bool CommEqual(const KyCommValue& other) const override;
  void CommAssign(const KyCommValue& other) override;
  size_t CommSize() const override;
  size_t CommClasses() const override { return 2; }
  int CommClassID() const override { return kKyCommHistoryItem; }

 private:
  KyCommDateTime m_Time;
  unsigned char m_nKind = 0;
  KyCommString m_Text;
};

class KyCommServiceItem : public KyCommValue {
 public:
  KyCommServiceItem() = default;
  KyCommServiceItem(unsigned char kind, const KyCommString& name, unsigned char extra,
                    unsigned short port);

  unsigned char Kind() const { return m_nKind; }
  const KyCommString& Name() const { return m_Name; }
  unsigned char Extra() const { return m_nExtra; }
  unsigned short Port() const { return m_nPort; }

  void CommInput(KyCommInput& input) override;
  void CommOutput(KyCommOutput& output) const override;
  bool CommEqual(const KyCommValue& other) const override;
  void CommAssign(const KyCommValue& other) override;
  size_t CommSize() const override { return m_Name.CommSize() + 4; }
  size_t CommClasses() const override { return 1; }
  int CommClassID() const override { return kKyCommServiceItem; }

 private:
  unsigned char m_nKind = 0;
  KyCommString m_Name;
  unsigned char m_nExtra = 0;
  unsigned short m_nPort = 0;
};

// Details of a serial profile (kind 4).
class KyCommProfileDetails_Serial : public KyCommValue {
 public:
  KyCommProfileDetails_Serial() = default;
  KyCommProfileDetails_Serial(const KyCommString& port, const KyCommString& phone);

  const KyCommString& Port() const { return m_Port; }
  const KyCommString& Phone() const { return m_Phone; }

  void CommInput(KyCommInput& input) override;
  void CommOutput(KyCommOutput& output) const override;
  bool CommEqual(const KyCommValue& other) const override;
  void CommAssign(const KyCommValue& other) override;
  size_t CommSize() const override { return m_Port.CommSize() + m_Phone.CommSize(); }
  size_t CommClasses() const override { return 2; }
  int CommClassID() const override { return kKyCommProfileDetails + 4; }

 private:
  KyCommString m_Port;
  KyCommString m_Phone;
};

// Details of an IP profile: UDP (kind 6, class 518) and TCP (kind 7, 519).
template <int N>
class KyCommProfileDetails_IP : public KyCommValue {
 public:
  KyCommProfileDetails_IP() = default;
  KyCommProfileDetails_IP(unsigned int address, unsigned short receivePort,
                          unsigned short sendPort)
      : m_nAddress(address), m_nReceivePort(receivePort), m_nSendPort(sendPort) {}

  unsigned int Address() const { return m_nAddress; }
  unsigned short ReceivePort() const { return m_nReceivePort; }
  unsigned short SendPort() const { return m_nSendPort; }

  void CommInput(KyCommInput& input) override {
    input.Get(m_nAddress);
    input.Get(m_nReceivePort);
    input.Get(m_nSendPort);
  }
  void CommOutput(KyCommOutput& output) const override {
    output.Put(m_nAddress);
    output.Put(m_nReceivePort);
    output.Put(m_nSendPort);
  }
  bool CommEqual(const KyCommValue& other) const override {
    auto& o = static_cast<const KyCommProfileDetails_IP&>(other);
    return m_nAddress == o.m_nAddress && m_nReceivePort == o.m_nReceivePort &&
           m_nSendPort == o.m_nSendPort;
  }
  void CommAssign(const KyCommValue& other) override {
    auto& o = static_cast<const KyCommProfileDetails_IP&>(other);
    m_nAddress = o.m_nAddress;
    m_nReceivePort = o.m_nReceivePort;
    m_nSendPort = o.m_nSendPort;
  }
  size_t CommSize() const override { return 8; }
  int CommClassID() const override { return N; }

 private:
  unsigned int m_nAddress = 0;
  unsigned short m_nReceivePort = 0;
  unsigned short m_nSendPort = 0;
};
using KyCommProfileDetails_UDP = KyCommProfileDetails_IP<kKyCommProfileDetails + 6>;
using KyCommProfileDetails_TCP = KyCommProfileDetails_IP<kKyCommProfileDetails + 7>;

// Details of a portal profile (kind 11): the portal address.
class KyCommProfileDetails_ZelvoPortal : public KyCommValue {
 public:
  KyCommProfileDetails_ZelvoPortal() = default;
  explicit KyCommProfileDetails_ZelvoPortal(const KyCommString& url);

  const KyCommString& Url() const { return m_Url; }

  void CommInput(KyCommInput& input) override;
  void CommOutput(KyCommOutput& output) const override;
  bool CommEqual(const KyCommValue& other) const override;
  void CommAssign(const KyCommValue& other) override;
  size_t CommSize() const override { return m_Url.CommSize(); }
  size_t CommClasses() const override { return 1; }
  int CommClassID() const override { return kKyCommProfileDetails + 11; }

 private:
  KyCommString m_Url;
};

// A new details value for a profile kind (class 512 + kind), null for kinds
// above 11.
std::unique_ptr<KyCommValue> KyCommProfileDetailsNew(unsigned char kind);

class KyCommProfileItem : public KyCommValue {
 public:
  KyCommProfileItem();
  // The details are made for the kind and then assigned from `details`
  // (assignment between different classes does nothing).
  KyCommProfileItem(const KyCommString& name, unsigned char kind, const KyCommValue* details);
  KyCommProfileItem(const KyCommProfileItem& other);
  KyCommProfileItem& operator=(const KyCommProfileItem& other);

  const KyCommString& Name() const { return m_Name; }
  unsigned char Kind() const { return m_nKind; }
  const KyCommValue* Details() const { return m_pDetails.get(); }

  void DetailsNew();
  void DetailsDelete() { m_pDetails.reset(); }

  void CommInput(KyCommInput& input) override;
  void CommOutput(KyCommOutput& output) const override;
  bool CommEqual(const KyCommValue& other) const override;
  void CommAssign(const KyCommValue& other) override;
  size_t CommSize() const override;
  size_t CommClasses() const override;
  int CommClassID() const override { return kKyCommProfileItem; }

 private:
  KyCommString m_Name;
  unsigned char m_nKind = 0;
  std::unique_ptr<KyCommValue> m_pDetails;
};

class KyCommNameItem : public KyCommValue {
 public:
  KyCommNameItem() = default;
  // The label is kept only for type 0.
  KyCommNameItem(const KyCommString& name, unsigned char type, const KyCommString& label);

  const KyCommString& Name() const { return m_Name; }
  unsigned char Type() const { return m_nType; }
  const KyCommString& Label() const { return m_Label; }

  // A missing or damaged label stays a matter of this item.
  void CommInput(KyCommInput& input) override;
  void CommOutput(KyCommOutput& output) const override;
  bool CommEqual(const KyCommValue& other) const override;
  void CommAssign(const KyCommValue& other) override;
  size_t CommSize() const override { return m_Name.CommSize() + 1 + m_Label.CommSize(); }
  size_t CommClasses() const override { return 2; }
  int CommClassID() const override { return kKyCommNameItem; }

 private:
  KyCommString m_Name;
  unsigned char m_nType = 0;
  KyCommString m_Label;
};

// The host's general status line; no change tracking of its own, so it is
// part of every change-only snapshot.
class KyCommGeneral : public KyCommValue {
 public:
  KyCommGeneral() = default;
  KyCommGeneral(unsigned char state, const KyCommString& hostId, const KyCommString& hostUuid,
                const KyCommString& address);

  void reset();
  unsigned char State() const { return m_nState; }
  const KyCommString& HostId() const { return m_HostId; }
  const KyCommString& HostUuid() const { return m_HostUuid; }
  const KyCommString& Address() const { return m_Address; }

  void CommInput(KyCommInput& input) override;
  void CommOutput(KyCommOutput& output) const override;
  bool CommEqual(const KyCommValue& other) const override;
  void CommAssign(const KyCommValue& other) override;
  size_t CommSize() const override;
  size_t CommClasses() const override { return 3; }
  int CommClassID() const override { return kKyCommGeneral; }

 private:
  unsigned char m_nState = 0;
  KyCommString m_HostId;
  KyCommString m_HostUuid;
  KyCommString m_Address;
};

class KyCommWindowOptions : public KyCommValue {
 public:
  static constexpr int kCount = 21;

  KyCommWindowOptions();
  KyCommWindowOptions(const KyCommWindowOptions& other);
  KyCommWindowOptions& operator=(const KyCommWindowOptions& other);

  bool Get(int index) const { return index >= 0 && index < kCount && m_bOptions[index]; }
  // Sets the changed flag when the option differs.
  void Set(int index, bool on);

  // Options missing from a short body read as false without an error outside
  // the value.
  void CommInput(KyCommInput& input) override;
  void CommOutput(KyCommOutput& output) const override;
  bool CommEqual(const KyCommValue& other) const override;
  void CommAssign(const KyCommValue& other) override;
  size_t CommSize() const override { return kCount; }
  int CommClassID() const override { return kKyCommWindowOptions; }
  bool CommChanged() override { return m_bChanged; }
  void CommChangedClear() override { m_bChanged = false; }

 private:
  bool m_bOptions[kCount];
  bool m_bChanged = true;
};

// A list value over an owning object list. Reading replaces the contents; a
// list that reports a change is written whole.
template <typename T, int N>
class KyCommList : public KyObjectList<T>, public KyCommValue {
 public:
  KyCommList() = default;
  KyCommList(const KyCommList& other) : KyObjectList<T>(), KyCommValue(other) { CopyFrom(other); }
  KyCommList& operator=(const KyCommList& other) {
    KyCommValue::operator=(other);
    return *this;
  }

  using KyObjectList<T>::GetCount;
  using KyObjectList<T>::GetAt;

  void CommInput(KyCommInput& input) override {
    unsigned short count = 0;
    input.Get(count);
    this->RemoveAll();
    this->SetChanged(true);
    // Room for every announced item at once instead of growing step by step.
    this->List().SetLimit(count);
    for (unsigned i = 0; i < count; ++i) {
      auto* item = new T;
      item->Load(input);
      this->Add(item);
    }
  }
  void CommOutput(KyCommOutput& output) const override {
    output.Put(static_cast<unsigned short>(GetCount() & 0xFFFF));
    for (int i = 0; i < GetCount(); ++i) GetAt(i)->Store(output);
  }
  bool CommEqual(const KyCommValue& other) const override {
    auto& o = static_cast<const KyCommList&>(other);
    if (GetCount() != o.GetCount()) return false;
    for (int i = 0; i < GetCount(); ++i) {
      if (!GetAt(i)->CommEqual(*o.GetAt(i))) return false;
    }
    return true;
  }
  void CommAssign(const KyCommValue& other) override {
    this->RemoveAll();
    CopyFrom(static_cast<const KyCommList&>(other));
  }
  size_t CommSize() const override {
    size_t size = 2;
    for (int i = 0; i < GetCount(); ++i) size += GetAt(i)->CommSize();
    return size;
  }
  size_t CommClasses() const override {
    size_t classes = 0;
    for (int i = 0; i < GetCount(); ++i) classes += 1 + GetAt(i)->CommClasses();
    return classes;
  }
  int CommClassID() const override { return N; }
  // Moves the list's modified flag into the sticky flag.
  bool CommChanged() override {
    m_bSticky = m_bSticky || this->IsChanged();
    this->SetChanged(false);
    return m_bSticky;
  }
  void CommChangedClear() override { m_bSticky = false; }

 private:
  void CopyFrom(const KyCommList& other) {
    for (int i = 0; i < other.GetCount(); ++i) this->Add(new T(*other.GetAt(i)));
  }

  bool m_bSticky = false;
};

using KyCommHistoryList = KyCommList<KyCommHistoryItem, kKyCommHistoryList>;
using KyCommServiceList = KyCommList<KyCommServiceItem, kKyCommServiceList>;
using KyCommProfileList = KyCommList<KyCommProfileItem, kKyCommProfileList>;
using KyCommNameList = KyCommList<KyCommNameItem, kKyCommNameList>;
using KyCommStringList = KyCommList<KyCommString, kKyCommStringList>;

// The snapshot of the host's state for the agent's main window. A change-only
// write carries the members that changed since the last one, each whole.
class KyCommWindowState : public KyCommValue {
 public:
  KyCommWindowState() = default;
  KyCommWindowState(const KyCommWindowState&) = default;
  KyCommWindowState(const KyCommWindowOptions& options, const KyCommGeneral& general,
                    const KyCommHistoryList& history, const KyCommServiceList& services,
                    const KyCommProfileList& profiles, const KyCommNameList& names,
                    const KyCommStringList& modemLines);
  KyCommWindowState& operator=(const KyCommWindowState& other) {
    KyCommValue::operator=(other);
    return *this;
  }

  KyCommWindowOptions& Options() { return m_Options; }
  KyCommGeneral& General() { return m_General; }
  KyCommHistoryList& History() { return m_History; }
  KyCommServiceList& Services() { return m_Services; }
  KyCommProfileList& Profiles() { return m_Profiles; }
  KyCommNameList& Names() { return m_Names; }
  KyCommStringList& ModemLines() { return m_ModemLines; }

  // Loads the members the body carries; the others keep their values.
  void CommInput(KyCommInput& input) override;
  void CommOutput(KyCommOutput& output) const override;
  void CommOutputChanges(KyCommOutput& output) override;
  bool CommEqual(const KyCommValue& other) const override;
  void CommAssign(const KyCommValue& other) override;
  size_t CommSize() const override;
  size_t CommClasses() const override;
  int CommClassID() const override { return kKyCommWindowState; }
  bool CommChanged() override;
  void CommChangedClear() override;
  size_t CommChangedSize() override;
  size_t CommChangedClasses() override;

 private:
  // The members in wire order.
  KyCommValue* Member(int index);
  const KyCommValue* Member(int index) const {
    return const_cast<KyCommWindowState*>(this)->Member(index);
  }
  static constexpr int kMembers = 7;

  KyCommWindowOptions m_Options;
  KyCommGeneral m_General;
  KyCommHistoryList m_History;
  KyCommServiceList m_Services;
  KyCommProfileList m_Profiles;
  KyCommNameList m_Names;
  KyCommStringList m_ModemLines;
};
