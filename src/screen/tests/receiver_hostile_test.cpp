// Hostile tile commands: each must be refused with an error, draw nothing,
// leave the block cache as it was and stay inside every buffer (the sanitizer
// build checks the last).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec_link.hpp"
#include "screen/screen_commands.hpp"

namespace {

using screen_frames::Bytes;
using screen_test::Link;
using screen_test::Settings;

// Type-12 packing without a model, as a sender would produce it.
Bytes Pack12(const Bytes& data) {
  std::vector<uint64_t> context_memory((KYPackBufferSize(20000) + 7) / 8);
  KYPackBufferContext* context =
      KYPackBufferInit(context_memory.data(), 20000, nullptr, nullptr, nullptr);
  Bytes out(20000);
  uint16_t n = 0;
  EXPECT_TRUE(KYPackBufferPack(context, nullptr, 12, out.data(), &n, uint16_t(out.size()),
                               data.data(), uint16_t(data.size())));
  out.resize(n);
  return out;
}

Bytes Head(std::initializer_list<uint8_t> head, const Bytes& payload = {}) {
  Bytes b(head);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes WithLength(Bytes b, uint16_t length) {
  PutU16(b.data() + 3, length);
  return b;
}

// Everything the cache holds: per block head, count and the used entries.
std::vector<Bytes> Snapshot(KyDib& dib) {
  std::vector<Bytes> all;
  const KyCache2& c = dib.Cache()->cache2;
  for (uint32_t b = 0; b < c.block_count; ++b) {
    const KyCache2Row* row = c.rows[b];
    Bytes r{row->head, row->count};
    for (uint8_t s = 0; s < row->count; ++s)
      r.insert(r.end(), row->entries[s]->data, row->entries[s]->data + row->entries[s]->length);
    all.push_back(r);
  }
  return all;
}

class HostileReceiver : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s;
    s.width = 1366;  // 43 tiles across, the last one partial
    s.height = 80;
    s.bpp = 32;
    s.level = 2;
    link_ = std::make_unique<Link>(s);
    ASSERT_TRUE(link_->Open());
    std::mt19937 rng(11);
    for (auto& v : tile_) v = uint8_t(rng());
    bool ok = false;
    ASSERT_TRUE(link_->Feed(link_->Encode(tile_, 42, 0, &ok)));
    ASSERT_TRUE(link_->Feed(link_->Encode(tile_, 0, 1, &ok)));
    draws_ = link_->receiver.draws;
    cache_ = Snapshot(link_->receiver);
  }

  std::unique_ptr<Link> link_;
  Bytes tile_ = Bytes(4096);
  int draws_ = 0;
  std::vector<Bytes> cache_;
};

struct Hostile {
  const char* name;
  Bytes command;
  size_t available;  // 0: the command's own size
};

TEST_F(HostileReceiver, RefusesAndLeavesEverythingAsItWas) {
  const Bytes whole = Pack12(Bytes(4096, 0x5A));
  std::mt19937 rng(5);
  Bytes garbage(300);
  for (auto& v : garbage) v = uint8_t(rng());
  Bytes wraps = WithLength(Head({kCmdData, 0, 0, 0, 0}), 0xFFFF);
  wraps.resize(65540, 0);
  const Hostile cases[] = {
      {"Data left of the grid's end (x = tiles across)",
       WithLength(Head({kCmdData, 43, 0, 0, 0}, whole), uint16_t(whole.size())), 0},
      {"Data below the grid (y = tiles down)",
       WithLength(Head({kCmdData, 0, 3, 0, 0}, whole), uint16_t(whole.size())), 0},
      {"Cache at the block count", Head({kCmdCache, 129, 0, 0}), 0},
      {"Cache far past the block count", Head({kCmdCache, 0xFF, 0xFF, 0}), 0},
      {"Cache of an empty slot", Head({kCmdCache, 42, 0, 1}), 0},
      {"Cache of a slot past the depth", Head({kCmdCache, 42, 0, 200}), 0},
      {"Cache in a block without entries", Head({kCmdCache, 5, 0, 0}), 0},
      {"StretchCache of an empty slot", Head({kCmdStretchCache, 42, 0, 2, 16, 0, 16, 0}), 0},
      {"StretchCache of a whole-tile entry", Head({kCmdStretchCache, 42, 0, 0, 16, 0, 16, 0}), 0},
      {"StretchCache wider than the tile", Head({kCmdStretchCache, 42, 0, 0, 40, 0, 16, 0}), 0},
      {"Data whose length wraps 16 bits", wraps, 0},
      {"Data shorter than its length field",
       WithLength(Head({kCmdData, 1, 1, 0, 0}, whole), uint16_t(whole.size() + 10)), 0},
      {"Data that does not unpack",
       WithLength(Head({kCmdData, 1, 1, 0, 0}, garbage), uint16_t(garbage.size())), 0},
      {"Data of fewer bytes than a tile",
       WithLength(Head({kCmdData, 1, 1, 0, 0}, Pack12(Bytes(100, 1))), 0), 0},
      {"Change naming an empty slot",
       WithLength(Head({kCmdChange, 42, 0, 0, 0, 3, 0, 0, 0}, whole), uint16_t(whole.size() + 4)),
       0},
      {"Change in a block without entries",
       WithLength(Head({kCmdChange, 7, 2, 0, 0, 0, 0, 0, 0}, whole), uint16_t(whole.size() + 4)),
       0},
      {"Change outside the grid",
       WithLength(Head({kCmdChange, 50, 0, 0, 0, 0, 0, 0, 0}, whole), uint16_t(whole.size() + 4)),
       0},
      {"Change with a length field below 4", Head({kCmdChange, 42, 0, 2, 0, 0, 0, 0, 0}), 7},
      {"ChangeEx with a payload of another length",
       WithLength(Head({kCmdChangeEx, 42, 0, 0, 0, 0, 0, 0, 0}, Pack12(Bytes(64, 1))), 0), 0},
      {"StretchChange with a length field below 8",
       Head({kCmdStretchChange, 42, 0, 6, 0, 0, 0, 0, 0, 16, 0}), 11},
      {"StretchData with a grab wider than the tile",
       WithLength(Head({kCmdStretchData, 1, 1, 0, 0, 40, 0, 5, 0}, whole), 0), 0},
      {"StretchData with a grab of no width",
       WithLength(Head({kCmdStretchData, 1, 1, 0, 0, 0, 0, 5, 0}, whole), 0), 0},
      {"unknown code", Head({0x30, 0, 0, 0, 0, 0}), 0},
      {"nothing", Bytes{}, 0},
  };
  for (const Hostile& h : cases) {
    Bytes command = h.command;
    // Fill in length fields that were left 0 from the payload behind the head.
    if (command.size() >= 5 && CommandStarted(command.data(), command.size()) &&
        command[0] != kCmdCache && command[0] != kCmdStretchCache && GetU16(command.data() + 3) == 0 &&
        command.size() > 9)
      PutU16(command.data() + 3, uint16_t(command.size() - 5));
    const size_t available = h.available ? h.available : command.size();
    command.resize(std::max(command.size(), available));
    command.shrink_to_fit();
    bool error = false;
    link_->receiver.CommandProcess(command.empty() ? nullptr : command.data(), available, &error);
    EXPECT_TRUE(error) << h.name;
    EXPECT_EQ(link_->receiver.draws, draws_) << h.name;
    EXPECT_EQ(Snapshot(link_->receiver), cache_) << h.name;
  }
  // The stream is still good: the last column's tile comes back at its place.
  link_->receiver.tiles.clear();
  ASSERT_TRUE(link_->Feed(Head({kCmdCache, 42, 0, 0})));
  EXPECT_EQ(link_->receiver.tiles.at({42, 0}), tile_);
}

TEST(HostileReceiverSettings, ChangeIsRefusedAtLevelOneAndInThePlainKind) {
  for (auto [level, kind] : {std::pair<uint8_t, uint8_t>{1, 1}, {2, 0}}) {
    Settings s;
    s.width = 128;
    s.height = 64;
    s.level = level;
    s.kind = kind;
    s.cache_on = kind != 0;
    Link link(s);
    ASSERT_TRUE(link.Open());
    bool ok = false;
    ASSERT_TRUE(link.Feed(link.Encode(Bytes(4096, 3), 0, 0, &ok)));
    const Bytes change =
        WithLength(Head({kCmdChange, 0, 0, 0, 0, 0, 0, 0, 0}, Pack12(Bytes(4096, 0))), 0);
    Bytes c = change;
    PutU16(c.data() + 3, uint16_t(c.size() - 5));
    EXPECT_FALSE(link.Feed(c)) << int(level) << "/" << int(kind);
    EXPECT_EQ(link.receiver.draws, 1);
  }
}

TEST(HostileReceiverSettings, PlainKindAtLevelEightTakesDataWithoutDrawing) {
  Settings s;
  s.width = 128;
  s.height = 64;
  s.level = 8;
  s.kind = 0;
  s.cache_on = false;
  Link link(s);
  ASSERT_TRUE(link.Open());
  const Bytes payload = Pack12(Bytes(4096, 3));
  for (const Bytes& c : {Head({kCmdData, 1, 1, 0, 0}, payload),
                         Head({kCmdStretchData, 1, 1, 0, 0, 16, 0, 16, 0}, payload)}) {
    Bytes command = c;
    PutU16(command.data() + 3, uint16_t(command.size() - 5));
    EXPECT_TRUE(link.Feed(command)) << int(command[0]);
  }
  EXPECT_EQ(link.receiver.draws, 0);
}

TEST(HostileReceiverSettings, CommandsBeforeStartAreErrorsOfTheirSize) {
  KyDibReceiver r;
  const Bytes cache = Head({kCmdCache, 0, 0, 0});
  bool error = false;
  EXPECT_EQ(r.CommandProcess(cache.data(), cache.size(), &error), 4);
  EXPECT_TRUE(error);
}

}  // namespace
