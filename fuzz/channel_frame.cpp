// Incoming portal channel frames, as the connection manager sends them,
// through the channel's dispatcher with a recording observer: transport
// frames, envelopes, error answers (retry scheduling), offers, device lists,
// confirm-access answers and AMT orders; each frame also goes through the
// retry-meta rewrite of a queued request.
//
// Input: records of a two-byte big-endian length and that many bytes; a last
// record that is cut short takes the rest. The first byte chooses whether an
// observer is registered.
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/make_shared.hpp>

#include "portal/channel/websocket_connection_impl.hpp"

namespace {

class Observer final : public portal::WebSocketConnectionObserver {
 public:
  void OnConnectionClosed(bool, int, const boost::system::error_code&) override { ++calls; }
  void OnConnectionOpened() override { ++calls; }
  void OnConnectionError(const boost::system::error_code&) override { ++calls; }
  void OnReceivedDevicesList(const std::vector<portal::device::Device>& devices,
                             const portal::device::ListPagination&) override {
    calls += devices.size();
  }
  void OnReceivedConnectionOffer(const std::string& a, const std::string&, const std::string&,
                                 const std::string&, const std::string&,
                                 const std::string& f) override {
    calls += a.size() + f.size();
  }
  void OnConfirmAccessViaEmailResponse(const std::string&, int, const std::string&) override {
    ++calls;
  }
  void OnAmtActivateRequest(const std::string&, const std::string&, const std::string&,
                            const std::string& password, const std::string&) override {
    calls += password.size();
  }
  size_t calls = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Invalid UTF-8 is an expected outcome here; keep the runtime's complaints quiet.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  portal::WebSocketConnectionImpl channel;
  auto observer = boost::make_shared<Observer>();
  if (data[0] & 1) channel.RegisterObserver(observer);
  size_t at = 1;
  while (at < size) {
    size_t length = size - at;
    if (length >= 2) {
      const size_t wanted = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
      at += 2;
      length = std::min(wanted, size - at);
    } else {
      at = size - length;
    }
    std::string frame(reinterpret_cast<const char*>(data + at), length);
    at += length;
    channel.RunOnIoThread([&] {
      channel.ProcessMessages(frame);
      std::string rewritten = frame;
      channel.AddRetryMetaToMessage("fuzz-meta", rewritten);
    });
  }
  return 0;
}
