// The tunnel's log channel "tunnel".
#pragma once

#include "base/qlog/qlog.hpp"

namespace tunnel {

qlog::logger& logger();

}  // namespace tunnel
