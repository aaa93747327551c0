// An application of the test process on the transport's TCP line, with its
// event loop on a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "framework/kyapp.hpp"
#include "framework/kyconnection.hpp"
#include "ktl/core/ktl_glop.hpp"

namespace looping {

// Makes the application under `name`, opens it with the TCP line protocol
// and starts its event loop on `loop`.
template <class App>
void Start(std::unique_ptr<App>& app, std::thread& loop, const char* name) {
  KyApp::ResetCloseOnceForTesting();
  app = std::make_unique<App>();
  app->SetName(name);
  ASSERT_EQ(app->GetKtl().Initialize(KTL_GLOP_LOCAL_ADDR_STATION, false, 50, 20, 15, 25, true,
                                     nullptr),
            0);
  ASSERT_EQ(app->GetKtl().OpenProtocol(KyKtl::kTcpLine), 0);
  app->Open();
  loop = std::thread([running = app.get()] { running->Exec(); });
}

// Closes the application and waits for its loop to end.
inline void Stop(KyApp& app, std::thread& loop) {
  app.Close(false);
  if (loop.joinable()) loop.join();
}

// Removes the connections left (those whose close report came after the
// loop ended) and lets the application go.
template <class App>
void Release(std::unique_ptr<App>& app) {
  KyPointerList<KyConnection>* list = app->GetConnectionList();
  while (list->GetCount() > 0) app->RemoveConnection(list->GetAt(0), true);
  app.reset();
}

}  // namespace looping
