#include "kcc/messages.hpp"

#include "kcc/protocol_version.hpp"

namespace kcc {

namespace {
thread_local const Protocol_Version* t_version = nullptr;
const Protocol_Version kDefaultVersion{};

template <size_t N>
void saveAddress(OArchive& ar, const std::array<uint8_t, N>& a) {
  ar.preamble(N == 4 ? RecordKind::Address4 : RecordKind::Address16, 0);
  ar.integer(N);
  for (uint8_t b : a) ar.raw(b);
}

template <size_t N>
void loadAddress(IArchive& ar, std::array<uint8_t, N>& a) {
  ar.preamble(N == 4 ? RecordKind::Address4 : RecordKind::Address16);
  if (ar.integer(8) != N) throw ArchiveError("address of the wrong size");
  for (auto& b : a) b = ar.raw();
}

// A list record: preamble, element count, item version, elements.
template <class T, class SaveOne>
void saveList(OArchive& ar, RecordKind kind, unsigned itemVersion, const std::vector<T>& items,
              SaveOne one) {
  ar.preamble(kind, 0);
  ar.integer(items.size());
  ar.integer(itemVersion);
  for (const T& item : items) one(item);
}

template <class T, class LoadOne>
void loadList(IArchive& ar, RecordKind kind, std::vector<T>& items, LoadOne one) {
  ar.preamble(kind);
  const uint64_t n = ar.count();
  ar.integer(4);  // item version
  items.clear();
  items.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    items.emplace_back();
    one(items.back());
  }
}

void saveKeyValue(OArchive& ar, const KeyValue& kv) {
  ar.preamble(RecordKind::KeyValue, 0);
  ar.string(kv.key);
  ar.string(kv.value);
}

void loadKeyValue(IArchive& ar, KeyValue& kv) {
  ar.preamble(RecordKind::KeyValue);
  kv.key = ar.string();
  kv.value = ar.string();
}

void saveHosts(OArchive& ar, const std::vector<HostInfo>& hosts) {
  saveList(ar, RecordKind::ListHostInfo, HostInfo::kVersion, hosts,
           [&](const HostInfo& h) { h.save(ar); });
}

void loadHosts(IArchive& ar, std::vector<HostInfo>& hosts) {
  loadList(ar, RecordKind::ListHostInfo, hosts, [&](HostInfo& h) { h.load(ar); });
}

void printHost(std::ostream& os, const HostInfo& h) {
  os << "[host_name: " << h.hostName << "][uuid: " << h.uuid << "][user: " << h.user
     << "][runuid: " << h.runUid << "][flags: 0";
  if (h.flags & HostInfo::NoBBSCFlag) os << "|NoBBSCFlag";
  if (h.flags & HostInfo::IsGatewayFlag) os << "|IsGatewayFlag";
  os << "]";
}

}  // namespace

void Protocol_Version::specific(const Protocol_Version* version) { t_version = version; }

const Protocol_Version& Protocol_Version::specific() {
  return t_version != nullptr ? *t_version : kDefaultVersion;
}

void Uid::save(OArchive& ar) const {
  ar.preamble(RecordKind::Uid, 0);
  ar.integer(index);
  ar.integer(generation);
}

void Uid::load(IArchive& ar) {
  ar.preamble(RecordKind::Uid);
  index = static_cast<uint32_t>(ar.integer(4));
  generation = static_cast<uint32_t>(ar.integer(4));
}

std::ostream& operator<<(std::ostream& os, const Uid& uid) {
  return os << uid.index << "," << uid.generation;
}

std::ostream& operator<<(std::ostream& os, const HostRuntimeId& id) {
  return os << "(" << id.first << ", " << id.second << ", " << id.third << ")";
}

void HostInfo::save(OArchive& ar) const {
  ar.preamble(RecordKind::HostInfo, kVersion);
  runUid.save(ar);
  ar.integer(flags);
  ar.raw(addressCount);
  ar.raw(secondCount);
  ar.integer(port);
  ar.string(hostName);
  ar.string(user);
  ar.string(thirdString);
  ar.string(fourthString);
  saveAddress(ar, primaryAddress);
  saveList(ar, RecordKind::ListAddress4, 0, ipv4Addresses,
           [&](const std::array<uint8_t, 4>& a) { saveAddress(ar, a); });
  saveList(ar, RecordKind::ListAddress16, 0, ipv6Addresses,
           [&](const std::array<uint8_t, 16>& a) { saveAddress(ar, a); });
  ar.string(uuid);
  if (Protocol_Version::specific().minor != 0)
    saveList(ar, RecordKind::ListKeyValue, 0, keyValues,
             [&](const KeyValue& kv) { saveKeyValue(ar, kv); });
}

void HostInfo::load(IArchive& ar) {
  ar.preamble(RecordKind::HostInfo);
  runUid.load(ar);
  flags = static_cast<uint32_t>(ar.integer(4));
  addressCount = ar.raw();
  secondCount = ar.raw();
  port = static_cast<uint16_t>(ar.integer(2));
  hostName = ar.string();
  user = ar.string();
  thirdString = ar.string();
  fourthString = ar.string();
  loadAddress(ar, primaryAddress);
  loadList(ar, RecordKind::ListAddress4, ipv4Addresses,
           [&](std::array<uint8_t, 4>& a) { loadAddress(ar, a); });
  loadList(ar, RecordKind::ListAddress16, ipv6Addresses,
           [&](std::array<uint8_t, 16>& a) { loadAddress(ar, a); });
  uuid = ar.string();
  keyValues.clear();
  if (Protocol_Version::specific().minor != 0)
    loadList(ar, RecordKind::ListKeyValue, keyValues, [&](KeyValue& kv) { loadKeyValue(ar, kv); });
}

std::ostream& operator<<(std::ostream& os, const HostInfo& host) {
  printHost(os, host);
  for (const KeyValue& kv : host.keyValues) os << "[" << kv.key << ": " << kv.value << "]";
  return os;
}

std::ostream& operator<<(std::ostream& os, const BriefHostInfo& brief) {
  printHost(os, brief.host);
  return os;
}

void ClientInitMessage::save(OArchive& ar) const {
  for (char c : magic) ar.raw(static_cast<uint8_t>(c));
  ar.integer(major);
  ar.integer(minor);
  ar.integer(value);
}

void ClientInitMessage::load(IArchive& ar, unsigned) {
  for (char& c : magic) c = static_cast<char>(ar.raw());
  major = static_cast<uint16_t>(ar.integer(2));
  minor = static_cast<uint16_t>(ar.integer(2));
  value = static_cast<uint32_t>(ar.integer(4));
}

void AddHostMessage::save(OArchive& ar) const {
  firstUid.save(ar);
  ar.string(text);
  secondUid.save(ar);
  saveHosts(ar, hosts);
}

void AddHostMessage::load(IArchive& ar, unsigned) {
  firstUid.load(ar);
  text = ar.string();
  secondUid.load(ar);
  loadHosts(ar, hosts);
}

void RemHostMessage::save(OArchive& ar) const {
  firstUid.save(ar);
  ar.string(text);
  secondUid.save(ar);
  saveList(ar, RecordKind::ListUid, 0, uids, [&](const Uid& u) { u.save(ar); });
  saveList(ar, RecordKind::ListString, 0, texts, [&](const std::string& s) { ar.string(s); });
}

void RemHostMessage::load(IArchive& ar, unsigned) {
  firstUid.load(ar);
  text = ar.string();
  secondUid.load(ar);
  loadList(ar, RecordKind::ListUid, uids, [&](Uid& u) { u.load(ar); });
  loadList(ar, RecordKind::ListString, texts, [&](std::string& s) { s = ar.string(); });
}

void FetchConnectMessage::save(OArchive& ar) const {
  ar.integer(hostIdType);
  ar.string(hostId);
  ar.string(relayAddress);
  ar.string(ticket);
  ar.string(hash);
  ar.string(user);
  ar.string(text6);
}

void FetchConnectMessage::load(IArchive& ar, unsigned version) {
  hostIdType = static_cast<HostIdType>(ar.integer(4));
  hostId = ar.string();
  relayAddress = ar.string();
  ticket = ar.string();
  hash = ar.string();
  user = ar.string();
  text6 = version >= 2 ? ar.string() : ticket;
}

void FetchConnectResponseMessage::save(OArchive& ar) const {
  saveHosts(ar, hosts);
  ar.integer(flag ? 1 : 0);
  ar.string(text);
}

void FetchConnectResponseMessage::load(IArchive& ar, unsigned) {
  loadHosts(ar, hosts);
  flag = ar.integer(1) != 0;
  text = ar.string();
}

}  // namespace kcc
