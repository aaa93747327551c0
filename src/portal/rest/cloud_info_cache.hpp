// The cached getInfo reply: one entry keyed by the URL and the
// ignore-certificate flag of the request that fetched it.
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "portal/rest/rest_client.hpp"

namespace portal {

class CloudInfoCache {
 public:
  explicit CloudInfoCache(long lifetime) : lifetime(lifetime), stored_at(now()) {}

  // The entry holds a valid reply no older than the lifetime (0 or less: never).
  bool valid() const;
  // Stores a reply (nothing with a lifetime of 0 or less). `invalid_certificate`:
  // the reply came over a certificate that failed the check and was let
  // through; answers from the entry report that as the fetch did.
  void init(const std::string& server, const RestClient::CloudInfo& info,
            bool ignore_certificate_error, bool invalid_certificate = false);
  void invalidate();
  void clear_all();

  std::string server;
  bool ignore_certificate_error = false;
  bool invalid_certificate = false;
  RestClient::CloudInfo info;
  long lifetime;
  // Whole seconds of the wall clock; replaceable for tests.
  std::function<time_t()> now = [] { return time(nullptr); };
  time_t stored_at;  // -1: not a time
};

}  // namespace portal
