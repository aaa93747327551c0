// Cross-check of a set of sample messages against Python's protobuf runtime:
// modules generated from the same schema files decode the C++ bytes to the
// sample's values and encode those values to the same bytes.
#pragma once

#include <gtest/gtest.h>

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "wire_bytes.hpp"

namespace portal_test {

namespace crosscheck_detail {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/portal_crosscheck_XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline int RunChild(const std::vector<std::string>& argv, std::string* output) {
  testpeers::ChildProcess child(argv, {}, true);
  *output = child.ReadAll();
  return child.Wait(std::chrono::seconds(120));
}

}  // namespace crosscheck_detail

// Compiles `schema_files` (bare names in the schema folder) for Python, hands
// every sample over in its deterministic encoding and its text form, and
// checks Python's encoding of the same values against the C++ side.
inline void CrossCheckWithPython(const std::vector<std::string>& schema_files,
                                 const std::vector<std::unique_ptr<google::protobuf::Message>>& samples) {
  using namespace crosscheck_detail;
  using google::protobuf::Message;
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path modules = dir.path() / "py";
  const fs::path cases = dir.path() / "cases";
  fs::create_directories(modules);
  fs::create_directories(cases);

  std::string output;
  std::vector<std::string> protoc = {PORTAL_PROTOC, "--python_out=" + modules.string(),
                                     "-I", PORTAL_SCHEMA_DIR};
  for (const std::string& f : schema_files) {
    protoc.push_back(std::string(PORTAL_SCHEMA_DIR) + "/" + f);
  }
  ASSERT_EQ(RunChild(protoc, &output), 0) << output;

  for (size_t i = 0; i < samples.size(); ++i) {
    const Message& m = *samples[i];
    std::string text;
    ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(m, &text));
    const fs::path stem = cases / ("case" + std::to_string(i));
    WriteFile(stem.string() + ".type", m.GetDescriptor()->full_name());
    WriteFile(stem.string() + ".txt", text);
    WriteFile(stem.string() + ".cpp.bin", Deterministic(m));
  }

  ASSERT_EQ(RunChild({"/usr/bin/python3", std::string(ZELVO_TEST_DATA_DIR) + "/crosscheck.py",
                      modules.string(), cases.string()},
                     &output),
            0)
      << output;
  EXPECT_NE(output.find("crosscheck ok " + std::to_string(samples.size())), std::string::npos)
      << output;

  for (size_t i = 0; i < samples.size(); ++i) {
    const Message& m = *samples[i];
    SCOPED_TRACE(m.GetDescriptor()->full_name());
    const fs::path stem = cases / ("case" + std::to_string(i));
    const std::string python_bytes = ReadFile(stem.string() + ".py.bin");
    std::unique_ptr<Message> decoded(m.New());
    ASSERT_TRUE(decoded->ParseFromString(python_bytes));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*decoded, m))
        << decoded->ShortDebugString() << "\n" << m.ShortDebugString();
    EXPECT_EQ(python_bytes, Deterministic(m));
  }
}

}  // namespace portal_test
