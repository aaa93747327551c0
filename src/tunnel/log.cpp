#include "tunnel/log.hpp"

namespace tunnel {

qlog::logger& logger() {
  static qlog::logger instance("tunnel");
  return instance;
}

}  // namespace tunnel
