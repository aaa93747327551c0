// A listening stream session for ky_station: records arrive with a two-byte
// length in front; each record is sent back the same way (without the zero
// byte the sender appended, which the send appends again). Reports
//   STREAM OPEN <call name>   a caller connected
//   SOPENERR <code>           the open failed
//   SRECVERR <code>           the receive failed; the session closes
#pragma once

#include <cstring>

#include "echo_session.hpp"

namespace kystation {

class StreamEchoHandler : public EchoHandler {
 public:
  int OnOpenOk(KySession* s) override {
    auto* single = static_cast<KySessionSingle*>(s);
    SayLine(std::string("STREAM OPEN ") + single->GetCallName());
    wantLength_ = true;
    s->Receive(2, nullptr);
    return 0;
  }
  int OnOpenError(KySession*, unsigned error) override {
    SayLine("SOPENERR " + std::to_string(error));
    return 0;
  }
  int OnReceiveOk(KySession* s) override {
    auto* single = static_cast<KySessionSingle*>(s);
    const unsigned char* data = single->GetReceiveBuffer();
    if (wantLength_) {
      std::uint16_t len = 0;
      std::memcpy(&len, data, 2);
      wantLength_ = false;
      s->Receive(len, nullptr);
      return 0;
    }
    const unsigned n = single->GetNumBytesReceived();
    Queue(single, std::vector<unsigned char>(data, data + (n > 0 ? n - 1 : 0)));
    wantLength_ = true;
    s->Receive(2, nullptr);
    return 0;
  }
  int OnReceiveError(KySession* s, unsigned error) override {
    SayLine("SRECVERR " + std::to_string(error));
    s->CloseThread(true);
    return 0;
  }

 private:
  bool wantLength_ = true;
};

}  // namespace kystation
