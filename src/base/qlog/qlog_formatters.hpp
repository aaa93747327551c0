// Record layouts of qlog as boost.log formatters. This header includes boost.log: include
// it only where a configuration needs a layout other than the global one.
#pragma once

#include <boost/log/expressions/formatter.hpp>

#include "base/qlog/qlog.hpp"

namespace qlog {

// A formatter that a configuration can borrow (config::console_formatter and siblings).
class formatter {
 public:
  formatter(boost::log::formatter f) : value_(std::move(f)) {}  // NOLINT: implicit on purpose
  const boost::log::formatter& value() const { return value_; }

 private:
  boost::log::formatter value_;
};

// "[thread id] [time stamp] [severity] [channel] [file:line function] message", the layout
// of every output unless the configuration names another one.
boost::log::formatter global_formatter();
// "[time stamp] [severity] [channel] [process name] message".
boost::log::formatter syslog_formatter();

}  // namespace qlog
