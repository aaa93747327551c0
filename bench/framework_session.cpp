// Sessions of the framework between two engines on 127.0.0.1 (this program
// and a ky_station peer that echoes), each next to the alternative doing the
// same work in the same run: record-mode records per second (neither
// compressed nor enciphered) and the time from the call to the first record
// back, next to a plain loopback TCP connection; stream-mode MB/s with
// compression LOW and encryption "very high" and the time from the call to
// the first record back with the key exchange, next to an OpenSSL TLS 1.3
// loopback connection moving the same bytes zlib-compressed (level 1) with
// its handshake. Prints the figures and the ratios.
//
//   bench_framework_session [--records N] [--megabytes M]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/kyapp.hpp"
#include "framework/kyconnectionline.hpp"
#include "framework/kyhandler.hpp"
#include "framework/kysessionsingle.hpp"
#include "peer_process.hpp"
#include "peers/ky_station/test_line.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kRecord = 1024;        // record-mode record size
constexpr unsigned kStreamRecord = 4000;  // stream-mode record size

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The peer engine: a ky_station in its own installation root, listening
// with an echoing session; its output is read until it is ready.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    char dir[] = "/tmp/kybenchXXXXXX";
    root_ = mkdtemp(dir) != nullptr ? dir : "";
    testpeers::LinkRandomDevices(root_);
    args.insert(args.begin(), KY_STATION_PATH);
    child_ = std::make_unique<testpeers::ChildProcess>(
        args, std::vector<std::string>{"ZELVO_ROOT=" + root_});
  }
  ~Peer() {
    child_.reset();
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  // Reads lines until one starts with `prefix`; false at the end of output
  // (or after minutes without it).
  bool WaitFor(const std::string& prefix) {
    for (std::string line; child_->ReadLine(&line, std::chrono::minutes(5));)
      if (line.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }

 private:
  std::string root_;
  std::unique_ptr<testpeers::ChildProcess> child_;
};

// Counts what comes back; in stream mode a two-byte length precedes each
// record.
class Counter : public KyHandlerSession {
 public:
  explicit Counter(bool stream) : stream_(stream) {}
  int OnOpenOk(KySession* s) override {
    Signal([&] { open_ = 1; });
    s->Receive(stream_ ? 2 : 0, nullptr);
    return 0;
  }
  int OnOpenError(KySession*, unsigned) override {
    Signal([&] { open_ = -1; });
    return 0;
  }
  int OnReceiveOk(KySession* s) override {
    auto* single = static_cast<KySessionSingle*>(s);
    if (stream_ && wantLength_) {
      std::uint16_t len = 0;
      std::memcpy(&len, single->GetReceiveBuffer(), 2);
      wantLength_ = false;
      s->Receive(len, nullptr);
      return 0;
    }
    wantLength_ = true;
    const unsigned n = single->GetNumBytesReceived();
    Signal([&] {
      ++records_;
      bytes_ += n > 0 ? n - 1 : 0;
    });
    s->Receive(stream_ ? 2 : 0, nullptr);
    return 0;
  }
  int OnReceiveError(KySession*, unsigned) override {
    Signal([&] { open_ = -1; });
    return 0;
  }
  bool WaitOpen() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait_for(g, std::chrono::seconds(120), [&] { return open_ != 0; });
    return open_ == 1;
  }
  bool WaitRecords(unsigned long n) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(300), [&] { return records_ >= n || open_ < 0; }) &&
           records_ >= n;
  }
  unsigned long Bytes() {
    std::lock_guard<std::mutex> g(m_);
    return bytes_;
  }

 private:
  template <class F>
  void Signal(F f) {
    {
      std::lock_guard<std::mutex> g(m_);
      f();
    }
    cv_.notify_all();
  }
  bool stream_;
  bool wantLength_ = true;
  std::mutex m_;
  std::condition_variable cv_;
  int open_ = 0;
  unsigned long records_ = 0, bytes_ = 0;
};

// Opens the line, then the session; its stream set-up runs on a thread of
// its own once the call is through (key request, then the streams).
class StreamCaller : public KySessionSingle {
 public:
  using KySessionSingle::KySessionSingle;
  ~StreamCaller() override {
    if (opener_.joinable()) opener_.join();
  }
  bool AllocStreamsInMainThread() override {
    if (GetModeSend() == 0) return false;
    opener_ = std::thread([this] {
      AllocEncryptKeys(nullptr);
      FinalizeCallPost(true);
    });
    return true;
  }

 private:
  std::thread opener_;
};

struct SessionFigures {
  bool ok = false;
  double callToFirst = 0;  // seconds
  double perSecond = 0;    // records (record mode) or MB each way (stream mode)
};

// One run against a fresh peer: record mode (`stream` false) or stream mode
// with compression LOW and encryption very high.
SessionFigures RunSession(KyApp& app, bool stream, unsigned long count) {
  SessionFigures f;
  const std::uint16_t port = kystation::FreeLoopbackPort();
  std::vector<std::string> args{"--name", "KYPEER", "--listen", std::to_string(port)};
  if (stream) {
    args.insert(args.end(), {"--stream", "1", "5"});
  } else {
    args.push_back("--session");
  }
  Peer peer(args);
  if (!peer.WaitFor("READY ")) {
    std::fprintf(stderr, "peer did not start\n");
    return f;
  }
  auto* line = new KyConnectionLineTcp(new KyHandlerConnection, nullptr);
  line->SetName("BENCHCALL");
  line->SetSendPort(port);
  line->SetTimeOut(20);
  if (line->Open(("127.0.0.1:" + std::to_string(port)).c_str(), false) != 0) return f;
  app.AddConnection(line);
  for (int i = 0; i < 2000 && !line->IsOpen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Counter counter(stream);
  auto* session = new StreamCaller(line, &counter);
  session->AllocSendBuffers(32768);
  session->AllocReceiveBuffers(32768);
  if (stream) {
    session->SetModeSend(1);
    session->SetStreamRecordLengthSize(2);
    session->SetCompression(1);
    session->SetEncryption(5);
  }
  const unsigned size = stream ? kStreamRecord : kRecord;
  auto send = [&](unsigned i, bool last) {
    unsigned char* block = nullptr;
    unsigned char* buffer = session->GetNextSendBuffer(&block, size + 1);
    for (unsigned k = 0; k < size; ++k) buffer[k] = static_cast<unsigned char>((i * 131 + k * 7) >> 2);
    session->Send(buffer, size, block, !stream || last);
  };
  const auto called = Clock::now();
  if (!line->IsOpen()) std::fprintf(stderr, "line did not open\n");
  if (session->Open("KYPEER", 0, 0) != 0 || !counter.WaitOpen()) {
    std::fprintf(stderr, "session did not open\n");
  } else {
    send(0, true);
    if (!counter.WaitRecords(1)) {
      std::fprintf(stderr, "no first record\n");
    } else {
      f.callToFirst = Seconds(called);
      const auto start = Clock::now();
      for (unsigned long i = 1; i <= count; ++i) send(static_cast<unsigned>(i), i == count);
      if (counter.WaitRecords(count + 1)) {
        const double s = Seconds(start);
        f.perSecond = stream ? static_cast<double>(count) * size / 1e6 / s : count / s;
        f.ok = true;
      }
    }
  }
  session->Close(true);
  delete session;
  app.RemoveConnection(line, true);
  return f;
}

// --- the same bytes over TLS 1.3 (zlib-compressed) and a plain socket pair

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A connected loopback TCP pair.
bool LoopbackPair(int* client, int* server) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    return false;
  *client = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(*client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  *server = accept(l, nullptr, nullptr);
  close(l);
  NoDelay(*client);
  NoDelay(*server);
  return *server >= 0;
}

// Reads and writes whole buffers over a socket or a TLS connection.
struct Io {
  int fd = -1;
  SSL* ssl = nullptr;
  bool Write(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    while (n > 0) {
      const int r = ssl != nullptr ? SSL_write(ssl, b, static_cast<int>(n))
                                   : static_cast<int>(send(fd, b, n, MSG_NOSIGNAL));
      if (r <= 0) return false;
      b += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  bool Read(void* p, std::size_t n) {
    auto* b = static_cast<unsigned char*>(p);
    while (n > 0) {
      const int r = ssl != nullptr ? SSL_read(ssl, b, static_cast<int>(n))
                                   : static_cast<int>(recv(fd, b, n, 0));
      if (r <= 0) return false;
      b += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  // A record: 4-byte length, then the bytes.
  bool WriteRecord(const std::vector<unsigned char>& r) {
    const std::uint32_t n = static_cast<std::uint32_t>(r.size());
    return Write(&n, 4) && Write(r.data(), r.size());
  }
  bool ReadRecord(std::vector<unsigned char>* r) {
    std::uint32_t n = 0;
    if (!Read(&n, 4)) return false;
    r->resize(n);
    return Read(r->data(), n);
  }
};

// A self-signed P-256 certificate for the TLS server.
bool MakeCertificate(SSL_CTX* ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) return false;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  const bool ok = X509_sign(cert, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

struct PairFigures {
  bool ok = false;
  double callToFirst = 0;
  double perSecond = 0;
};

// Records of `size` bytes go out and come back through an echoing server
// thread: `records` of them one after another as fast as the pipe takes
// them; with tls the records are zlib-compressed (level 1) and the
// connection is TLS 1.3, set up inside the timed call-to-first-record.
PairFigures RunPair(bool tls, unsigned size, unsigned long records) {
  PairFigures f;
  const auto called = Clock::now();
  int c = -1, s = -1;
  if (!LoopbackPair(&c, &s)) return f;
  SSL_CTX* sctx = nullptr;
  SSL_CTX* cctx = nullptr;
  Io client{c, nullptr}, server{s, nullptr};
  std::thread echo;
  if (tls) {
    sctx = SSL_CTX_new(TLS_server_method());
    cctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(sctx, TLS1_3_VERSION);
    SSL_CTX_set_min_proto_version(cctx, TLS1_3_VERSION);
    if (!MakeCertificate(sctx)) return f;
    server.ssl = SSL_new(sctx);
    SSL_set_fd(server.ssl, s);
    client.ssl = SSL_new(cctx);
    SSL_set_fd(client.ssl, c);
  }
  echo = std::thread([&] {
    if (server.ssl != nullptr && SSL_accept(server.ssl) != 1) return;
    std::vector<unsigned char> r;
    while (server.ReadRecord(&r) && server.WriteRecord(r)) {
    }
  });
  if (client.ssl != nullptr && SSL_connect(client.ssl) != 1) {
    shutdown(c, SHUT_RDWR);
    echo.join();
    return f;
  }
  std::vector<unsigned char> plain(size), packed(compressBound(size)), back, unpacked(size);
  auto record = [&](unsigned i) -> std::vector<unsigned char> {
    for (unsigned k = 0; k < size; ++k) plain[k] = static_cast<unsigned char>((i * 131 + k * 7) >> 2);
    if (!tls) return plain;
    uLongf n = packed.size();
    compress2(packed.data(), &n, plain.data(), size, 1);
    return std::vector<unsigned char>(packed.begin(), packed.begin() + static_cast<long>(n));
  };
  auto receive = [&]() {
    if (!client.ReadRecord(&back)) return false;
    if (!tls) return true;
    uLongf n = unpacked.size();
    return uncompress(unpacked.data(), &n, back.data(), back.size()) == Z_OK;
  };
  bool ok = client.WriteRecord(record(0)) && receive();
  f.callToFirst = Seconds(called);
  const auto start = Clock::now();
  // At most eight records are outstanding, so neither side's socket buffers
  // fill (one thread: a TLS connection is not used from two at once).
  unsigned long outstanding = 0;
  for (unsigned long i = 1; i <= records && ok; ++i) {
    ok = client.WriteRecord(record(static_cast<unsigned>(i)));
    if (++outstanding == 8) {
      ok = ok && receive();
      --outstanding;
    }
  }
  for (; outstanding > 0 && ok; --outstanding) ok = receive();
  const double secs = Seconds(start);
  f.ok = ok;
  f.perSecond = size == kRecord ? records / secs : static_cast<double>(records) * size / 1e6 / secs;
  shutdown(c, SHUT_RDWR);
  echo.join();
  for (SSL* x : {client.ssl, server.ssl})
    if (x != nullptr) SSL_free(x);
  for (SSL_CTX* x : {cctx, sctx})
    if (x != nullptr) SSL_CTX_free(x);
  close(c);
  close(s);
  return f;
}

void Row(const char* what, bool ok, double value, const char* unit) {
  if (ok)
    std::printf("  %-44s %12.2f %s\n", what, value, unit);
  else
    std::printf("  %-44s %12s\n", what, "failed");
}

void Ratio(const char* what, double a, double b) {
  if (a > 0 && b > 0) std::printf("  %-44s %12.3f\n", what, a / b);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long records = 2000, megabytes = 4;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--records") == 0) records = std::strtoul(argv[++i], nullptr, 10);
    else if (std::strcmp(argv[i], "--megabytes") == 0) megabytes = std::strtoul(argv[++i], nullptr, 10);
  }
  signal(SIGPIPE, SIG_IGN);
  // This engine runs in an installation root of its own.
  char dir[] = "/tmp/kybenchrootXXXXXX";
  const std::string root = mkdtemp(dir) != nullptr ? dir : "";
  setenv("ZELVO_ROOT", root.c_str(), 1);
  mkdir((root + "/dev").c_str(), 0755);
  symlink("/dev/random", (root + "/dev/random").c_str());
  symlink("/dev/urandom", (root + "/dev/urandom").c_str());

  auto app = std::make_unique<KyApp>();
  app->SetName("KYBENCH");
  if (app->GetKtl().Initialize(KTL_GLOP_LOCAL_ADDR_STATION, false, 50, 20, 15, 25, true, nullptr) != 0 ||
      app->GetKtl().OpenProtocol(KyKtl::kTcpLine) != 0) {
    std::printf("transport did not open\n");
    return 1;
  }
  app->Open();
  bool allowed[8] = {true, true, true, true, true, true, true, true};
  if (!app->InitializeEncryption(3, true, allowed, 0)) {
    std::printf("encryption layer did not start\n");
    return 1;
  }
  std::thread loop([&] { app->Exec(); });

  const unsigned long streamRecords = megabytes * 1000000 / kStreamRecord;
  const SessionFigures rec = RunSession(*app, false, records);
  const SessionFigures str = RunSession(*app, true, streamRecords);
  // Record mode neither compresses nor enciphers: its alternative is plain
  // TCP. Stream mode compresses and enciphers after a key exchange: its
  // alternative is TLS 1.3 with its handshake and zlib over the same bytes;
  // plain TCP is printed beside it as the floor.
  const PairFigures plainRec = RunPair(false, kRecord, records);
  const PairFigures plainStr = RunPair(false, kStreamRecord, streamRecords);
  const PairFigures tlsStr = RunPair(true, kStreamRecord, streamRecords);

  // Ratios are ours over the alternative's speed (above 1: ours is faster).
  std::printf("Sessions between two engines on 127.0.0.1 (records echoed back)\n");
  std::printf("record mode, %u-byte records, %lu records:\n", kRecord, records);
  Row("session records/s", rec.ok, rec.perSecond, "records/s");
  Row("plain TCP records/s", plainRec.ok, plainRec.perSecond, "records/s");
  Ratio("session / plain TCP", rec.perSecond, plainRec.perSecond);
  Row("session, call to first record", rec.ok, rec.callToFirst * 1e3, "ms");
  Row("plain TCP, connect to first record", plainRec.ok, plainRec.callToFirst * 1e3, "ms");
  Ratio("plain TCP time / session time", plainRec.callToFirst, rec.callToFirst);
  std::printf("stream mode, compression LOW, encryption very high, %u-byte records, %lu MB each way:\n",
              kStreamRecord, megabytes);
  Row("session MB/s each way", str.ok, str.perSecond, "MB/s");
  Row("TLS 1.3 + zlib MB/s each way", tlsStr.ok, tlsStr.perSecond, "MB/s");
  Ratio("session / TLS 1.3 + zlib", str.perSecond, tlsStr.perSecond);
  Row("session, call to first record (key exchange)", str.ok, str.callToFirst * 1e3, "ms");
  Row("TLS 1.3, connect to first record (handshake)", tlsStr.ok, tlsStr.callToFirst * 1e3, "ms");
  Ratio("TLS time / session time", tlsStr.callToFirst, str.callToFirst);
  Row("plain TCP MB/s each way (floor)", plainStr.ok, plainStr.perSecond, "MB/s");
  Ratio("session / plain TCP", str.perSecond, plainStr.perSecond);

  app->Close(false);
  loop.join();
  KyPointerList<KyConnection>* list = app->GetConnectionList();
  while (list->GetCount() > 0) app->RemoveConnection(list->GetAt(0), true);
  app.reset();
  if (!root.empty() && std::system(("rm -rf '" + root + "'").c_str()) != 0) {
  }
  return rec.ok && str.ok ? 0 : 1;
}
