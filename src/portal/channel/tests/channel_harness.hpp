// Test pieces for the portal channel: a recording observer, the Python
// connection-manager peer (tests/data/cm_peer.py) and helpers that build the
// frames a connection manager sends.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "child_process.hpp"
#include "peers/test_ca/test_ca.hpp"
#include "portal/channel/message_types.hpp"
#include "portal/channel/websocket_connection.hpp"
#include "portal/channel/websocket_connection_impl.hpp"
#include "zelvo_rc_base.pb.h"
#include "zelvo_rc_portal_cm_device.pb.h"
#include "zelvo_rc_portal_cm_guest.pb.h"
#include "zelvo_rc_transport.pb.h"

namespace channeltest {

using Clock = std::chrono::steady_clock;

// Everything the channel reported, one text per call.
class Recorder final : public portal::WebSocketConnectionObserver {
 public:
  struct Closed {
    bool retriable;
    int retry_after;
    boost::system::error_code error;
  };

  void OnConnectionClosed(bool retriable, int retry_after,
                          const boost::system::error_code& error) override {
    Add("closed", [&] { closed.push_back({retriable, retry_after, error}); });
  }
  void OnConnectionOpened() override {
    Add("opened", [] {});
  }
  void OnConnectionError(const boost::system::error_code& error) override {
    Add("error", [&] { errors.push_back(error); });
  }
  void OnReceivedDevicesList(const std::vector<portal::device::Device>& d,
                             const portal::device::ListPagination& p) override {
    Add("devices", [&] {
      devices = d;
      pagination = p;
    });
  }
  void OnReceivedDevicesListChanged() override {
    Add("changed", [] {});
  }
  void OnReceivedConnectionOffer(const std::string& a, const std::string& b, const std::string& c,
                                 const std::string& d, const std::string& e,
                                 const std::string& f) override {
    Add("offer", [&] { offer = {a, b, c, d, e, f}; });
  }
  void OnInitiateConnectionResponse(const std::string& label,
                                    std::map<std::string, std::string>& info) override {
    Add("initiate", [&] {
      initiate_label = label;
      host_info = info;
    });
  }
  void OnConfirmAccessViaEmailResponse(const std::string& session, int result,
                                       const std::string& user) override {
    Add("confirm", [&] { confirm = {session, std::to_string(result), user}; });
  }
  void OnAmtActivateRequest(const std::string& a, const std::string& b, const std::string& c,
                            const std::string& d, const std::string& e) override {
    Add("amt-activate", [&] { amt = {a, b, c, d, e}; });
  }
  void OnAmtDeactivateRequest(const std::string& a, const std::string& b,
                              const std::string& c) override {
    Add("amt-deactivate", [&] { amt = {a, b, c}; });
  }
  void OnAmtGetAmtStatusRequest(const std::string& a, const std::string& b) override {
    Add("amt-status", [&] { amt = {a, b}; });
  }

  // Waits until `event` has been reported `count` times in all.
  bool WaitFor(const std::string& event, size_t count = 1,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] { return Count(event) >= count; });
  }
  size_t Count(const std::string& event) const {
    size_t n = 0;
    for (const auto& e : events) n += e == event;
    return n;
  }
  size_t CountLocked(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    return Count(event);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  std::vector<Closed> closed;
  std::vector<boost::system::error_code> errors;
  std::vector<portal::device::Device> devices;
  portal::device::ListPagination pagination;
  std::vector<std::string> offer, confirm, amt;
  std::string initiate_label;
  std::map<std::string, std::string> host_info;

 private:
  template <typename F>
  void Add(const std::string& event, F&& fill) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      fill();
      events.push_back(event);
    }
    changed.notify_all();
  }
};

// One line of the peer's output, split into its words.
struct PeerLine {
  std::string kind;
  std::map<std::string, std::string> values;  // URL-decoded
  std::string Get(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  }
};

inline std::string UrlDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The Python connection manager, serving `cert`/`key` on a free loopback port.
class CmPeer {
 public:
  CmPeer(const std::string& cert, const std::string& key) {
    char tmpl[] = "/tmp/zelvo-cm-peer-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    child_ = std::make_unique<testpeers::ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", std::string(PORTAL_CHANNEL_TEST_DATA) + "/cm_peer.py", cert, key,
        PORTAL_PROTOC, PORTAL_SCHEMA_DIR, dir_});
    if (!child_->WaitForOutput("\n")) return;
    const std::string& out = child_->output();
    if (out.compare(0, 5, "port=") == 0) port_ = std::stoi(out.substr(5));
  }
  ~CmPeer() {
    child_.reset();
    // Removed in this process: a child forked while the channel's threads run
    // could stop on a lock one of them held at the fork.
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  bool Ok() const { return port_ > 0; }
  std::string Url(const std::string& host = "localhost") const {
    return "wss://" + host + ":" + std::to_string(port_) + "/cm";
  }
  // Sends a command and waits until the peer has carried it out.
  bool Command(const std::string& json) {
    child_->Send(json);
    return child_->WaitForOutput("done " + std::to_string(++commands_) + "\n");
  }
  // Lines of a kind ("open", "frame", "closed") seen so far.
  std::vector<PeerLine> Lines(const std::string& kind) {
    std::vector<PeerLine> lines;
    std::istringstream in(child_->output());
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      PeerLine parsed;
      words >> parsed.kind;
      if (parsed.kind != kind) continue;
      std::string word;
      while (words >> word) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos)
          parsed.values[word.substr(0, eq)] = UrlDecode(word.substr(eq + 1));
      }
      lines.push_back(parsed);
    }
    return lines;
  }
  // Waits for the count-th "open" or "closed" line.
  bool WaitForLine(const std::string& kind, size_t count) {
    return child_->WaitForOutput(kind + " c=" + std::to_string(count) +
                                 (kind == "open" ? " " : "\n"));
  }
  std::vector<PeerLine> Frames(const std::string& inner) {
    std::vector<PeerLine> out;
    for (auto& f : Lines("frame"))
      if (f.Get("inner") == inner) out.push_back(f);
    return out;
  }
  // Waits until `count` frames of that inner type have arrived.
  bool WaitForFrames(const std::string& inner, size_t count,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = Clock::now() + limit;
    while (Frames(inner).size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      const std::string next = "frame n=" + std::to_string(Lines("frame").size() + 1) + " ";
      if (!child_->WaitForOutput(next, left)) return false;
    }
    return true;
  }

 private:
  std::string dir_;
  std::unique_ptr<testpeers::ChildProcess> child_;
  int port_ = 0;
  size_t commands_ = 0;
};

// A message of the connection manager in its transport envelope.
inline std::string Envelope(const google::protobuf::Message& inner) {
  zelvo::rc::transport::Message envelope;
  envelope.set_zelvo_message_type(portal::kResponseMessage);
  envelope.mutable_meta()->set_id("cm-envelope");
  envelope.set_body(inner.SerializeAsString());
  return envelope.SerializeAsString();
}

}  // namespace channeltest
