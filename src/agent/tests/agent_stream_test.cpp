// The agent's link side without Qt: frames cut into values, the controller's
// walk over received bytes, the guest's chat text, outgoing encoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent_stream.hpp"
#include "agent_test_values.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

using agent_test::Encoded;

Bytes Bare(int id) {
  return Encoded(*KyCommNewValue(id));
}

Bytes Snapshot(size_t size) {
  return Encoded(agent_test::Snapshot(size, "host-7"));
}

struct Feeder {
  agent::StreamBuffer buffer;
  std::vector<Bytes> values;
  // Feeds one frame; false when the link is to be dropped.
  bool Frame(const Bytes& frame) {
    EXPECT_LE(frame.size(), agent::kMaxFrame);
    EXPECT_GE(buffer.RoomSize(), agent::kMaxFrame);
    std::copy(frame.begin(), frame.end(), buffer.Room());
    return buffer.Commit(frame.size(),
                         [this](const uint8_t* d, size_t n) { values.emplace_back(d, d + n); });
  }
};

TEST(AgentStream, CutsValuesAcrossAndWithinFrames) {
  const Bytes snapshot = Snapshot(9000);
  ASSERT_GT(snapshot.size(), 8192u);  // more than the old receive buffer held
  const Bytes open = Bare(kKyCommMsgChatOpen);
  const Bytes prompt = Encoded(KyCommKG_ConfirmAccessPrompt("guest"));

  Feeder whole;  // one frame of the engine's largest kind
  ASSERT_TRUE(whole.Frame(snapshot));
  ASSERT_EQ(whole.values.size(), 1u);
  EXPECT_EQ(whole.values[0], snapshot);
  EXPECT_EQ(whole.buffer.Held(), 0u);

  Feeder split;  // header in the first frame, a part of the header alone
  ASSERT_TRUE(split.Frame(Bytes(prompt.begin(), prompt.begin() + 2)));
  ASSERT_TRUE(split.Frame(Bytes(prompt.begin() + 2, prompt.begin() + 6)));
  EXPECT_TRUE(split.values.empty());
  ASSERT_TRUE(split.Frame(Bytes(prompt.begin() + 6, prompt.end())));
  ASSERT_EQ(split.values.size(), 1u);
  EXPECT_EQ(split.values[0], prompt);

  Feeder several;  // three values and the start of a fourth in one frame
  Bytes frame = open;
  frame.insert(frame.end(), prompt.begin(), prompt.end());
  frame.insert(frame.end(), open.begin(), open.end());
  frame.insert(frame.end(), prompt.begin(), prompt.begin() + 3);
  ASSERT_TRUE(several.Frame(frame));
  ASSERT_EQ(several.values.size(), 3u);
  EXPECT_EQ(several.values[1], prompt);
  ASSERT_TRUE(several.Frame(Bytes(prompt.begin() + 3, prompt.end())));
  ASSERT_EQ(several.values.size(), 4u);
  EXPECT_EQ(several.values[3], prompt);
}

TEST(AgentStream, ValueThatCanNeverFitDropsTheLink) {
  // Headers announcing more than a frame: refused at once, whatever follows,
  // and nothing of them stays behind.
  for (const size_t body : {agent::kMaxFrame - 3, size_t{0xFFFF}}) {
    Feeder feeder;
    Bytes header = {static_cast<uint8_t>(body), static_cast<uint8_t>(body >> 8), 0x0A, 0x01};
    header.resize(100, 'x');
    EXPECT_FALSE(feeder.Frame(header)) << body;
    EXPECT_EQ(feeder.buffer.Held(), 0u);
    EXPECT_TRUE(feeder.values.empty());
  }
  // The largest value that fits one frame is taken, spread over two.
  Feeder largest;
  Bytes value(agent::kMaxFrame, 'y');
  value[0] = static_cast<uint8_t>(agent::kMaxFrame - 4);
  value[1] = static_cast<uint8_t>((agent::kMaxFrame - 4) >> 8);
  value[2] = 0x0A;
  value[3] = 0x01;
  ASSERT_TRUE(largest.Frame(Bytes(value.begin(), value.begin() + 10)));
  ASSERT_TRUE(largest.Frame(Bytes(value.begin() + 10, value.end())));
  ASSERT_EQ(largest.values.size(), 1u);
  // A frame longer than the room is refused too.
  agent::StreamBuffer buffer;
  EXPECT_FALSE(buffer.Commit(buffer.RoomSize() + 1, [](const uint8_t*, size_t) {}));
}

struct Recorder : agent::Actions {
  bool exit = false;
  int exitAfter = -1;  // request the exit once this many messages ran
  KyCommWindowState state;
  std::vector<int> ids;
  std::vector<std::string> texts;
  bool ExitRequested() const override { return exit; }
  KyCommWindowState& RetainedState() override { return state; }
  void Act(int id, const KyCommValue& message) override {
    ids.push_back(id);
    if (id == kKyCommMsgConfirmAccessPrompt)
      texts.push_back(static_cast<const KyCommKG_ConfirmAccessPrompt&>(message).Text().str());
    if (static_cast<int>(ids.size()) == exitAfter) exit = true;
  }
};

TEST(AgentStream, WalkCarriesOutHandledMessagesAndStops) {
  Bytes bytes = Bare(kKyCommMsgMainWindowShow);
  const Bytes unknown = Bare(kKyCommMsgSignOn);  // not one the agent carries out
  const Bytes prompt = Encoded(KyCommKG_ConfirmAccessPrompt("Ann"));
  const Bytes tail = Bare(kKyCommMsgChatOpen);
  bytes.insert(bytes.end(), unknown.begin(), unknown.end());
  bytes.insert(bytes.end(), prompt.begin(), prompt.end());
  bytes.insert(bytes.end(), tail.begin(), tail.end());

  Recorder all;
  EXPECT_TRUE(agent::Walk(bytes.data(), bytes.size(), all));
  EXPECT_EQ(all.ids, (std::vector<int>{kKyCommMsgMainWindowShow, kKyCommMsgConfirmAccessPrompt,
                                       kKyCommMsgChatOpen}));
  EXPECT_EQ(all.texts, std::vector<std::string>{"Ann"});

  Recorder stopped;  // the exit request ends the walk at once
  stopped.exitAfter = 1;
  EXPECT_TRUE(agent::Walk(bytes.data(), bytes.size(), stopped));
  EXPECT_EQ(stopped.ids.size(), 1u);

  Recorder cut;  // a value running past the end is an error, not acted on
  EXPECT_FALSE(agent::Walk(prompt.data(), prompt.size() - 1, cut));
  EXPECT_TRUE(cut.ids.empty());

  // A change-only snapshot updates only the members it carries.
  Recorder snapshot;
  const Bytes full = Snapshot(600);
  ASSERT_TRUE(agent::Walk(full.data(), full.size(), snapshot));
  EXPECT_STREQ(snapshot.state.General().HostId().str(), "host-7");
  EXPECT_GT(snapshot.state.History().GetCount(), 0);
}

TEST(AgentStream, GuestChatTextIsCutAtControlCharacters) {
  struct Case {
    std::string text;
    std::string calls;
  } cases[] = {
      {"ab\rc\b\x1b", "[ab]E[c]B"},
      {"x\by\rz", "[x]B[y]E[z]"},
      {"\b\b\r", "BBE"},
      {"\x1b\x1bq", "[q]"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string calls;
    agent::SplitChat(
        c.text, [&](const std::string& run) { calls += "[" + run + "]"; },
        [&] { calls += "E"; }, [&] { calls += "B"; });
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(AgentStream, LongTextsAreEncodedWholeOrNotAtAll) {
  uint8_t buffer[agent::kMaxMessage];
  // Longer than the old 2,048-byte buffer: the whole text goes out.
  const std::string chat(5000, 'c');
  const size_t size = agent::Encode(KyCommGK_ChatChars(chat.c_str()), buffer);
  ASSERT_GT(size, 5000u);
  KyCommGK_ChatChars back;
  KyCommInput input(buffer, size);
  back.Load(input);
  EXPECT_FALSE(input.Error());
  EXPECT_EQ(std::string(back.Text().str()), chat);
  // What does not fit yields nothing to send rather than an empty frame.
  const std::string huge(agent::kMaxMessage, 'p');
  EXPECT_EQ(agent::Encode(KyCommGK_PasswordSubmit(huge.c_str()), buffer), 0u);
}

}  // namespace
