// Browse answers as the transport stores them behind the request: only the
// answers that arrived are read, each within its own stated length.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/kyconnection.hpp"

namespace {

void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// A stored packet: 26-byte header with the data length, the source station
// at 18, the attributes at 30 and names of 32 bytes from 32.
std::vector<std::uint8_t> Answer(std::uint8_t last, std::uint16_t attributes,
                                 std::vector<std::string> names, std::uint16_t dataLen = 0x106) {
  std::vector<std::uint8_t> a(26 + dataLen, 0);
  Put16(a, 3, dataLen);
  a[18] = 9;
  a[19] = 4;
  const std::uint8_t station[6] = {127, 0, 0, 1, 0x19, last};
  std::memcpy(a.data() + 20, station, 6);
  Put16(a, 30, attributes);
  for (std::size_t k = 0; k < names.size() && 32 + 32 * (k + 1) <= a.size(); ++k) {
    std::memset(a.data() + 32 + 32 * k, ' ', 32);
    std::memcpy(a.data() + 32 + 32 * k, names[k].data(), names[k].size());
  }
  return a;
}

std::vector<std::string> Names(KyList<KyStation*>* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  for (int i = 0; i < list->GetCount(); ++i) {
    KyStation* s = list->GetAt(i);
    out.push_back(std::to_string(s->GetNametype()) + ":" + s->GetName() + "@" +
                  std::to_string(s->GetStation()[5]) + "/" + std::to_string(s->GetAttributes()));
    delete s;
  }
  delete list;
  return out;
}

TEST(BrowseAnswers, OnlyAnswersThatArrivedAreRead) {
  const auto request = Answer(0, 0, {"KYPEER"});
  const auto one = Answer(1, 8, {"KYPEER", "\x04GROUP"});
  const auto two = Answer(2, 0, {"OTHER"});
  const auto shortOne = Answer(3, 0, {"CUT", "NEVER"}, 40);  // room for one name
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> parts;
    std::size_t cutTail;  // bytes of the last part not filled in
    unsigned reported, names;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"one answer, one name", {request, one}, 0, 1, 1, {"0:KYPEER@1/8"}},
      {"typed second name", {request, one}, 0, 1, 2, {"0:KYPEER@1/8", "4:GROUP@1/8"}},
      {"count above what arrived", {request, one}, 0, 5, 1, {"0:KYPEER@1/8"}},
      {"count below what arrived", {request, one, two}, 0, 1, 1, {"0:KYPEER@1/8"}},
      {"two answers", {request, one, two}, 0, 2, 1, {"0:KYPEER@1/8", "0:OTHER@2/0"}},
      {"answer cut short", {request, one, two}, 200, 2, 1, {"0:KYPEER@1/8", "0:OTHER@2/0"}},
      {"answer cut inside its name", {request, two}, 270, 1, 1, {}},
      {"stated length holds one name",
       {request, shortOne, two},
       0,
       2,
       2,
       {"0:CUT@3/0", "0:OTHER@2/0"}},
      {"nothing arrived", {request}, 0, 3, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> all;
    for (const auto& p : c.parts) all.insert(all.end(), p.begin(), p.end());
    all.resize(all.size() - c.cutTail);
    // Exactly the filled bytes: a read beyond them is reported.
    std::unique_ptr<std::uint8_t[]> filled(new std::uint8_t[all.size()]);
    std::memcpy(filled.get(), all.data(), all.size());
    EXPECT_EQ(Names(KyParseBrowseAnswers(filled.get(), all.size(), c.reported, c.names)),
              c.expected);
  }
}

}  // namespace
