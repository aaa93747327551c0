// The list of attached displays and whether a user is logged in. On this
// platform no monitors are reported (the screen geometry comes from the
// capture kernel) and a user always counts as logged in.
#pragma once

#include <memory>
#include <string>

namespace monitor_info {

class Monitor {
 public:
  void SetWidth(int width) { width_ = width; }
  void SetHeight(int height) { height_ = height; }
  void SetPositionX(int x) { x_ = x; }
  void SetPositionY(int y) { y_ = y; }
  void SetName(const std::string& name) { name_ = name; }
  void SetConnectionStatus(bool connected) { connected_ = connected; }

  int GetWidth() const { return width_; }
  int GetHeight() const { return height_; }
  int GetPositionX() const { return x_; }
  int GetPositionY() const { return y_; }
  const std::string& GetName() const { return name_; }
  bool IsConnected() const { return connected_; }

 private:
  int width_ = 0;
  int height_ = 0;
  int x_ = 0;
  int y_ = 0;
  std::string name_;
  bool connected_ = false;
};

// The platform part.
class MonitorInfoImpl {
 public:
  unsigned long GetMonitorCount() const { return 0; }
  long GetPrimaryMonitorIndex() const { return -1; }
  bool GetPrimaryMonitor(Monitor&) const { return false; }
  bool GetMonitor(unsigned long, Monitor&) const { return false; }
  bool IsUserLoggedIn() const;
  bool Reinit() { return false; }
};

class MonitorInfo {
 public:
  MonitorInfo();
  ~MonitorInfo();
  MonitorInfo(const MonitorInfo&) = delete;
  MonitorInfo& operator=(const MonitorInfo&) = delete;

  unsigned long GetMonitorCount() const { return impl_->GetMonitorCount(); }
  long GetPrimaryMonitorIndex() const { return impl_->GetPrimaryMonitorIndex(); }
  bool GetPrimaryMonitor(Monitor& monitor) const { return impl_->GetPrimaryMonitor(monitor); }
  bool GetMonitor(unsigned long index, Monitor& monitor) const {
    return impl_->GetMonitor(index, monitor);
  }
  // Logs "A user is logged in" (info, channel "monitor_info") and answers true.
  bool IsUserLoggedIn() const { return impl_->IsUserLoggedIn(); }
  // Re-reads the display configuration; nothing to read on this platform.
  bool Reinit() { return impl_->Reinit(); }
  bool IsMultipleDisplay() const { return false; }

 private:
  std::unique_ptr<MonitorInfoImpl> impl_;
};

}  // namespace monitor_info
