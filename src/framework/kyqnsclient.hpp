// A name-server client: browses on a thread of its own for the station at a
// configured server address and checks that it answers as a name server;
// reports 17001 (found) or 17002 (not found) to the application.
#pragma once

#include <atomic>

#include "framework/ky.hpp"
#include "framework/kystation.hpp"

class KyQnsClient : public Ky {
 public:
  enum Status : unsigned {
    kNotStarted = 0,
    kBrowsing = 1,
    kFound = 2,
    kNotNameServer = 3,
    kNobody = 4,
    kNoAddress = 7,
    kCancelled = 8,
  };
  // Attribute bit of a station that serves names.
  static constexpr unsigned kNameServerAttribute = 0x08;

  KyQnsClient();
  ~KyQnsClient() override;
  KyQnsClient(const KyQnsClient&) = delete;
  KyQnsClient& operator=(const KyQnsClient&) = delete;

  bool Initialize(const char* address);
  bool Start(unsigned seconds);
  unsigned GetStatus() const { return m_Status.load(); }
  KyStation& GetStation() { return m_Station; }
  const char* GetAddress() const { return m_Address; }
  bool IsRunning() const { return m_Running.load(); }
  // The time-out of the last browse, after clamping to 1..30 seconds.
  unsigned GetBrowseTimeout() const { return m_Timeout.load(); }
  void Cancel();
  static void run(void* client);

 private:
  void Run();

  char m_Address[512] = {};
  std::atomic<unsigned> m_Status{kNotStarted};
  std::atomic<bool> m_Running{false};
  // True from the start of the browse thread until it has let go of the
  // object (Cancel clears running earlier).
  std::atomic<bool> m_ThreadActive{false};
  std::atomic<unsigned> m_Timeout{0};
  KyStation m_Station;
};
