// ky_station: a second station on the framework for tests. It opens the
// transport with the TCP line protocol, registers its name, and listens on
// or calls a TCP line; it prints what happens on standard output, one line
// each:
//   READY <net>                     the listening line is open (a station
//                                   without a TCP line: the transport is open)
//   EVENT <type> <major> <minor>    an event reached the application
//   MSG <text>                      a message was reported
//   HELP <text>                     the help service answered a request
// With --session the listening station keeps a session ready on its line
// that echoes every record (echo_session.hpp).
// Standard input takes commands: "QUIT" closes the application.
//
//   ky_station --name NAME [--listen PORT | --call PORT] [--name-server]
//              [--help-service] [--offer TYPE SERVICE] [--session]
//              [--udp RECVPORT SENDPORT] [--stream COMPRESSION ENCRYPTION]
// With --offer the station also registers SERVICE as a transport name of
// that name type (4: a help service, 18: a service ticket), under which
// hosts asking for help find it.
// With --stream the listening session runs in stream mode with two-byte
// length records, the given compression value and encryption level, on an
// encryption layer that allows every level (stream_echo.hpp).
// With --udp the station also opens a TCP/IP net on those ports whose
// broadcast list names 127.0.0.1 at the send port.
// With --http the listening session's TCP line is an HTTP tunnel server;
// with --serial DEVICE the session listens on a null-modem serial line on
// that device (under the station's "/dev/") instead of a TCP line.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "framework/kyapp.hpp"
#include "framework/kyhandler.hpp"
#include "ktl/core/ktl3_qns.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/kyu/kyu.hpp"
#include "echo_session.hpp"
#include "stream_echo.hpp"
#include "framework/kyconnectionline.hpp"
#include "test_line.hpp"

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class StationApp : public KyApp {
 public:
  bool ProcessEventI(KyEvent* e) override {
    if (e != nullptr) {
      Say("EVENT " + std::to_string(e->GetType()) + " " + std::to_string(e->GetParamMajor()) + " " +
          std::to_string(e->GetParamMinor()));
      if ((e->GetType() == 3 || e->GetType() == 4) && e->GetDataPointer() != nullptr)
        Say(std::string("MSG ") + static_cast<const char*>(e->GetDataPointer()));
    }
    return KyApp::ProcessEventI(e);
  }
};

// Answers every help request; the request's text stands at byte 66.
void HelpService(u8* packet) {
  char text[96] = {};
  std::memcpy(text, packet + 66, 95);
  Say(std::string("HELP ") + text);
}

// Says READY once the listening line is open, so that a caller never comes
// before the listener.
class ReadyLine : public KyHandlerConnection {
 public:
  void OnOpenOk(KyConnection* c) override {
    KyHandlerConnection::OnOpenOk(c);
    Say("READY " + std::to_string(c->GetNet()));
  }
  void OnOpenError(KyConnection* c, unsigned error) override {
    KyHandlerConnection::OnOpenError(c, error);
    Say("FAILED listen " + std::to_string(error));
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string name = "KYSTATION";
  int listenPort = 0, callPort = 0;
  bool nameServer = false, help = false, session = false;
  int udpRecv = 0, udpSend = 0;
  int compression = -1, encryption = 0;
  bool http = false;
  std::string serialPort;
  int offerType = 0;
  std::string offer;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--name" && i + 1 < argc)
      name = argv[++i];
    else if (a == "--listen" && i + 1 < argc)
      listenPort = std::atoi(argv[++i]);
    else if (a == "--call" && i + 1 < argc)
      callPort = std::atoi(argv[++i]);
    else if (a == "--name-server")
      nameServer = true;
    else if (a == "--help-service")
      help = true;
    else if (a == "--offer" && i + 2 < argc) {
      offerType = std::atoi(argv[++i]);
      offer = argv[++i];
    }
    else if (a == "--session")
      session = true;
    else if (a == "--http")
      http = true;
    else if (a == "--serial" && i + 1 < argc)
      serialPort = argv[++i];
    else if (a == "--stream" && i + 2 < argc) {
      session = true;
      compression = std::atoi(argv[++i]);
      encryption = std::atoi(argv[++i]);
    } else if (a == "--udp" && i + 2 < argc) {
      udpRecv = std::atoi(argv[++i]);
      udpSend = std::atoi(argv[++i]);
    }
  }
  signal(SIGPIPE, SIG_IGN);
  auto app = std::make_unique<StationApp>();
  app->SetName(name.c_str());
  KyKtl& ktl = app->GetKtl();
  if (ktl.Initialize(KTL_GLOP_LOCAL_ADDR_STATION, false, 50, 20, 15, 25, true, nullptr) != 0 ||
      ktl.OpenProtocol(KyKtl::kTcpLine) != 0 ||
      (udpRecv != 0 && ktl.OpenProtocol(KyKtl::kTcpIp) != 0) ||
      (!serialPort.empty() && ktl.OpenProtocol(KyKtl::kSerial) != 0)) {
    Say("FAILED transport");
    return 2;
  }
  if (help) ktl.GetGlop()->HelpService = HelpService;
  if (nameServer) {
    u8 key[8] = {};
    kyuQnscsum(key, "TESTNS");
    K2QnsStartNameServerClient(key);
  }
  app->Open();
  if (!offer.empty()) {
    DCB add{};
    if (KtlAddName(&add, offer.c_str(), static_cast<u8>(offerType), 1) != 0) {
      Say("FAILED offer");
      return 2;
    }
  }
  if (compression >= 0) {
    bool allowed[8] = {true, true, true, true, true, true, true, true};
    if (!app->InitializeEncryption(3, true, allowed, 0)) {
      Say("FAILED encryption");
      return 2;
    }
  }
  // The application deletes the line and its handler once the line closed.
  kystation::TestTcpLine* line = nullptr;
  KyConnection* sessionLine = nullptr;
  std::unique_ptr<kystation::EchoHandler> echo;
  std::unique_ptr<KySessionSingle> listener;
  if (session && (listenPort != 0 || !serialPort.empty())) {
    int rc;
    if (!serialPort.empty()) {
      auto* serial = new KyConnectionLineSerial(new KyHandlerConnection, nullptr);
      serial->SetName("PEERSERIAL");
      serial->SetNullModem(true);
      serial->SetDataRate(115200);
      rc = serial->Open(serialPort.c_str(), nullptr, true);
      sessionLine = serial;
    } else {
      auto* tcp = new KyConnectionLineTcp(new ReadyLine, nullptr);
      tcp->SetName("PEERLISTEN");
      tcp->SetReceivePort(static_cast<unsigned>(listenPort));
      tcp->SetSendPort(static_cast<unsigned>(listenPort));
      tcp->SetUseHttp(http);
      rc = tcp->Open();
      sessionLine = tcp;
    }
    if (rc != 0) {
      Say("FAILED open");
      return 3;
    }
    app->AddConnection(sessionLine);
    if (compression >= 0)
      echo = std::make_unique<kystation::StreamEchoHandler>();
    else
      echo = std::make_unique<kystation::EchoHandler>();
    listener = std::make_unique<KySessionSingle>(sessionLine, echo.get());
    if (compression >= 0) {
      listener->SetModeSend(1);
      listener->SetModeRecv(1);
      listener->SetStreamRecordLengthSize(2);
      listener->SetCompression(static_cast<unsigned>(compression));
      listener->SetEncryption(static_cast<unsigned>(encryption));
    }
    if (listener->AllocSendBuffers(32768) != 0 || listener->AllocReceiveBuffers(32768) != 0 ||
        listener->Listen(nullptr) != 0) {
      Say("FAILED listen");
      return 3;
    }
  } else if (listenPort != 0 || callPort != 0) {
    const bool listen = listenPort != 0;
    line = new kystation::TestTcpLine(
        listen ? new ReadyLine : new KyHandlerConnection, "127.0.0.1", static_cast<u16>(listenPort),
        listen ? "" : "127.0.0.1:" + std::to_string(callPort), static_cast<u16>(callPort));
    line->SetName(listen ? "PEERLISTEN" : "PEERCALL");
    line->SetAddress(listen ? "127.0.0.1" : ("127.0.0.1:" + std::to_string(callPort)).c_str());
    if (line->Open(listen) != 0) {
      Say("FAILED open");
      return 3;
    }
    app->AddConnection(line);
  }
  if (udpRecv != 0) {
    auto* udp = new KyConnectionNetUdp(new KyHandlerConnection);
    udp->SetName("PEERUDP");
    udp->SetReceivePort(static_cast<unsigned>(udpRecv));
    udp->SetSendPort(static_cast<unsigned>(udpSend));
    KyList<KyBroadcastAddress> list;
    list.Add(KyBroadcastAddress(("127.0.0.1:" + std::to_string(udpSend)).c_str()));
    if (udp->Open(true, true, &list) != 0) {
      Say("FAILED udp");
      return 3;
    }
    app->AddConnection(udp);
  }
  // A listening TCP line says READY from its open report; a serial line
  // reports open only once a caller came, but listens once opened.
  if (listenPort == 0)
    Say("READY " + std::to_string(line ? line->GetNet() : sessionLine ? sessionLine->GetNet() : 0));
  std::thread input([&] {
    std::string cmd;
    while (std::getline(std::cin, cmd))
      if (cmd == "QUIT") break;
    app->Close(false);
  });
  app->Exec();
  input.join();
  listener.reset();
  KyPointerList<KyConnection>* list = app->GetConnectionList();
  while (list->GetCount() > 0) app->RemoveConnection(list->GetAt(0), true);
  app.reset();
  return 0;
}
