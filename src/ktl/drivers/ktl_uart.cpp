// The serial and modem driver (protocol 3): KTL packets over a serial port,
// on a null-modem cable or through a Hayes-style modem that it sets up,
// dials or sets to answer, and hangs up. After the line is up, caller and
// answerer synchronise with carriage returns; then raw KTL packets flow,
// recognised by their 0xD6 sync byte.
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/util/log_text.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/core/ktl_packet.hpp"
#include "ktl/drivers/ktl_drivers.hpp"
#include "ktl/drivers/ktl_serial.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"
#include "platform/paths.hpp"

struct KtlUartNet {
  u8 lampCount = 2;
  u8 lampKind[2] = {0x80, 0x80};
  std::atomic<u8> lampState[2];
  u8 callMode = 0;
  int fd = -1;
  std::atomic<u8> hangup{0};
  std::atomic<u8> dataPending{0};
  std::atomic<u8> connected{0};
  u16 sendSem = 0, connectSem = 0, closeSem = 0, eventSem = 0, answerSem = 0;
  std::atomic<u8> fError{0}, fNoCarrier{0}, fBusy{0}, fConnect{0};
  std::atomic<u8> commandMode{1}, fNoDialtone{0}, fNoAnswer{0};
  char lastAnswer[50] = {0};
  std::atomic<u8> answerPending{0};
  // The send thread left the line without hanging up the modem: the net's
  // hang-up does it once every thread is gone.
  std::atomic<u8> modemLeftToHangUp{0};
  char line[50] = {0};
  u8 lineLen = 0;
  u8* recvBuffer = nullptr;
  u8* packet = nullptr;
  u16 packetLen = 0;
  u32 skipped = 0, syncBytes = 0;
  u32 rate = 0;
};

namespace {

KtlUartNet* Uart(K0Cb* net) {
  return KtlDrvPartOf(net)->uartNet;
}
KtlUartConfig& Cfg(K0Cb* net) {
  return KtlDrvPartOf(net)->uart;
}

void LampSet(KtlUartNet* u, int index, u8 state) {
  u->lampState[index] = state;
}

bool UAWrite(K0Cb* net, KtlUartNet* u, const void* data, size_t n) {
  const u8* p = static_cast<const u8*>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t r = KtlSerial()->write(u->fd, p + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      KtlDrvLog(K3LOG_SEV_ERROR, "UADeviceWrite error 0x%x", errno);
      net->K0CbHdErrSend = 1305;
      net->K0CbSndProtErr = static_cast<u16>(errno);
      return false;
    }
    done += static_cast<size_t>(r);
    if (done < n) K3HlpSleep(1);
  }
  return true;
}

// Reads until `want` bytes have arrived; stops early on hang-up or pending
// data. The number of bytes read.
size_t UARead(K0Cb* net, KtlUartNet* u, u8* buffer, size_t want) {
  const KtlUartConfig& c = Cfg(net);
  size_t got = 0;
  while (got < want && !u->hangup.load() && !u->dataPending.load()) {
    int ready = KtlSerial()->waitReadable(u->fd, 5);
    if (ready == 0) {
      if (got == 0 && KtlDrvThreadCount(net) < 2) break;
      continue;
    }
    ssize_t r = ready < 0 ? -1 : KtlSerial()->read(u->fd, buffer + got, want - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (net->K0CbHdErr == 0) {
        net->K0CbHdErr = 1304;
        net->K0CbProtErr = static_cast<u16>(r < 0 ? errno : EIO);
      }
      break;
    }
    got += static_cast<size_t>(r);
  }
  if (got == 0 && u->connected.load() && !c.carrierIgnore && !c.nullModem &&
      !KtlSerial()->carrier(u->fd) && net->K0CbHdErr == 0) {
    net->K0CbHdErr = 1309;
  }
  return got;
}

void UARTUpdateString(K0Cb* net, KtlUartNet* u, char c) {
  if (c != '\r' && c != '\n') {
    if (u->lineLen >= 49) u->lineLen = 0;
    u->line[u->lineLen++] = c;
    u->line[u->lineLen] = 0;
    return;
  }
  if (u->lineLen == 0) return;
  std::string line(u->line, u->lineLen);
  u->lineLen = 0;
  u->line[0] = 0;
  KtlModemStringFn cb = Cfg(net).modemString;
  if (cb != nullptr) cb(net, 0, line.c_str());
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\n<* UA Modem String read : %s *>", LogText(line).c_str());
  bool final = false;
  if (line.find("CONNECT") != std::string::npos) {
    u->fConnect = 1;
    u->commandMode = 0;
    final = true;
    K3HlpSleep(200);
  }
  if (line.find("BUSY") != std::string::npos) u->fBusy = final = true;
  if (line.find("NO DIALTONE") != std::string::npos ||
      line.find("NO DIAL TONE") != std::string::npos)
    u->fNoDialtone = final = true;
  if (line.find("NO ANSWER") != std::string::npos) u->fNoAnswer = final = true;
  if (line.find("ERROR") != std::string::npos) u->fError = final = true;
  if (line.find("NO CARRIER") != std::string::npos || line.find("NO DIALTONE") != std::string::npos)
    u->fNoCarrier = final = true;
  if (u->answerPending.exchange(0))
    std::snprintf(u->lastAnswer, sizeof u->lastAnswer, "%s", line.c_str());
  if (strcasecmp(line.c_str(), "OK") == 0) final = true;
  // Every final result code ends the wait for a command's answer.
  if (final) K3HlpGiveUpSerialization(u->answerSem);
}

void UARTModemSendString(K0Cb* net, KtlUartNet* u, const char* command) {
  if (command == nullptr || command[0] == 0) return;
  KtlModemStringFn cb = Cfg(net).modemString;
  if (cb != nullptr) cb(net, 1, command);
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\n<* UA Modem String write : %s *>", command);
  K3HlpInitSerialization(u->answerSem);
  u->lastAnswer[0] = 0;
  u->answerPending = 1;
  K3HlpSleep(100);
  std::string text = std::string(command) + "\r";
  if (!UAWrite(net, u, text.data(), text.size())) {
    net->K0CbHdErrSend = 1307;
    return;
  }
  if (std::strncmp(command, "+++", 3) == 0) return;
  K3HlpSerializeAccessTimo(u->answerSem, 6000);
  K3HlpSleep(10);
  if (u->lastAnswer[0] == 0)
    net->K0CbHdErrSend = 1307;
  else if (u->fNoCarrier.load())
    net->K0CbHdErrSend = 1311;
  else if (u->fError.load())
    net->K0CbHdErrSend = 1317;
}

void UARTModemCall(K0Cb* net, KtlUartNet* u) {
  const KtlUartConfig& c = Cfg(net);
  if (c.nullModem) return;
  std::string dial = c.dial;
  for (char& ch : dial)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  size_t at = dial.find("?D");
  if (at != std::string::npos) dial.replace(at, 2, c.dialMode == 1 ? "P" : "T");
  K3HlpSleep(500);
  UARTModemSendString(net, u, (dial + c.phone).c_str());
}

void UARTModemHangUp(K0Cb* net, KtlUartNet* u) {
  const KtlUartConfig& c = Cfg(net);
  if (c.nullModem) return;
  KtlSerial()->dropDtr(u->fd);
  u->commandMode = 1;
  K3HlpSleep(1200);
  UARTModemSendString(net, u, "+++");
  K3HlpSleep(1200);
  UARTModemSendString(net, u, c.hangup);
  K3HlpSleep(2500);
  net->K0CbHdErrSend = 0;
  net->K0CbSndProtErr = 0;
}

void UASendNoMoreSessPacket(K0Cb* net, KtlUartNet* u) {
  u8 packet[26];
  KtlBuildNoMoreSessionPacket(packet);
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG,
                "\r\nUART/TAPI:sending two UASendNoMoreSessPacket ");
  UAWrite(net, u, packet, sizeof packet);
  UAWrite(net, u, packet, sizeof packet);
  K3HlpSleep(250);
}

void SendThread(void* argument) {
  K0Cb* net = static_cast<K0Cb*>(argument);
  KtlStackScope scope(KtlStackOf(net));
  KtlUartNet* u = Uart(net);
  const KtlUartConfig& c = Cfg(net);
  K3HlpSetHighPrty();
  KtlDrvThreadEnter(net);
  K3HlpGiveUpSerialization(net->K0CbStartSem);
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "\r\nUART/TAPI:send thread started.");
  K3HlpSleep(100);
  bool posted = false;
  bool endNet = false;  // this thread lost the line: reported on the way out
  bool failed = false;  // the line never came up: reported on the way out
  if (!c.nullModem) {
    for (const char* cmd : {c.setup1, c.setup2, u->callMode ? c.originate : c.answer}) {
      if (net->K0CbHdErrSend >= 2) break;
      UARTModemSendString(net, u, cmd);
    }
  }
  if (!u->callMode && net->K0CbHdErrSend == 0) net->K0CbStatus = 4;
  if (u->callMode && net->K0CbHdErrSend == 0) {
    UARTModemCall(net, u);
    if (net->K0CbHdErrSend == 0) {
      K3HlpSerializeAccess(u->eventSem);
      for (int i = 0; i < 500 && net->K0CbHdErr == 0 && net->K0CbHdErrSend == 0 &&
                      !u->connected.load() && !u->hangup.load();
           ++i) {
        K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, " Send of 6 x 0x0D");
        UAWrite(net, u, "\r\r\r\r\r\r", 6);
        K3HlpSleep(200);
        if (i == 499) {
          K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, " Ua/Ta: Init sync timeout");
          net->K0CbHdErr = 1315;
        }
      }
    }
  }
  if (net->K0CbHdErr != 0 || net->K0CbHdErrSend != 0) {
    net->K0CbStatus = K0ST_FAILED;
    failed = !u->hangup.load();
    posted = true;
  } else if (!u->hangup.load()) {
    K3HlpSerializeAccess(u->connectSem);
  }
  if (!posted && !u->hangup.load()) {
    net->K0CbStatus = K0ST_SESSION;
    K0cListenPost(net);
    LampSet(u, 1, 3);
    while (!u->hangup.load() && net->K0CbHdErr == 0) {
      if (net->K0CbHdErrSend >= 2) break;
      K3HlpSerializeAccess(u->sendSem);
      if (u->hangup.load()) break;
      if (u->packet != nullptr && net->K0CbHdErrSend == 0) {
        LampSet(u, 1, 0x43);
        u32 room = u->packetLen > net->MaxPacketLen ? u->packetLen : net->MaxPacketLen;
        u32 wire = K3HlpConvertKTLPacket(net, u->packet, 0, room);
        if (wire != KTL_PACKET_BAD) UAWrite(net, u, u->packet, wire);
        u->packet = nullptr;
        LampSet(u, 1, 3);
        if (net->K0CbHdErrSend < 2) K0cSendPost(net);
      }
    }
    LampSet(u, 1, 0x42);
    endNet = net->K0CbHdErrSend >= 2;
  }
  if (failed) {
    // The failure is reported once this thread is out of the net, as the
    // report may hang the net up on this very thread and the hang-up waits
    // for every driver thread; that hang-up then hangs up the modem.
    u->modemLeftToHangUp = 1;
    KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nSendThread exit(count=%u) ", KtlDrvThreadCount(net) - 1);
    K0cLeaveAndReport(net, KtlDrvThreadLeave, K0cListenPost);
    return;
  }
  // A line this thread lost is closed now, as its report (which may be what
  // hangs the net up) comes only once the thread is out of the net; any
  // other line is closed when the net is hung up.
  if (!endNet) K3HlpSerializeAccess(u->closeSem);
  UASendNoMoreSessPacket(net, u);
  UARTModemHangUp(net, u);
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nSendThread exit(count=%u) ", KtlDrvThreadCount(net) - 1);
  // The hang-up waits for every driver thread of the net and frees its
  // semaphores: nothing of the net's driver state is touched after this.
  K0cLeaveAndReport(net, KtlDrvThreadLeave, endNet ? KTL0NoMoreSessionPost : nullptr);
}

// A reader waiting for receive-ring room stops at the hang-up.
bool UartHungUp(void* arg) {
  return static_cast<KtlUartNet*>(arg)->hangup.load() != 0;
}

void ReceiveThread(void* argument) {
  K0Cb* net = static_cast<K0Cb*>(argument);
  KtlStackScope scope(KtlStackOf(net));
  KtlUartNet* u = Uart(net);
  const KtlUartConfig& c = Cfg(net);
  K3HlpSetHighPrty();
  KtlDrvThreadEnter(net);
  K3HlpGiveUpSerialization(net->K0CbStartSem);
  while (KtlDrvThreadCount(net) < 2 && !u->hangup.load()) K3HlpSleep(10);
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "\r\nUART/TAPI:recv thread started.");
  const bool variable = K3HlpGetPrivateProfileInt("UART", "VariableSpeed", 1) != 0 && u->fd == 0;
  if (c.nullModem) {
    u->fConnect = 1;
    u->commandMode = 0;
    K3HlpGiveUpSerialization(u->eventSem);
  }
  LampSet(u, 0, 0x42);
  LampSet(u, 1, 0x42);
  size_t want = 1;
  int state = 1;
  int crCount = 0;
  bool noSession = false;  // a failed call has no session to end
  bool endNet = false;     // the line is lost: reported on the way out
  u8* buf = u->recvBuffer;
  const u32 readMax = net->ReadMaxPacketLen;
  while (KtlDrvThreadCount(net) > 1) {
    u->dataPending = 0;
    size_t offset = state == 3 ? 8 : (state == 2 ? 1 : 0);
    size_t got = UARead(net, u, buf + offset, want);
    if (KtlDrvThreadCount(net) < 2) break;
    if (net->K0CbHdErr != 0) {
      LampSet(u, 0, 0x42);
      u->connected = 0;
      endNet = !noSession;
      break;
    }
    if (got < want) continue;
    if (u->connected.load() && !u->hangup.load()) {
      if (u->dataPending.load()) {
        state = 1;
        want = 1;
        continue;
      }
      if (state == 1) {
        if (buf[0] == net->K0CbValid || buf[0] == KX_PAC_MAGIC) {
          ++u->syncBytes;
          LampSet(u, 0, 0x43);
          state = 2;
          want = 7;
        } else {
          ++u->skipped;
        }
      } else if (state == 2) {
        u8 flags = buf[1];
        if (flags != buf[2]) {
          K3HlpWriteLogStrPU8Hex(K3LOG_MOD_KTL, K3LOG_SEV_WARNING,
                                 "\r\n<* UA/TA KxPacType and KxPacTypeDuplo no match *>", buf, 8);
          state = 1;
          want = 1;
          continue;
        }
        u32 dlen = static_cast<u32>(buf[3]) | (static_cast<u32>(buf[4]) << 8);
        u32 sub = static_cast<u32>(buf[5]) | (static_cast<u32>(buf[6]) << 8);
        if ((flags & 0x11) == 1 && sub == 0xF9 && buf[7] == K2BcCmdNoMoreSession) {
          K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "\r\nUA/TA: nomoresessionrecord recv.");
          net->K0CbHdErr = 318;
          state = 1;
          want = 1;
          continue;
        }
        u32 rest = ((flags & 1) ? 18u : 4u) + dlen;
        if (8 + rest > readMax) {
          KtlDrvLog(K3LOG_SEV_WARNING, "\r\nUART: KxPacDataLen too big (%u) skipping... ", dlen);
          state = 1;
          want = 1;
          continue;
        }
        if (rest == 0) {
          state = 1;
          want = 1;
          continue;
        }
        state = 3;
        want = rest;
      } else {
        LampSet(u, 0, 3);
        u32 len = K3HlpConvertKTLPacket(net, buf, 1, readMax + 100);
        // The line runs with hardware flow control: a full ring holds this
        // reader, and the full input queue then holds the sender.
        if (len != KTL_PACKET_BAD && len > 0) K0cRecvPostStream(net, buf, len, UartHungUp, u);
        state = 1;
        want = 1;
      }
      continue;
    }
    u8 b = buf[0];
    if (!c.nullModem && (!u->fConnect.load() || u->hangup.load())) {
      if (u->commandMode.load()) UARTUpdateString(net, u, static_cast<char>(b));
      if (u->fBusy.load()) net->K0CbHdErr = 1310;
      if (u->fNoDialtone.load()) net->K0CbHdErr = 1326;
      if (u->fNoAnswer.load()) net->K0CbHdErr = 1327;
      if (u->fNoCarrier.load()) {
        if (u->callMode)
          net->K0CbHdErr = 1311;
        else
          u->fNoCarrier = 0;
      }
      if (u->fBusy || u->fNoDialtone || u->fNoAnswer || u->fNoCarrier || u->fConnect ||
          net->K0CbHdErr != 0)
        K3HlpGiveUpSerialization(u->eventSem);
      if (net->K0CbHdErr != 0) noSession = true;
      continue;
    }
    if (u->hangup.load() || u->dataPending.load() || u->connected.load()) {
      K3HlpSleep(1);
      continue;
    }
    auto connectedNow = [&] {
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " Now Connected");
      u->connected = 1;
      K3HlpGiveUpSerialization(u->connectSem);
      K3HlpSleep(50);
      LampSet(u, 0, 3);
      state = 1;
      want = 1;
    };
    if (u->callMode) {
      if (b == 0) connectedNow();
    } else if (b == '\r') {
      if (++crCount == 3) {
        static const u8 zero = 0;
        for (int i = 0; i < 5; ++i) {
          UAWrite(net, u, &zero, 1);
          K3HlpSleep(1);
        }
        connectedNow();
      }
    } else {
      crCount = 0;
      if (variable && c.nullModem) {
        u->rate = KtlSerialRoundRate(u->rate >= 115200 ? 1200 : u->rate * 2 + 1);
        KtlSerial()->setSpeed(u->fd, u->rate);
        KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nBaudRate set: %lu  Rc=%u  ",
                  static_cast<unsigned long>(u->rate), 0u);
        KtlSerial()->flush(u->fd);
      }
    }
  }
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nReceiveThread exit(count=%u) ", KtlDrvThreadCount(net) - 1);
  // Out of the net first, as the send thread.
  K0cLeaveAndReport(net, KtlDrvThreadLeave, endNet ? KTL0NoMoreSessionPost : nullptr);
}

void CloseDevice(KtlUartNet* u) {
  if (u->fd < 0) return;
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "\r\nStart UA/TADeviceClose");
  KtlSerial()->flowOff(u->fd);
  KtlSerial()->close(u->fd);
  u->fd = -1;
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "\r\nEnd UA/TADeviceClose");
}

u16 UARTStart(K0Cb* net, u8 callMode) {
  KtlUartNet* u = Uart(net);
  const KtlUartConfig& c = Cfg(net);
  u->callMode = callMode;
  LampSet(u, 0, 0x41);
  LampSet(u, 1, 0x41);
  // The device name selects a device directly under "/dev".
  std::string path;
  if (KtlSerialNameValid(c.portName)) {
    path = platform::SystemPath(std::string("/dev/") + c.portName);
    K3HlpWriteLogStr(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "\r\nUADeviceOpen opening ", path.c_str());
    u->fd = KtlSerial()->open(path.c_str());
  } else {
    errno = EINVAL;
    u->fd = -1;
  }
  if (u->fd < 0) {
    KtlDrvLog(K3LOG_SEV_ERROR, "DosOpen error 0x%x ", errno);
    net->K0CbHdErr = 1301;
    net->K0CbProtErr = static_cast<u16>(errno);
  } else {
    u->rate = KtlSerialRoundRate(c.dataRate);
    if (c.externalHandle == 0) {
      KtlSerial()->setRaw(u->fd, u->rate);
      KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nBaudRate set: %lu", static_cast<unsigned long>(u->rate));
    } else {
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG,
                    "\r\nUASetLineAttr skipped for external Com handle.");
    }
    u->answerSem = K3HlpSemAlloc();
    u->sendSem = K3HlpSemAlloc();
    u->connectSem = K3HlpSemAlloc();
    u->closeSem = K3HlpSemAlloc();
    u->eventSem = K3HlpSemAlloc();
    if (!u->answerSem || !u->sendSem || !u->connectSem || !u->closeSem || !u->eventSem) {
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "SemAllocate failed");
      net->K0CbHdErr = 1325;
    } else {
      for (u16 s : {u->sendSem, u->connectSem, u->closeSem, u->eventSem}) K3HlpInitSerialization(s);
      K3HlpBeginK0CbThreadWithSem(ReceiveThread, 8192, net);
      if (net->K0CbHdErr == 0) K3HlpBeginK0CbThreadWithSem(SendThread, 8192, net);
    }
  }
  if (net->K0CbHdErr != 0) {
    u->hangup = 1;
    while (KtlDrvThreadCount(net) != 0) K3HlpSleep(10);
    CloseDevice(u);
    net->K0CbStatus = K0ST_FAILED;
    K0cListenPost(net);
  }
  return 0;
}

}  // namespace

u16 KTLUARTOpenP() {
  return 0;
}
void KTLUARTCloseP() {}
void KTLUARTRecv() {}

u16 KTLUARTOpenCb(K0Cb* net) {
  KtlDrvPart* part = KtlDrvPartOf(net);
  KtlUartNet* u = new KtlUartNet();
  part->uartNet = u;
  part->threads = 0;
  u16 manual = K3HlpGetPrivateProfileInt("UART", "Max_Packet_Size", 0);
  if (manual != 0) {
    net->MaxPacketLen = manual;
    KtlDrvLog(K3LOG_SEV_DEBUG, "\r\n<* UA Packet size manually set to 0x%x bytes *>", manual);
  } else {
    u16 size = part->uart.packetSize;
    if (size < 770) size = 770;
    if (size > 2048) size = 2048;
    net->MaxPacketLen = size;
    KtlDrvLog(K3LOG_SEV_DEBUG, "\r\n<* UA Max packet lenght set to 0x%x bytes *>", size);
  }
  net->ReadMaxPacketLen = net->MaxPacketLen;
  u->recvBuffer = new u8[net->MaxPacketLen + 100 + 8];
  u->lampState[0] = 4;
  u->lampState[1] = 4;
  return 0;
}

u16 KTLUARTListen(K0Cb* net) {
  return UARTStart(net, 0);
}
u16 KTLUARTCall(K0Cb* net) {
  return UARTStart(net, 1);
}

u16 KTLUARTSend(K0Cb* net, void* packet, u16 length) {
  KtlUartNet* u = Uart(net);
  u->packet = static_cast<u8*>(packet);
  u->packetLen = length;
  K3HlpGiveUpSerialization(u->sendSem);
  return 0;
}

u16 KTLUARTHangUp(K0Cb* net) {
  KtlUartNet* u = Uart(net);
  if (u == nullptr) return 0;
  u->packetLen = 0;
  u->hangup = 1;
  K0cWakeRecvRoom(net);
  for (u16 s : {u->sendSem, u->eventSem, u->connectSem, u->closeSem})
    if (s != 0) K3HlpGiveUpSerialization(s);
  while (KtlDrvThreadCount(net) != 0) {
    for (u16 s : {u->sendSem, u->eventSem, u->connectSem, u->closeSem})
      if (s != 0) K3HlpGiveUpSerialization(s);
    K3HlpSleep(10);
  }
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "\r\nAll Threads shut down. ");
  if (u->modemLeftToHangUp.exchange(0)) {
    UASendNoMoreSessPacket(net, u);
    UARTModemHangUp(net, u);
  }
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nNo of times chars are skipped searching for Sync byte: %u",
            u->skipped);
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nNo of sync bytes received............................: %u",
            u->syncBytes);
  // The device is closed once no thread reads or writes it.
  CloseDevice(u);
  for (u16* s : {&u->answerSem, &u->sendSem, &u->connectSem, &u->closeSem, &u->eventSem})
    K3HlpSemFreeZero(s);
  net->K0CbHdErr = 0;
  net->K0CbHdErrSend = 0;
  net->K0CbProtErr = 0;
  net->K0CbSndProtErr = 0;
  return 0;
}

u16 KTLUARTCloseCb(K0Cb* net) {
  KtlDrvPart* part = KtlDrvPartFind(net);
  if (part == nullptr) return 0;
  if (part->uartNet != nullptr) {
    delete[] part->uartNet->recvBuffer;
    delete part->uartNet;
    part->uartNet = nullptr;
  }
  KtlDrvPartRelease(net);
  return 0;
}
