// The record layout of every output and the custom formatters.
#include <regex>
#include <thread>

#include "base/qlog/qlog_formatters.hpp"
#include "base/qlog/tests/qlog_fixture.hpp"

namespace {

qlog::logger& test_logger() {
  static qlog::logger instance("format-test");
  return instance;
}

int log_from_helper(int value) {
  QLOG_WARNING(test_logger()) << "helper " << value;
  return __LINE__ - 1;
}

std::string thread_of(const std::string& record) {
  return record.substr(0, record.find(']'));
}

}  // namespace

using QlogFormat = QlogTest;

TEST_F(QlogFormat, RecordCarriesThreadTimeSeverityChannelAndScope) {
  ASSERT_FALSE(qlog::configure(file_config(), false));
  QLOG_INFO(test_logger()) << "hello " << 42;
  const int line = __LINE__ - 1;
  const int helper_line = log_from_helper(7);
  std::thread([] { QLOG_ERROR(test_logger()) << "from another thread"; }).join();

  auto lines = records();
  ASSERT_EQ(lines.size(), 3u);
  const std::regex layout(
      R"(^\[0x[0-9a-f]+\] \[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\] \[info\] \[format-test\] )"
      R"(\[qlog_format_test\.cpp:(\d+) TestBody\] hello 42$)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, layout)) << lines[0];
  EXPECT_EQ(match[1].str(), std::to_string(line));

  // The scope names the function that wrote the record, without its folder and signature.
  EXPECT_EQ(scope_of(lines[1]),
            "qlog_format_test.cpp:" + std::to_string(helper_line) + " log_from_helper");
  EXPECT_NE(lines[1].find("] [warning] [format-test] ["), std::string::npos) << lines[1];
  EXPECT_EQ(message_of(lines[1]), "helper 7");

  EXPECT_EQ(thread_of(lines[0]), thread_of(lines[1]));
  EXPECT_NE(thread_of(lines[0]), thread_of(lines[2]));
  EXPECT_EQ(message_of(lines[2]), "from another thread");
}

TEST_F(QlogFormat, EmptyRecordKeepsItsBrackets) {
  ASSERT_FALSE(qlog::configure(file_config(), false));
  QLOG_TRACE(qlog::default_logger());
  auto lines = records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] [trace] [default] [qlog_format_test.cpp:"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 11), " TestBody] ");
}

TEST_F(QlogFormat, ConfigurationCanBorrowAnotherLayout) {
  qlog::config cfg = file_config();
  {
    const qlog::formatter layout(qlog::syslog_formatter());
    cfg.file_formatter = &layout;
    ASSERT_FALSE(qlog::configure(cfg, false));
  }  // the formatter was copied into the output
  QLOG_ERROR(test_logger()) << "process layout";
  auto lines = records();
  ASSERT_EQ(lines.size(), 1u);
  const std::regex layout(
      R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\] \[error\] \[format-test\] )"
      R"(\[base_qlog_tests\] process layout$)");
  EXPECT_TRUE(std::regex_match(lines[0], layout)) << lines[0];
}

TEST_F(QlogFormat, ConfirmationIsLoggedOnTheDefaultChannel) {
  ASSERT_FALSE(qlog::configure(file_config(qlog::info), true));
  auto lines = records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] [info] [default] [qlog.cpp:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" configure] Configure logging"), std::string::npos) << lines[0];
}

TEST_F(QlogFormat, RejectedRecordIsNeverBuilt) {
  int evaluated = 0;
  auto count = [&evaluated] { return ++evaluated; };

  qlog::disable_logging();
  QLOG_CRITICAL(test_logger()) << count();
  EXPECT_EQ(evaluated, 0);

  qlog::config cfg = file_config(qlog::trace);
  cfg.global_log_level = qlog::warning;
  ASSERT_FALSE(qlog::configure(cfg, false));
  QLOG_INFO(test_logger()) << count();
  EXPECT_EQ(evaluated, 0);
  QLOG_WARNING(test_logger()) << count();
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(QlogFormat, MacroIsOneStatement) {
  ASSERT_FALSE(qlog::configure(file_config(), false));
  for (int i = 0; i < 3; ++i)
    if (i == 1)
      QLOG_INFO(test_logger()) << "one";
    else
      QLOG_DEBUG(test_logger()) << "other " << i;
  auto lines = records();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(message_of(lines[0]), "other 0");
  EXPECT_EQ(message_of(lines[1]), "one");
  EXPECT_EQ(message_of(lines[2]), "other 2");
}
