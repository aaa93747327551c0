// The engine's host-monitor client against the real daemon.
#include "daemon_fixture.hpp"

namespace daemontest {
namespace {

class HostMonitorLink : public DaemonRoot {};

TEST_F(HostMonitorLink, EngineSettingsAreLoggedWithoutPasswords) {
  Control({"hm"});
  std::ofstream(root_ + "/engine/settings")
      << "url=http://127.0.0.1:9/relay\nuser=op\npass=s3cret-pw\ndomain=dom\nhost=box\n";
  const pid_t daemon = Start({"--daemon=false", "--file-log-level=debug"});
  ASSERT_TRUE(WaitFor([&] { return Log().find("Min cooldown: ") != std::string::npos; })) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("Message: SettingsMessage"), std::string::npos);
  EXPECT_NE(log.find("Pass: ******"), std::string::npos);
  EXPECT_EQ(log.find("s3cret-pw"), std::string::npos) << "a password reached the log";
  EXPECT_EQ(log.find("Refused host-monitor peer"), std::string::npos) << "the daemon's own engine was refused";

  struct stat sock {}, folder {};
  ASSERT_EQ(lstat((root_ + "/run/zelvo/hmsocket").c_str(), &sock), 0);
  ASSERT_EQ(lstat((root_ + "/run/zelvo").c_str(), &folder), 0);
  EXPECT_EQ(sock.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(folder.st_uid, geteuid());

  kill(daemon, SIGTERM);
  EXPECT_EQ(WaitExit(daemon), 0);
}

}  // namespace
}  // namespace daemontest
