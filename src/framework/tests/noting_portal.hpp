// A portal connection that notes the e-mail confirmations asked for and
// withdrawn, for tests of the sessions that ask for them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "framework/host_portal.hpp"

struct NotingPortal : HostPortalConnection {
  void RequestConfirmAccessViaEmail(const std::string& id, const std::string&) override {
    asked.push_back(id);
  }
  void CancelConfirmAccessViaEmail(const std::string& id, int reason) override {
    cancelled.emplace_back(id, reason);
  }
  std::vector<std::string> asked;
  std::vector<std::pair<std::string, int>> cancelled;
};
