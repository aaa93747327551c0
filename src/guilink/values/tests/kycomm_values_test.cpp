// KyComm values and messages: wire bytes, reading and writing errors, change
// tracking of the window-state snapshot.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "guilink/values/kycomm_messages.hpp"
#include "kycomm_samples.hpp"

namespace {

using namespace kycomm_test;

Bytes StoredChanges(KyCommValue& value) {
  Bytes buffer(70000);
  KyCommOutput out(buffer.data(), buffer.size());
  value.StoreChanges(out);
  buffer.resize(out.Used());
  return buffer;
}

template <typename T>
T Loaded(const Bytes& bytes, bool* error = nullptr) {
  T value;
  KyCommInput in(bytes.data(), bytes.size());
  value.Load(in);
  if (error != nullptr) *error = value.Error() || in.Error();
  return value;
}

TEST(KyCommBytes, ExamplesEncodeExactly) {
  KyCommNameItem nameWithoutLabel(KyCommString("n"), 5, KyCommString("label"));
  KyCommProfileDetails_UDP udp(0xFFFFFFFF, 6502, 6503);
  struct Case {
    const char* name;
    std::function<Bytes()> encode;
    const char* hex;
  } cases[] = {
      {"sign-on", [] { return Stored(KyCommNothing<768>()); }, "00 00 00 03"},
      {"sign-off", [] { return Stored(KyCommNothing<787>()); }, "00 00 13 03"},
      {"show main window", [] { return Stored(KyCommNothing<807>()); }, "00 00 27 03"},
      {"permissions mask 5", [] { return Stored(KyCommKG_MacPermissionsRequest(5)); },
       "01 00 56 03 05"},
      {"empty prompt", [] { return Stored(KyCommKG_ConfirmAccessPrompt()); },
       "04 00 03 03 00 00 02 00"},
      {"cloud notification",
       [] { return Stored(KyCommKG_CloudNotification(true, false, true, false, false, "abc")); },
       "0D 00 50 03 01 00 01 00 00 00 03 00 02 00 61 62 63"},
      {"string", [] { return Stored(KyCommString("abc")); }, "03 00 02 00 61 62 63"},
      {"string nested alone", [] { return Stored(KyCommKG_ChatChars(KyCommString("abc"))); },
       "07 00 09 03 03 00 02 00 61 62 63"},
      {"history item", [] { return Stored(SampleHistory()); },
       "13 00 00 01 07 00 01 00 E8 07 05 06 07 08 09 03 00 02 00 61 62 63 03"},
      {"empty string list", [] { return Stored(KyCommStringList()); }, "02 00 0B 01 00 00"},
      {"profile item kind 6",
       [&] { return Stored(KyCommProfileItem(KyCommString("p"), 6, &udp)); },
       "12 00 04 01 01 00 02 00 70 06 08 00 06 02 FF FF FF FF 66 19 67 19"},
      {"profile item kind 12", [] { return Stored(KyCommProfileItem(KyCommString("p"), 12, nullptr)); },
       "06 00 04 01 01 00 02 00 70 0C"},
      {"name item type 5 drops its label", [&] { return Stored(nameWithoutLabel); },
       "0A 00 06 01 01 00 02 00 6E 05 00 00 02 00"},
      {"service item", [] { return Stored(KyCommServiceItem(2, KyCommString(""), 0, 8080)); },
       "08 00 02 01 00 00 02 00 02 00 90 1F"},
      {"about", [] { return Stored(KyCommKG_AboutShow(KyCommString("1.0"), KyCommString("26"))); },
       "0D 00 1C 03 03 00 02 00 31 2E 30 02 00 02 00 32 36"},
  };
  for (auto& c : cases) EXPECT_EQ(ToHex(c.encode()), ToHex(FromHex(c.hex))) << c.name;
}

TEST(KyCommMessages, EveryMessageRoundTripsAndTheBareOnesAreFourBytes) {
  int messages = 0;
  for (int id = 0; id < 0x10000; ++id) {
    if (KyCommMessageDirection(id) == KyCommDirection::None) continue;
    ++messages;
    auto sent = SampleMessage(id);
    ASSERT_TRUE(sent) << id;
    Bytes bytes = Stored(*sent);
    ASSERT_GE(bytes.size(), 4u) << id;
    EXPECT_EQ(bytes.size() - 4, size_t(bytes[0]) | size_t(bytes[1]) << 8) << id;
    auto received = KyCommNewValue(id);
    KyCommInput in(bytes.data(), bytes.size());
    received->Load(in);
    EXPECT_FALSE(received->Error()) << id;
    EXPECT_EQ(in.Avail(), 0u) << id;
    EXPECT_TRUE(*received == *sent) << id;
    EXPECT_EQ(ToHex(Stored(*received)), ToHex(bytes)) << id;
    const std::set<int> withBody = {266, 771, 777, 781, 796, 797, 802, 816, 848, 854, 855};
    if (withBody.count(id) == 0) EXPECT_EQ(bytes.size(), 4u) << id;
  }
  EXPECT_EQ(messages, 54);  // 53 message ids and the snapshot
}

TEST(KyCommMessages, ReceiverActsOnHandledIdsAndSkipsUnknownOnes) {
  Bytes buffer = FromHex("00 00 00 03  02 00 84 03 AA BB  00 00 01 03");
  std::vector<int> acted;
  auto engineHandles = [](int id) {
    return KyCommMessageDirection(id) == KyCommDirection::AgentToEngine;
  };
  KyCommReceive(buffer.data(), buffer.size(), engineHandles,
                [&](KyCommValue& v) { acted.push_back(v.CommClassID()); });
  EXPECT_EQ(acted, (std::vector<int>{768, 769}));

  // A value cut short ends the walk; what follows it is dropped.
  Bytes cut = FromHex("00 00 00 03  09 00 02 03 01  00 00 01 03");
  acted.clear();
  KyCommReceive(cut.data(), cut.size(), engineHandles,
                [&](KyCommValue& v) { acted.push_back(v.CommClassID()); });
  EXPECT_EQ(acted, (std::vector<int>{768}));
}

TEST(KyCommMessages, CloudNotificationComparesItsFlagsOnly) {
  KyCommKG_CloudNotification a(true, false, true, false, true, "one");
  KyCommKG_CloudNotification b(true, false, true, false, true, "two");
  KyCommKG_CloudNotification c(true, true, true, false, true, "one");
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);

  // Assignment between different classes changes nothing.
  KyCommKG_ConfirmAccessPrompt prompt(KyCommString("keep"));
  KyCommKG_ChatChars chat(KyCommString("other"));
  static_cast<KyCommValue&>(prompt) = chat;
  EXPECT_STREQ(prompt.Text().str(), "keep");
  EXPECT_FALSE(static_cast<KyCommValue&>(prompt) == chat);
}

// Reader and writer failures. Each case reads or writes from a small input and
// checks the results and the state of the reader chain afterwards.
TEST(KyCommErrors, ReaderAndWriterFailuresAreStickyAndBounded) {
  struct Case {
    const char* name;
    const char* input;
    std::function<void(KyCommInput&)> act;
    bool readerError;
  } cases[] = {
      {"truncated header", "00 00", [](KyCommInput& in) {
         KyCommNothing<768> v;
         v.Load(in);
         EXPECT_TRUE(v.Error());
       }, true},
      {"truncated body", "05 00 02 00 61 62", [](KyCommInput& in) {
         KyCommString v;
         v.Load(in);
         EXPECT_TRUE(v.Error());
         EXPECT_STREQ(v.str(), "");
       }, true},
      {"class id mismatch keeps the reader usable", "03 00 02 00 61 62 63 00 00 00 03",
       [](KyCommInput& in) {
         KyCommNothing<768> wrong;
         wrong.Load(in);
         EXPECT_TRUE(wrong.Error());
         KyCommNothing<768> next;
         next.Load(in);
         EXPECT_FALSE(next.Error());
       }, false},
      {"peek on short input", "01 00 02", [](KyCommInput& in) {
         KyCommHeader h{9, 9};
         EXPECT_FALSE(KyCommValue::Peek(in, h));
         EXPECT_EQ(h.size, 0u);
         EXPECT_EQ(h.id, 0);
         unsigned int word = 7;
         EXPECT_FALSE(in.Get(word, true));
         EXPECT_EQ(word, 0u);
         EXPECT_EQ(in.Avail(), 3u);
       }, false},
      {"skip on short input", "01 00 02", [](KyCommInput& in) { KyCommValue::Skip(in); }, true},
      {"one byte short of a field climbs to every parent", "06 00 00 00 01 02 03 04 05 06",
       [](KyCommInput& in) {
         KyCommInput body, inner;
         in.Get(nullptr, 4);
         ASSERT_TRUE(in.Get(body, 6));
         ASSERT_TRUE(body.Get(inner, 3));
         unsigned int word = 9;
         EXPECT_FALSE(inner.Get(word));
         EXPECT_EQ(word, 0u);
         EXPECT_TRUE(body.Error());
       }, true},
      {"a detached reader keeps its error", "01 02", [](KyCommInput& in) {
         KyCommInput sub;
         ASSERT_TRUE(in.Get(sub, 2));
         sub.Detach();
         unsigned int word = 0;
         EXPECT_FALSE(sub.Get(word));
         EXPECT_TRUE(sub.Error());
       }, false},
      {"a body longer than the class reads is skipped", "05 00 56 03 07 EE EE EE EE 00 00 00 03",
       [](KyCommInput& in) {
         KyCommKG_MacPermissionsRequest v;
         v.Load(in);
         EXPECT_FALSE(v.Error());
         EXPECT_EQ(v.Mask(), 7);
         KyCommNothing<768> next;
         next.Load(in);
         EXPECT_FALSE(next.Error());
       }, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = FromHex(c.input);
    KyCommInput in(bytes.data(), bytes.size());
    c.act(in);
    EXPECT_EQ(in.Error(), c.readerError);
    if (c.readerError) EXPECT_EQ(in.Avail(), 0u);
  }

  // Writer: one byte short of a value, then the failure stays.
  KyCommKG_ConfirmAccessPrompt prompt(KyCommString("abc"));
  unsigned char buffer[16];
  KyCommOutput shortOut(buffer, 10);
  prompt.Store(shortOut);
  EXPECT_TRUE(shortOut.Error());
  EXPECT_EQ(shortOut.Used(), 0u);
  EXPECT_FALSE(shortOut.Put(static_cast<unsigned char>(1)));
  KyCommOutput exact(buffer, 11);
  prompt.Store(exact);
  EXPECT_EQ(exact.Used(), 11u);

  // A value in error spoils the writer.
  KyCommString broken;
  broken.ErrorIf(true);
  KyCommOutput spoiled(buffer, sizeof buffer);
  broken.Store(spoiled);
  EXPECT_TRUE(spoiled.Error());
}

TEST(KyCommErrors, BodiesAboveTheHeaderLimitAreRefusedByTheWriter) {
  // The header carries 16 bits of the size: a larger body must not be written
  // with a wrapped size that the peer would cut in the wrong place.
  Bytes buffer(200000);
  {
    KyCommString big(std::string(65536, 'x'));
    KyCommOutput out(buffer.data(), buffer.size());
    big.Store(out);
    EXPECT_TRUE(out.Error());
    EXPECT_EQ(out.Used(), 0u);
  }
  {
    KyCommString largest(std::string(65535, 'x'));
    KyCommOutput out(buffer.data(), buffer.size());
    largest.Store(out);
    EXPECT_EQ(out.Used(), 65539u);
  }
  {
    // Items that fit, in a list that does not.
    KyCommStringList list;
    list.Add(new KyCommString(std::string(40000, 'a')));
    list.Add(new KyCommString(std::string(40000, 'b')));
    KyCommOutput out(buffer.data(), buffer.size());
    list.Store(out);
    EXPECT_TRUE(out.Error());
    KyCommOutput changes(buffer.data(), buffer.size());
    list.StoreChanges(changes);
    EXPECT_TRUE(changes.Error());
  }
}

TEST(KyCommClasses, ShortBodiesStayLocalWhereTheClassSaysSo) {
  // A name item whose body ends after the type byte, inside a list.
  bool error = true;
  auto names = Loaded<KyCommNameList>(FromHex("0C 00 07 01 01 00 06 00 06 01 01 00 02 00 6E 00"), &error);
  EXPECT_FALSE(error);
  ASSERT_EQ(names.GetCount(), 1);
  EXPECT_STREQ(names.GetAt(0)->Name().str(), "n");
  EXPECT_STREQ(names.GetAt(0)->Label().str(), "");

  // Window options of 10 bytes: 0..9 from the body, the rest false.
  auto options =
      Loaded<KyCommWindowOptions>(FromHex("0A 00 09 01 00 01 00 01 00 01 00 01 00 01"), &error);
  EXPECT_FALSE(error);
  for (int i = 0; i < KyCommWindowOptions::kCount; ++i) EXPECT_EQ(options.Get(i), i < 10 && i % 2 == 1) << i;

  // A list that announces more items than it holds: announced count, reader in error.
  auto strings = Loaded<KyCommStringList>(FromHex("07 00 0B 01 03 00 01 00 02 00 61"), &error);
  EXPECT_TRUE(error);
  EXPECT_EQ(strings.GetCount(), 3);
  EXPECT_STREQ(strings.GetAt(0)->str(), "a");

  // A profile item of a kind with details whose body lacks them.
  auto profile = Loaded<KyCommProfileItem>(FromHex("06 00 04 01 01 00 02 00 70 07"), &error);
  EXPECT_TRUE(error);
  ASSERT_NE(profile.Details(), nullptr);
  EXPECT_EQ(profile.Details()->CommClassID(), 519);

  // A zero byte inside a string ends the text.
  auto text = Loaded<KyCommString>(FromHex("03 00 02 00 61 00 62"), &error);
  EXPECT_FALSE(error);
  EXPECT_STREQ(text.str(), "a");
  EXPECT_EQ(Stored(text), FromHex("01 00 02 00 61"));
}

TEST(KyCommClasses, DateTimeFromTimeIsBrokenDownInUtc) {
  KyCommDateTime t(static_cast<time_t>(1714979289), false);  // 2024-05-06 07:08:09 UTC
  EXPECT_EQ(ToHex(Stored(t)), "07 00 01 00 E8 07 05 06 07 08 09");
}

TEST(KyCommClasses, ProfileItemsWithoutDetailsNeverCompareEqual) {
  KyCommProfileItem a(KyCommString("x"), 12, nullptr), b(KyCommString("x"), 12, nullptr);
  EXPECT_FALSE(a.CommEqual(b));
  KyCommProfileDetails_TCP tcp(1, 2, 3);
  KyCommProfileItem c(KyCommString("x"), 7, &tcp), d(c);
  EXPECT_TRUE(c == d);
  KyCommProfileItem e;
  e = c;
  EXPECT_TRUE(e == c);
}

// --- Snapshot change tracking ----------------------------------------------

// The class ids of the members a stored snapshot carries.
std::vector<int> MembersOf(const Bytes& snapshot) {
  std::vector<int> ids;
  KyCommInput in(snapshot.data(), snapshot.size());
  KyCommHeader h;
  EXPECT_TRUE(in.Get(h));
  KyCommInput body;
  EXPECT_TRUE(in.Get(body, h.size));
  while (KyCommValue::Peek(body, h)) {
    ids.push_back(h.id);
    KyCommValue::Skip(body);
  }
  EXPECT_FALSE(body.Error());
  return ids;
}

TEST(KyCommSnapshot, ChangeOnlyWritesCarryWhatChanged) {
  KyCommWindowState state;
  state.General() = KyCommGeneral(1, KyCommString("ab"), KyCommString("cde"), KyCommString("f"));
  Bytes full(4096);
  KyCommOutput out(full.data(), full.size());
  state.Store(out);  // the full write clears the snapshot's flags
  full.resize(out.Used());
  EXPECT_EQ(MembersOf(full), (std::vector<int>{265, 264, 257, 259, 261, 263, 267}));

  Bytes first = StoredChanges(state);
  EXPECT_EQ(MembersOf(first), (std::vector<int>{264, 257, 259, 261, 263, 267}));
  Bytes second = StoredChanges(state);
  EXPECT_EQ(MembersOf(second), (std::vector<int>{264}));
  EXPECT_EQ(size_t(second[0]) | size_t(second[1]) << 8, 4u + 1 + (2 + 3 + 1) + 12);

  state.History().Add(new KyCommHistoryItem(SampleHistory()));
  state.Options().Set(9, true);
  EXPECT_EQ(MembersOf(StoredChanges(state)), (std::vector<int>{265, 264, 257}));
  EXPECT_EQ(MembersOf(StoredChanges(state)), (std::vector<int>{264}));

  // Every change-only write is a well-formed value with the right sizes.
  for (const Bytes& b : {full, first, second}) {
    bool error = true;
    Loaded<KyCommWindowState>(b, &error);
    EXPECT_FALSE(error);
  }
}

TEST(KyCommSnapshot, ChangeOnlySnapshotUpdatesOnlyTheMembersItCarries) {
  KyCommWindowState agent;
  agent.Services().Add(new KyCommServiceItem(2, KyCommString(""), 0, 1));
  agent.Options().Set(12, true);
  agent.ModemLines().Add(new KyCommString("kept"));

  KyCommWindowState engine;
  Stored(engine);
  engine.General() = KyCommGeneral(3, KyCommString("h"), KyCommString("u"), KyCommString("a"));
  engine.History().Add(new KyCommHistoryItem(SampleHistory()));
  engine.CommChangedClear();
  // Only the general member and the history list are left flagged.
  for (KyCommValue* list : std::initializer_list<KyCommValue*>{
           &engine.Services(), &engine.Profiles(), &engine.Names(), &engine.ModemLines()}) {
    list->CommChanged();
    list->CommChangedClear();
  }
  Bytes changes = StoredChanges(engine);
  ASSERT_EQ(MembersOf(changes), (std::vector<int>{264, 257}));

  KyCommInput in(changes.data(), changes.size());
  agent.Load(in);
  EXPECT_FALSE(agent.Error());
  EXPECT_TRUE(agent.General() == engine.General());
  EXPECT_TRUE(agent.History() == engine.History());
  EXPECT_EQ(agent.Services().GetCount(), 1);
  EXPECT_TRUE(agent.Options().Get(12));
  EXPECT_STREQ(agent.ModemLines().GetAt(0)->str(), "kept");
}

}  // namespace
