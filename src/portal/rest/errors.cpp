#include "portal/rest/errors.hpp"

#include <curl/curl.h>

#include <boost/format.hpp>

namespace portal {

namespace {

std::string three_part(const char* name, int code, const std::string& text) {
  return (boost::format("%s - %d - %s") % name % code % text).str();
}

}  // namespace

const curl_multi_error_category& curl_multi_error_category::instance() {
  static const curl_multi_error_category category;
  return category;
}

std::string curl_multi_error_category::message(int code) const {
  return three_part(CATEGORY_NAME, code, curl_multi_strerror(static_cast<CURLMcode>(code)));
}

const curl_error_category& curl_error_category::instance() {
  static const curl_error_category category;
  return category;
}

std::string curl_error_category::message(int code) const {
  return three_part(CATEGORY_NAME, code, curl_easy_strerror(static_cast<CURLcode>(code)));
}

const http_error_category& http_error_category::instance() {
  static const http_error_category category;
  return category;
}

std::string http_error_category::message(int code) const {
  return (boost::format("%s - %d") % CATEGORY_NAME % code).str();
}

const rest_client_error_category& rest_client_error_category::instance() {
  static const rest_client_error_category category;
  return category;
}

std::string rest_client_error_category::message(int code) const {
  const char* text = "Unknown error";
  if (code == failed_to_init_connection) text = "Failed to init connection";
  if (code == failed_to_parse_response) text = "Failed to parse http json response";
  return three_part(CATEGORY_NAME, code, text);
}

const server_error_category& server_error_category::instance(int code, const std::string& text) {
  static const server_error_category category;
  category.record(code, text);
  return category;
}

void server_error_category::record(int code, const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = texts_.find(code);
  if (it == texts_.end()) {
    if (texts_.size() >= MAX_CODES) return;
    it = texts_.emplace(code, std::string()).first;
  }
  it->second.assign(text, 0, MAX_TEXT_LENGTH);
}

std::string server_error_category::message(int code) const {
  std::string text = UNKNOWN_ERROR_DESCRIPTION;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = texts_.find(code);
    if (it != texts_.end()) text = it->second;
  }
  return three_part(CATEGORY_NAME, code, text);
}

}  // namespace portal
