#include <stdlib.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include "cloud/engine_cloud.hpp"
#include "framework/kyapp.hpp"

namespace {

// The engine's cloud start-up hands the application the controller it made
// on a running control-centre client, and takes everything down again.
TEST(EngineCloud, StartHandsTheControllerToTheApplication) {
  char tmpl[] = "/tmp/zelvo-engine-cloud-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  setenv("ZELVO_ROOT", tmpl, 1);
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread service([&io] { io.run(); });
  {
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
  work.reset();
  io.stop();
  service.join();
  unsetenv("ZELVO_ROOT");
  std::error_code ignored;
  std::filesystem::remove_all(tmpl, ignored);
}

}  // namespace
