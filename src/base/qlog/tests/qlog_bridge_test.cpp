// The plain-function bridge: numbered modules, printf-style records and their scopes.
#include "base/qlog/qlog_bridge.h"

#include <set>
#include <thread>

#include "base/qlog/tests/qlog_fixture.hpp"

using QlogBridge = QlogTest;

TEST_F(QlogBridge, ModulesAreNumberedInOrderAndShareNames) {
  ASSERT_FALSE(qlog::configure(file_config(), false));
  const int first = qlog_register_module("bridge-mod");
  const int second = qlog_register_module("bridge-mod");
  EXPECT_GE(first, 0);
  EXPECT_EQ(second, first + 1);
  QLOG_LOG(first, 3, "from %s", "first");
  const int line = __LINE__ - 1;
  QLOG_LOG(second, 5, "from %s", "second");

  auto lines = records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(channel_of(lines[0]), "bridge-mod");
  EXPECT_EQ(channel_of(lines[1]), "bridge-mod");
  EXPECT_EQ(message_of(lines[0]), "from first");
  EXPECT_NE(lines[1].find("] [error] ["), std::string::npos) << lines[1];
  EXPECT_EQ(scope_of(lines[0]), "qlog_bridge_test.cpp:" + std::to_string(line) + " TestBody");
}

TEST_F(QlogBridge, KtlModuleIsRegisteredOnce) {
  std::set<int> ids;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      const int id = qlog_ktl();
      std::lock_guard<std::mutex> lock(mutex);
      ids.insert(id);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(qlog_ktl(), *ids.begin());

  ASSERT_FALSE(qlog::configure(file_config(), false));
  qlog_log(qlog_ktl(), 1, __FILE__, __LINE__, __func__, "Closing TCP socket %d", 17);
  auto lines = records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(channel_of(lines[0]), "KTL");
  EXPECT_NE(lines[0].find("] [trace] [KTL] ["), std::string::npos);
  EXPECT_EQ(message_of(lines[0]), "Closing TCP socket 17");
}

TEST_F(QlogBridge, UnknownModulesLogOnTheDefaultChannel) {
  ASSERT_FALSE(qlog::configure(file_config(), false));
  const int last = qlog_register_module("bridge-last");
  EXPECT_EQ(qlog_trivial(), -1);
  qlog_c_bridge(qlog_trivial(), 3, "f.c", 1, "fn", "trivial");
  qlog_c_bridge(last + 1, 3, "f.c", 1, "fn", "past the end");
  qlog_c_bridge(-42, 3, "f.c", 1, "fn", "negative");
  auto lines = records();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_EQ(channel_of(line), "default") << line;
}

TEST_F(QlogBridge, LevelsOutsideTraceToCriticalAreDropped) {
  ASSERT_FALSE(qlog::configure(file_config(), false));
  const int id = qlog_register_module("bridge-levels");
  for (int level : {0, 7, -1, 100}) QLOG_LOG(id, level, "level %d", level);
  EXPECT_TRUE(records().empty());
  for (int level = 1; level <= 6; ++level) QLOG_LOG(id, level, "level %d", level);
  auto lines = records();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[5].find("] [critical] [bridge-levels] ["), std::string::npos);
}

TEST_F(QlogBridge, LongTextsAreCut) {
  ASSERT_FALSE(qlog::configure(file_config(), false));
  const int id = qlog_register_module("bridge-long");
  const std::string message(3000, 'm');
  QLOG_LOG(id, 3, "%s", message.c_str());

  const char* function = "a_function_name_of_forty_characters_long";  // 40 characters
  const char* path = "C:\\sources\\ktl\\a_file_name_that_is_longer_than_32.c";
  qlog_c_bridge(id, 3, path, 77, function, "short");
  qlog_c_bridge(id, 3, "no_folder.c", 5, "f", nullptr);

  auto lines = records();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(message_of(lines[0]), std::string(2047, 'm'));
  EXPECT_EQ(scope_of(lines[1]),
            "a_file_name_that_is_longer_than_:77 a_function_name_of_forty_charact");
  EXPECT_EQ(message_of(lines[1]), "short");
  EXPECT_EQ(scope_of(lines[2]), "no_folder.c:5 f");
  EXPECT_EQ(message_of(lines[2]), "");
}

TEST(QlogBridgeNames, ExtractFileName) {
  EXPECT_STREQ(extract_file_name("/a/b/c.cpp"), "c.cpp");
  EXPECT_STREQ(extract_file_name("a\\b/c\\d.c"), "d.c");
  EXPECT_STREQ(extract_file_name("plain.c"), "plain.c");
  EXPECT_STREQ(extract_file_name("folder/"), "");
}

TEST_F(QlogBridge, KitLoggerChannel) {
  ASSERT_FALSE(qlog::configure(file_config(), false));
  EXPECT_EQ(&kkit_logger(), &kkit_logger());
  EXPECT_EQ(kkit_logger().channel(), "kkit");
  QLOG_INFO(kkit_logger()) << "(0x1) session";
  auto lines = records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(channel_of(lines[0]), "kkit");
}
