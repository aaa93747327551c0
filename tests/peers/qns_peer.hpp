// A small QNS name server for tests, independent of the client: it takes
// one request packet in wire form (26-byte KTL header, then the QNS part of a
// level-2 procedure call: 35-byte header and 74-byte records) and returns the
// answer packet in wire form, or nothing.
//
// It keeps registered records (key, name, holder address, protocol, IPv4
// address and port), answers ADD with the refresh interval, GET with up to
// five records in key + name + address order starting after the given
// position, and delete by removing the named records.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qnspeer {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kHdr = 26;     // KTL long header
constexpr std::size_t kQnsHdr = 35;  // QNS header on the wire
constexpr std::size_t kRec = 74;     // QNS record on the wire

inline std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// The packet checksum of the wire form: 16-bit little-endian words added
// with a left rotation after each; an odd last byte is added to the low
// byte; the checksum field (bytes 8-9) counts as zero.
inline std::uint16_t Checksum(std::uint8_t* p, std::size_t length) {
  p[8] = p[9] = 0;
  std::uint16_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < length; i += 2) {
    sum = static_cast<std::uint16_t>(sum + Get16(p + i));
    sum = static_cast<std::uint16_t>((sum << 1) | (sum >> 15));
  }
  if (length & 1) sum = static_cast<std::uint16_t>((sum & 0xFF00) | ((sum + p[length - 1]) & 0xFF));
  Put16(p + 8, sum);
  return sum;
}

struct Record {
  std::uint8_t bytes[kRec];  // the record as it was registered (wire form)
  std::string Key() const { return std::string(reinterpret_cast<const char*>(bytes), 48); }
  std::string Name() const { return std::string(reinterpret_cast<const char*>(bytes + 8), 32); }
};

class Server {
 public:
  explicit Server(const std::uint8_t station[6], std::uint16_t minutes = 7) : minutes_(minutes) {
    std::memcpy(station_, station, 6);
  }

  // Adds a record directly (as if another station had registered it).
  void Register(const std::uint8_t key[8], const std::string& name, const std::uint8_t station[6],
                const std::uint8_t ipv4[4], std::uint16_t port) {
    Record r{};
    std::memcpy(r.bytes, key, 8);
    std::memset(r.bytes + 8, ' ', 32);
    std::memcpy(r.bytes + 8, name.data(), name.size() < 32 ? name.size() : 32);
    r.bytes[40] = 1;
    std::memcpy(r.bytes + 42, station, 6);
    r.bytes[52] = 9;
    std::memcpy(r.bytes + 53, ipv4, 4);
    Put16(r.bytes + 57, port);
    std::lock_guard<std::mutex> g(m_);
    records_[r.Key()] = r;
  }

  // The distinct names registered under a key (32-byte names, trailing
  // blanks cut). A registration the client repeated after a time-out may
  // come from another port and is held as a second record of the same name.
  std::vector<std::string> Names(const std::uint8_t key[8]) const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> out;
    for (auto& kv : records_) {
      if (std::memcmp(kv.second.bytes, key, 8) != 0) continue;
      std::string n = kv.second.Name();
      while (!n.empty() && n.back() == ' ') n.pop_back();
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
    return out;
  }
  bool Holds(const std::uint8_t key[8], const std::string& name,
             const std::uint8_t station[6]) const {
    std::lock_guard<std::mutex> g(m_);
    for (auto& kv : records_) {
      std::string n = kv.second.Name();
      while (!n.empty() && n.back() == ' ') n.pop_back();
      if (std::memcmp(kv.second.bytes, key, 8) == 0 && n == name &&
          std::memcmp(kv.second.bytes + 42, station, 6) == 0)
        return true;
    }
    return false;
  }
  int Requests() const {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
  }
  // The name searches (request 2) among them.
  int Searches() const {
    std::lock_guard<std::mutex> g(m_);
    return searches_;
  }
  // Answers henceforth claim to come from another station.
  void SetSpoof(bool spoof) { spoof_ = spoof; }
  // Answers henceforth claim more records than a request may carry.
  void SetOverCount(bool over) { overCount_ = over; }

  // One request in, one answer out (empty: no answer).
  Bytes Handle(const std::uint8_t* wire, std::size_t length) {
    if (length < kHdr + kQnsHdr || wire[0] != 0xD6 || !(wire[1] & 1) || wire[7] != 0xF7) return {};
    std::size_t dlen = Get16(wire + 3);
    if (kHdr + dlen > length || dlen < kQnsHdr) return {};
    const std::uint8_t* q = wire + kHdr;
    if (q[0] != 0xFF || q[1] != 3) return {};
    std::size_t count = q[34];
    if (count > 5 || kQnsHdr + count * kRec > dlen) return {};
    std::uint8_t request = q[2];
    std::vector<Record> answer;
    {
      std::lock_guard<std::mutex> g(m_);
      ++requests_;
      if (request == 2) ++searches_;
      if (request == 1) {
        for (std::size_t i = 0; i < count; ++i) {
          Record r{};
          std::memcpy(r.bytes, q + kQnsHdr + i * kRec, kRec);
          // The holder is the station that asked.
          std::memcpy(r.bytes + 40, wire + 18, 8);
          records_[r.Key()] = r;
        }
      } else if (request == 3) {
        for (std::size_t i = 0; i < count; ++i) {
          const std::uint8_t* rec = q + kQnsHdr + i * kRec;
          for (auto it = records_.begin(); it != records_.end();) {
            if (std::memcmp(it->second.bytes, rec, 40) == 0 &&
                std::memcmp(it->second.bytes + 42, wire + 20, 6) == 0)
              it = records_.erase(it);
            else
              ++it;
          }
        }
      } else if (request == 2 && count >= 1) {
        const std::uint8_t* first = q + kQnsHdr;
        std::size_t match = q[12] > 48 ? 48 : q[12];
        std::size_t start = q[33] > 48 ? 48 : q[33];
        std::string from(reinterpret_cast<const char*>(first), start);
        for (auto& kv : records_) {
          if (answer.size() == 5) break;
          if (std::memcmp(kv.second.bytes, first, match) != 0) continue;
          if (start > match && kv.first.compare(0, start, from) < 0) continue;
          answer.push_back(kv.second);
        }
      }
    }
    std::size_t n = answer.size();
    Bytes out(kHdr + kQnsHdr + n * kRec, 0);
    std::uint8_t* p = out.data();
    p[0] = 0xD6;
    p[1] = p[2] = 0x81;
    Put16(p + 3, static_cast<std::uint16_t>(kQnsHdr + n * kRec));
    p[7] = 0xF8;
    std::memcpy(p + 10, wire + 18, 8);  // back to the caller
    p[18] = 1;
    p[19] = 4;
    std::memcpy(p + 20, station_, 6);
    if (spoof_) p[20] ^= 0x55;
    std::uint8_t* a = p + kHdr;
    std::memcpy(a, q, kQnsHdr);
    Put16(a + 3, 0);
    Put16(a + 6, minutes_);
    a[34] = static_cast<std::uint8_t>(overCount_ ? 9 : n);
    for (std::size_t i = 0; i < n; ++i) std::memcpy(a + kQnsHdr + i * kRec, answer[i].bytes, kRec);
    Checksum(p, out.size());
    return out;
  }

 private:
  std::uint8_t station_[6];
  std::uint16_t minutes_;
  bool spoof_ = false;
  bool overCount_ = false;
  mutable std::mutex m_;
  int requests_ = 0;
  int searches_ = 0;
  std::map<std::string, Record> records_;  // by key, name and holder address
};

}  // namespace qnspeer
