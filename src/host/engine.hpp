// Start-up and shutdown of the engine process.
#pragma once

#include <functional>
#include <memory>

class KyApp;
class KyAppHost;
namespace boost::asio {
class io_context;
}

// Runs fn on a second thread while the calling (first) thread waits in
// one-second slices, the platform's main-thread loop; returns fn's result.
// A null fn returns 0 at once.
int KyRegionMain(int (*fn)(int, char**), int argc, char** argv);

// The engine's start-up sequence, event loop and shutdown; the result is the
// process's exit code.
int mac_main(int argc, char** argv);

// The cloud side of the engine's start-up. The host library links no cloud
// code, so the engine program installs it before `mac_main` runs.
class CloudStartup {
 public:
  virtual ~CloudStartup() = default;
  // Once the host application is open, on the start-up thread, with the shared
  // I/O service running; false ends the engine with exit code 1.
  virtual bool Start(KyApp& app, boost::asio::io_context& io) = 0;
  // After the host application is gone, while the I/O service still runs.
  virtual void Stop() = 0;
};
void SetCloudStartup(std::unique_ptr<CloudStartup> startup);

// The engine's application object, made once on the start-up thread with the
// shared I/O service. The host library makes the plain host application; the
// engine program installs the application with the GUI bridge (which lies
// above this library) before `mac_main` runs.
using ApplicationFactory = std::function<std::unique_ptr<KyAppHost>(boost::asio::io_context&)>;
void SetApplicationFactory(ApplicationFactory factory);
