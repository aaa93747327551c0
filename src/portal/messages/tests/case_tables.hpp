// Table rows shared by the message tests: built messages with their exact
// bytes, and received bytes with how they must parse.
#pragma once

#include <gtest/gtest.h>

#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace portal_test {

// Text that is not UTF-8: a lead byte followed by a non-continuation byte.
inline const std::string kBadUtf8 = "\xc3\x28";

// One row of a table of built messages and the bytes they must serialize to.
struct WireCase {
  const char* name;
  std::function<std::string()> build;  // serialized message
  std::string expected;
};

// One row of a table of received bytes: whether they parse as `type`, and
// what the parsed message must hold.
struct ParseCase {
  const char* name;
  const google::protobuf::Message& type;
  std::string input;
  bool parses;
  std::function<void(const google::protobuf::Message&)> check;  // on success only
};

template <typename T>
std::function<void(const google::protobuf::Message&)> Check(std::function<void(const T&)> check) {
  return [check](const google::protobuf::Message& m) { check(static_cast<const T&>(m)); };
}

// Runs a parse table: each input parses or fails as the row says, and a
// parsed message passes the row's check.
inline void RunParseCases(const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<google::protobuf::Message> m(c.type.New());
    ASSERT_EQ(m->ParseFromString(c.input), c.parses);
    if (c.parses && c.check) c.check(*m);
  }
}

}  // namespace portal_test
