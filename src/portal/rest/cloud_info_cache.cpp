#include "portal/rest/cloud_info_cache.hpp"

namespace portal {

bool CloudInfoCache::valid() const {
  if (!info.valid() || stored_at == static_cast<time_t>(-1) || lifetime <= 0) return false;
  const auto age = static_cast<std::int32_t>(now() - stored_at);
  return lifetime >= age;
}

void CloudInfoCache::init(const std::string& url, const RestClient::CloudInfo& reply,
                          bool ignore, bool invalid) {
  if (lifetime <= 0) return;
  stored_at = now();
  server = url;
  info = reply;
  ignore_certificate_error = ignore;
  invalid_certificate = invalid;
}

void CloudInfoCache::invalidate() {
  stored_at = static_cast<time_t>(-1);
  clear_all();
}

void CloudInfoCache::clear_all() {
  info.clear();
  server.clear();
  ignore_certificate_error = false;
  invalid_certificate = false;
}

}  // namespace portal
