// Error categories of the portal REST client: libcurl's multi and easy results,
// HTTP statuses, the client's own failures and the portal's own error codes.
// Each has one instance per process; the classifiers tell them apart by name.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include <boost/system/error_code.hpp>

namespace portal {

class curl_multi_error_category : public boost::system::error_category {
 public:
  static constexpr const char* CATEGORY_NAME = "Libcurl Multi";
  static const curl_multi_error_category& instance();
  const char* name() const noexcept override { return CATEGORY_NAME; }
  // "Libcurl Multi - <code> - <libcurl's text>".
  std::string message(int code) const override;
};

class curl_error_category : public boost::system::error_category {
 public:
  static constexpr const char* CATEGORY_NAME = "Libcurl";
  // The client's own value for "succeeded over a certificate that failed the
  // check and was let through"; libcurl itself no longer uses it.
  static constexpr int ACCEPTED_INVALID_CERTIFICATE = 51;
  static const curl_error_category& instance();
  const char* name() const noexcept override { return CATEGORY_NAME; }
  // "Libcurl - <code> - <libcurl's text>".
  std::string message(int code) const override;
};

class http_error_category : public boost::system::error_category {
 public:
  static constexpr const char* CATEGORY_NAME = "HTTP";
  static const http_error_category& instance();
  const char* name() const noexcept override { return CATEGORY_NAME; }
  // "HTTP - <status>".
  std::string message(int code) const override;
};

class rest_client_error_category : public boost::system::error_category {
 public:
  static constexpr const char* CATEGORY_NAME = "Rest Client";
  enum code : int { failed_to_init_connection = 1, failed_to_parse_response = 2 };
  static const rest_client_error_category& instance();
  const char* name() const noexcept override { return CATEGORY_NAME; }
  // "Rest Client - <code> - <text>".
  std::string message(int code) const override;
};

// The portal's error codes. The text of a code is the one last recorded for it;
// it is looked up when a message is made. Recording and reading may happen on
// different threads (REST client and portal channel); texts are cut to
// MAX_TEXT_LENGTH bytes and at most MAX_CODES codes keep a text, so replies
// cannot grow the table without bound.
class server_error_category : public boost::system::error_category {
 public:
  static constexpr const char* CATEGORY_NAME = "Zelvo Server";
  static constexpr const char* UNKNOWN_ERROR_DESCRIPTION = "Unknown";
  static constexpr std::size_t MAX_TEXT_LENGTH = 256;
  static constexpr std::size_t MAX_CODES = 1024;

  // Records `text` for `code` (a new code beyond MAX_CODES is not recorded)
  // and returns the one instance.
  static const server_error_category& instance(int code, const std::string& text);
  const char* name() const noexcept override { return CATEGORY_NAME; }
  // "Zelvo Server - <code> - <recorded text or Unknown>".
  std::string message(int code) const override;

 private:
  server_error_category() = default;
  void record(int code, const std::string& text) const;

  mutable std::mutex mutex_;
  mutable std::map<int, std::string> texts_;
};

}  // namespace portal
