// The cloud controller as the application object holds it. The framework
// cannot link the cloud controller, so it keeps a shared pointer to this
// interface; the cloud controller implements it, and the subsystems that
// call the controller through the application add the operations they use.
#pragma once

class HostPortalConnection {
 public:
  virtual ~HostPortalConnection() = default;
};
