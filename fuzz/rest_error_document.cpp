// A failed reply's body read as the portal's error document: the error code,
// its text, retry_after and retry_meta, as every failed request reads it.

#include <cstdint>
#include <string>

#include "portal/rest/errors.hpp"
#include "portal/rest/rest_client_connection.hpp"

namespace {

class Reply : public portal::ConnInfo {
 public:
  Reply() : ConnInfo(boost::weak_ptr<portal::RestClient::Internal>(), 1) {}
  std::string name() const override { return "Reply"; }
  void completion_notify(const boost::system::error_code&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reply reply;
  reply.response().write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  boost::system::error_code error(404, portal::http_error_category::instance());
  reply.parse_error_response(error);
  if (error.category().name() == std::string(portal::server_error_category::CATEGORY_NAME) &&
      error.value() <= 0)
    __builtin_trap();  // only positive codes become portal errors
  (void)error.message();
  (void)reply.retry_after();
  (void)reply.retry_meta();
  return 0;
}
