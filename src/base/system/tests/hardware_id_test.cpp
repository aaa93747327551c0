#include "base/system/hardware_id.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/system/system_log.hpp"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// A private folder under ZELVO_ROOT; the log records are collected.
class HardwareIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zelvo-hid-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("ZELVO_ROOT", root_.c_str(), 1);
    mkdir((root_ + "/common").c_str(), 0700);
    folder_ = "/common/";
    path_ = root_ + folder_ + ".device_id";
    old_path_ = root_ + folder_ + ".device_id_old";
    system_log::SetLogSink([this](const system_log::Record& r) { records_.push_back(r); });
  }
  void TearDown() override {
    system_log::SetLogSink(nullptr);
    unlink(path_.c_str());
    unlink(old_path_.c_str());
    rmdir((root_ + folder_).c_str());
    rmdir(root_.c_str());
    unsetenv("ZELVO_ROOT");
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> m;
    for (const auto& r : records_) m.push_back(r.message);
    return m;
  }
  std::string Quoted(const std::string& p) const { return "\"" + p + "\""; }

  std::string root_, folder_, path_, old_path_;
  std::vector<system_log::Record> records_;
};

TEST(GenerateUUID, RandomVersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = GenerateUUID();
    EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST_F(HardwareIdTest, CreatedOnFirstUseThenReused) {
  std::string hid;
  {
    utils::HardwareID first(folder_);
    hid = first.GetHID();
    EXPECT_TRUE(std::regex_match(hid, kUuidV4));
    EXPECT_EQ(first.GetOldHID(), "");
  }
  EXPECT_EQ(ReadFile(path_), hid);  // no line end
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_EQ(records_[0].message, "Wrote HID: " + hid + " to file: " + Quoted(path_));
  EXPECT_EQ(records_[0].line, 69);
  EXPECT_EQ(records_[0].scope, "void utils::HardwareID::StoreHID()");
  EXPECT_EQ(records_[1].message, "HID file does not exist. Generated HID: " + hid +
                                     " and saved to file: " + Quoted(path_));
  EXPECT_EQ(records_[1].line, 16);
  EXPECT_EQ(records_[1].channel, "default");
  EXPECT_EQ(records_[1].file, "portable/utility/src/hid");
  EXPECT_EQ(records_[1].severity, system_log::kInfo);
  records_.clear();
  utils::HardwareID second(folder_);
  EXPECT_EQ(second.GetHID(), hid);
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"Retrieved HID: " + hid + " from file: " + Quoted(path_)}));
  EXPECT_EQ(records_[0].line, 20);
}

TEST_F(HardwareIdTest, InvalidFileIsReplaced) {
  std::ofstream(path_) << "hello world";
  utils::HardwareID id(folder_);
  const std::string hid = id.GetHID();
  EXPECT_TRUE(std::regex_match(hid, kUuidV4));
  EXPECT_EQ(ReadFile(path_), hid);
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"Retrieved HID: hello from file: " + Quoted(path_),
                                      "Wrote HID: " + hid + " to file: " + Quoted(path_),
                                      "No valid HID in HID file. Generated HID: " + hid +
                                          " and saved to file: " + Quoted(path_)}));
  EXPECT_EQ(records_[2].line, 24);
}

TEST_F(HardwareIdTest, AcceptedForms) {
  struct Case {
    const char* text;
    bool kept;
  } cases[] = {{"{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}\n", true},
               {"0f1e2d3c4b5a19788695a4b3c2d1e0f9 trailing", true},  // version 1, no hyphens
               {"0f1e2d3c-4b5a-0978-8695-a4b3c2d1e0f9", false},      // version 0
               {"0f1e2d3c-4b5a-6978-8695-a4b3c2d1e0f9", false},      // version 6
               {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f", false},       // too short
               {"", false}};
  for (const Case& c : cases) {
    std::ofstream(path_, std::ios::trunc) << c.text;
    utils::HardwareID id(folder_);
    std::string word = std::string(c.text).substr(0, std::string(c.text).find_first_of(" \n"));
    if (c.kept) {
      EXPECT_EQ(id.GetHID(), word) << c.text;
    } else {
      EXPECT_NE(id.GetHID(), word) << c.text;
      EXPECT_TRUE(std::regex_match(id.GetHID(), kUuidV4));
    }
  }
}

TEST_F(HardwareIdTest, RotateAndRemoveTheOldHid) {
  utils::HardwareID id(folder_);
  const std::string first = id.GetHID();
  records_.clear();
  id.GenerateNewHID();
  EXPECT_EQ(id.GetOldHID(), first);
  EXPECT_NE(id.GetHID(), first);
  EXPECT_EQ(ReadFile(path_), id.GetHID());
  EXPECT_EQ(ReadFile(old_path_), first);
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "Wrote HID: " + id.GetHID() + " to file: " + Quoted(path_),
                            "Wrote old HID: " + first + " to file: " + Quoted(old_path_)}));
  EXPECT_EQ(records_[1].line, 78);
  // A new object reads both.
  records_.clear();
  utils::HardwareID again(folder_);
  EXPECT_EQ(again.GetOldHID(), first);
  EXPECT_EQ(records_.back().message,
            "Retrieved old HID: " + first + " from file: " + Quoted(old_path_));
  EXPECT_EQ(records_.back().line, 32);
  records_.clear();
  again.RemoveOldHID();
  EXPECT_EQ(again.GetOldHID(), "");
  EXPECT_FALSE(Exists(old_path_));
  again.RemoveOldHID();  // a missing file is no error
  EXPECT_TRUE(records_.empty());
}

TEST_F(HardwareIdTest, FailedRemovalIsLogged) {
  // A directory in place of the file cannot be removed as a file... unless
  // empty, so it holds a file.
  mkdir(old_path_.c_str(), 0700);
  std::ofstream(old_path_ + "/x") << "x";
  utils::HardwareID id(folder_);
  records_.clear();
  id.RemoveOldHID();
  unlink((old_path_ + "/x").c_str());
  rmdir(old_path_.c_str());
  EXPECT_EQ(id.GetOldHID(), "");
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].message, "Failed to remove file: " + Quoted(old_path_));
  EXPECT_EQ(records_[0].severity, system_log::kError);
  EXPECT_EQ(records_[0].line, 61);
}

TEST(HardwareIdQuoting, QuotesAndAmpersandsAreEscaped) {
  char pattern[] = "/tmp/zelvo-hid-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = std::string(pattern) + "/a\"b&c/";
  mkdir(folder.c_str(), 0700);
  std::vector<std::string> messages;
  system_log::SetLogSink([&](const system_log::Record& r) { messages.push_back(r.message); });
  utils::HardwareID id(folder);
  system_log::SetLogSink(nullptr);
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(messages[0].find("to file: \"" + std::string(pattern) + "/a&\"b&&c/.device_id\""),
            std::string::npos)
      << messages[0];
  unlink((folder + ".device_id").c_str());
  rmdir(folder.c_str());
  rmdir(pattern);
}

}  // namespace
