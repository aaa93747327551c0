// A bridge in a test engine under a private ZELVO_ROOT, and a fake agent that
// speaks the link's values on the real socket.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/kyapp.hpp"
#include "framework/kyevent.hpp"
#include "guilink/bridge/kyapphostqt.hpp"
#include "guilink/bridge/kyhandlersessionserverrcqt.hpp"
#include "guilink/io/kycomm_io.hpp"
#include "platform/identity/memory_identity.hpp"
#include "platform/paths.hpp"
#include "sessionserver/kysessionsingleserverrc.hpp"
#include "sessionserver/portal_login.hpp"

namespace bridge_test {

using namespace std::chrono_literals;
constexpr auto kLimit = std::chrono::seconds(60);

// Polls until the condition holds or the limit is reached.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::seconds limit = kLimit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// One value received by the agent: its class id and its bytes.
struct Message {
  int id = 0;
  std::string bytes;

  // The value loaded into a new object of its class.
  template <typename T>
  T As() const {
    T value;
    KyCommInput input(bytes.data(), bytes.size());
    value.Load(input);
    return value;
  }
  // The class ids of a compound value's members, in order.
  std::vector<int> Members() const {
    std::vector<int> ids;
    KyCommInput input(bytes.data(), bytes.size());
    KyCommHeader header;
    if (!input.Get(header)) return ids;
    KyCommInput body;
    if (!input.Get(body, header.size)) return ids;
    KyCommHeader member;
    while (KyCommValue::Peek(body, member)) {
      ids.push_back(member.id);
      KyCommValue::Skip(body);
    }
    return ids;
  }
};

// The agent's end: connects, signs on when asked, and queues every value it
// receives.
class FakeAgent {
 public:
  FakeAgent() : m_Io(false) {}
  ~FakeAgent() { Stop(); }

  bool Connect() {
    auto end = std::chrono::steady_clock::now() + kLimit;
    while (!m_Io.Open()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    m_Reader = std::thread([this] { Read(); });
    return true;
  }
  // Connects, signs on and waits for the full snapshot.
  bool SignOn(Message* snapshot = nullptr) {
    if (!Connect() || !SendId(kKyCommMsgSignOn)) return false;
    Message m;
    if (!WaitFor(kKyCommMsgWindowState, &m)) return false;
    if (snapshot != nullptr) *snapshot = m;
    return true;
  }
  void Stop() {
    m_bStop = true;
    m_Io.Close();
    if (m_Reader.joinable()) m_Reader.join();
  }

  bool Send(const KyCommValue& value) {
    unsigned char buffer[4096];
    KyCommOutput output(buffer, sizeof buffer);
    value.Store(output);
    return output.Used() != 0 && m_Io.Send(buffer, output.Used());
  }
  bool SendId(int id) {
    auto value = KyCommNewValue(id);
    return value && Send(*value);
  }
  // Messages without a body, all in one frame.
  bool SendIds(std::initializer_list<int> ids) {
    unsigned char buffer[4096];
    KyCommOutput output(buffer, sizeof buffer);
    for (int id : ids) {
      auto value = KyCommNewValue(id);
      if (!value) return false;
      value->Store(output);
    }
    return output.Used() != 0 && m_Io.Send(buffer, output.Used());
  }

  // Takes messages until one of `id` arrives; the ones before it are kept in
  // `skipped`.
  bool WaitFor(int id, Message* out = nullptr, std::vector<int>* skipped = nullptr) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    auto end = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      while (!m_Queue.empty()) {
        Message m = std::move(m_Queue.front());
        m_Queue.pop_front();
        if (m.id == id) {
          if (out != nullptr) *out = std::move(m);
          return true;
        }
        if (skipped != nullptr) skipped->push_back(m.id);
      }
      if (m_Cv.wait_until(lock, end) == std::cv_status::timeout && m_Queue.empty()) return false;
    }
  }
  // Everything that arrives before the answer to an about request: the
  // engine handles the agent's messages in order, so what a message caused
  // on the receive thread is in by then.
  std::vector<int> Probe() {
    std::vector<int> ids;
    for (const Message& m : ProbeMessages()) ids.push_back(m.id);
    return ids;
  }
  // The same with the messages themselves; an id of -1 marks a probe that
  // got no answer.
  std::vector<Message> ProbeMessages() {
    std::vector<Message> before;
    if (!SendId(kKyCommMsgAboutRequest)) return {Message{-1, {}}};
    std::unique_lock<std::mutex> lock(m_Mutex);
    auto end = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      while (!m_Queue.empty()) {
        Message m = std::move(m_Queue.front());
        m_Queue.pop_front();
        if (m.id == kKyCommMsgAboutShow) return before;
        before.push_back(std::move(m));
      }
      if (m_Cv.wait_until(lock, end) == std::cv_status::timeout && m_Queue.empty()) {
        before.push_back(Message{-1, {}});
        return before;
      }
    }
  }

 private:
  void Read() {
    std::vector<unsigned char> buffer(16384);
    while (!m_bStop) {
      uint64_t length = 0;
      if (!m_Io.Receive(buffer.data(), length, buffer.size())) break;
      KyCommInput input(buffer.data(), static_cast<size_t>(length));
      KyCommHeader header;
      std::lock_guard<std::mutex> lock(m_Mutex);
      while (KyCommValue::Peek(input, header)) {
        const size_t start = input.Consumed();
        KyCommValue::Skip(input);
        if (input.Error()) break;
        m_Queue.push_back(Message{header.id, std::string(reinterpret_cast<char*>(buffer.data()) + start,
                                                         input.Consumed() - start)});
      }
      m_Cv.notify_all();
    }
  }

  KyCommIO m_Io;
  std::thread m_Reader;
  std::atomic<bool> m_bStop{false};
  std::mutex m_Mutex;
  std::condition_variable m_Cv;
  std::deque<Message> m_Queue;
};

// Writes host.xml: the configuration tests' default file with text
// replacements; false when one of them does not apply.
inline bool WriteHostXml(const std::vector<std::pair<std::string, std::string>>& edits) {
  // The build names this directory's test data absolutely (a relative
  // __FILE__ would depend on where the test runs).
  const std::string data = ZELVO_TEST_DATA_DIR;
  const std::string source =
      data.substr(0, data.rfind("/guilink/")) + "/config/host/tests/data/default_host.xml";
  std::stringstream text;
  text << std::ifstream(source).rdbuf();
  std::string xml = text.str();
  for (const auto& [from, to] : edits) {
    auto at = xml.find(from);
    if (at == std::string::npos) {
      ADD_FAILURE() << from << "\n" << xml;
      return false;
    }
    xml.replace(at, from.size(), to);
  }
  std::ofstream(KyAppHost::GetConfigFile(), std::ios::trunc) << xml;
  return true;
}

// The bridge with the host's own open and close and the programs it starts
// replaced.
class TestBridge : public KyAppHostQt {
 public:
  using KyAppHostQt::KyAppHostQt;
  // Each bridge of a test is an application of its own that must close as it
  // goes: the once-only close may have been used by an earlier one, and the
  // host's destruction would wait out its whole time-out.
  ~TestBridge() override {
    GuiDestroy();
    KyApp::ResetCloseOnceForTesting();
  }

  int HostOpen() override {
    ++opens;
    SetStatus(kExecuting);
    return 0;
  }
  int HostClose() override {
    ++closes;
    SetStatus(kClosed);
    return 0;
  }
  std::string AgentProgram() override { return agentProgram; }
  std::string EditorProgram() override { return editorProgram; }
  // A clock that stands still, so the delays after wrong passwords are
  // exactly what the bridge asks for, however slowly the test runs.
  std::chrono::steady_clock::time_point Now() override { return {}; }
  void DelaySleep(std::chrono::milliseconds delay) override {
    std::lock_guard<std::mutex> lock(delaysMutex);
    delays.push_back(delay);
  }
  std::vector<std::chrono::milliseconds> Delays() {
    std::lock_guard<std::mutex> lock(delaysMutex);
    return delays;
  }

  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::string agentProgram = "/nonexistent/zelvohostgui";
  std::string editorProgram = "/nonexistent/cfgpanel";
  std::mutex delaysMutex;
  std::vector<std::chrono::milliseconds> delays;
};

// A private ZELVO_ROOT with the host folder, and a memory identity system
// whose display owner is root unless a test says otherwise.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KyApp::ResetCloseOnceForTesting();
    char pattern[] = "/tmp/guibridge.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    chmod(root.c_str(), 0755);
    setenv("ZELVO_ROOT", root.c_str(), 1);
    hostFolder = platform::SystemPath(platform::kConfigFolder);
    socketFolder = platform::SystemPath(platform::kAgentSocketFolder);
    for (const std::string& folder : {hostFolder, socketFolder}) {
      std::filesystem::create_directories(folder);
      chmod(folder.c_str(), 0755);
    }
    ids.AddUser("root", 0, 0);
    ids.AddUser("nobody", 65534, 65534);
    ids.SetDisplayOwner(geteuid());
    platform::identity::SetIdentitySystemForTesting(&ids);
  }
  void TearDown() override {
    platform::identity::SetIdentitySystemForTesting(nullptr);
    unsetenv("ZELVO_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  std::string root;
  std::string hostFolder, socketFolder;
  platform::identity::MemoryIdentitySystem ids;
};

// A guest waiting in status 9 after a portal login that asked for the
// e-mail confirmation, with or without the local prompt as well.
struct EmailGuest {
  EmailGuest(KyAppHostQt& app, bool localPrompt)
      : app(app), handler(new KyHandlerSessionServerRcQt(&app)),
        session(new KySessionSingleServerRc(nullptr, 1)) {
    session->SetHandler(handler);
    EXPECT_EQ(session->AllocReceiveBuffers(KySessionSingleServer::kBufferSize), 0);
    session->SetStatus(KySessionSingleServer::kLoginExpected);
    app.AddSession(session);
    sessionserver::PortalPermissionsData* answer = sessionserver::NewPortalPermissionsData();
    answer->confirmMode = 1;
    if (localPrompt) answer->flm = 0x400;
    session->ProcessEventI(
        new KyEvent(session, KySessionSingleServer::kEvPortalPermissions, 0, 0, answer, 1, nullptr));
    EXPECT_EQ(session->GetServerStatus(), KySessionSingleServer::kConfirmWait);
    EXPECT_TRUE(session->EmailConfirmationPending());
  }
  ~EmailGuest() {
    Drain();
    app.RemoveSession(session, false);
    delete session;
    delete handler;
  }
  // Takes the queued events; the first one of `type` for the session is
  // handed back (with its first parameter) instead of being dropped.
  std::unique_ptr<KyEvent> Take(unsigned type) {
    std::unique_ptr<KyEvent> found;
    Eventually([&] {
      for (KyEvent* e; (e = app.GetEventQueue().Next(false)) != nullptr;) {
        if (!found && e->GetReceiver() == session && e->GetType() == type)
          found.reset(e);
        else
          delete e;
      }
      return found != nullptr;
    });
    return found;
  }
  void Drain() {
    for (KyEvent* e; (e = app.GetEventQueue().Next(false)) != nullptr;) delete e;
  }
  KyAppHostQt& app;
  KyHandlerSessionServerRcQt* handler;
  KySessionSingleServerRc* session;
};

}  // namespace bridge_test
