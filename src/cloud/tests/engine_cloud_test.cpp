#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include "cloud/engine_cloud.hpp"
#include "framework/kyapp.hpp"
#include "host/kyapphost.hpp"

namespace {

// A private ZELVO_ROOT and the engine's shared I/O service on its own thread.
class EngineCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelvo-engine-cloud-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("ZELVO_ROOT", tmpl, 1);
    // An application of an earlier test in this process used up the
    // once-only close; without this one's close the host's destruction
    // waits out its full time-out.
    KyApp::ResetCloseOnceForTesting();
    service = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    work.reset();
    io.stop();
    if (service.joinable()) service.join();
    unsetenv("ZELVO_ROOT");
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::string root;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  std::thread service;
};

// The engine's cloud start-up hands the application the controller it made
// on a running control-centre client, and takes everything down again.
TEST_F(EngineCloudTest, StartHandsTheControllerToTheApplication) {
  KyApp app;
  EngineCloud cloud;
  ASSERT_TRUE(cloud.Start(app, io));
  ASSERT_TRUE(cloud.controller());
  EXPECT_EQ(app.GetHostPortalConnection().get(),
            static_cast<HostPortalConnection*>(cloud.controller().get()));
  EXPECT_EQ(app.GetHostPortalConnection()->GetConnectionManagerType(), 0);
  app.SetHostPortalConnection(nullptr);
  cloud.Stop();
  EXPECT_FALSE(cloud.controller());
}

// The host application's desktop permissions are checked once as the cloud
// side starts.
TEST_F(EngineCloudTest, StartChecksTheDesktopPermissions) {
  struct CountingHost : KyAppHost {
    void CheckSystemPermissions() override { ++checks; }
    int checks = 0;
  } app;
  EngineCloud cloud;
  ASSERT_TRUE(cloud.Start(app, io));
  EXPECT_EQ(app.checks, 1);
  app.SetHostPortalConnection(nullptr);
  cloud.Stop();
}

}  // namespace
