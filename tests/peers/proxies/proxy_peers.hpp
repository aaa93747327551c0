// Web proxies for tests, started on a free loopback port with their own
// configuration in a temporary directory and stopped with the object:
// squid (never the system service), tinyproxy, and the Python fake proxy
// of this directory (fake_proxy.py) for answers real proxies do not give.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../child_process.hpp"
#include "../../free_port.hpp"

namespace proxypeers {

inline bool Installed(const char* path) {
  return access(path, X_OK) == 0;
}

using testports::FreeLoopbackPort;

inline bool Accepting(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// One proxy process in its own process group with its own directory.
class Proxy {
 public:
  Proxy() {
    char tmpl[] = "/tmp/zelvo-proxy-XXXXXX";
    dir_ = mkdtemp(tmpl);
    chmod(dir_.c_str(), 0755);
  }
  ~Proxy() {
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  const std::string& Dir() const { return dir_; }
  unsigned short Port() const { return port_; }
  bool Running() const { return child_ != nullptr; }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
    chmod((dir_ + "/" + name).c_str(), 0644);
  }
  // Gives the directory to a user the proxy switches to when run as root.
  void GiveTo(const char* user) {
    if (geteuid() != 0) return;
    passwd* pw = getpwnam(user);
    if (pw == nullptr) return;
    // Links are given, never followed.
    std::error_code error;
    if (lchown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
    for (std::filesystem::recursive_directory_iterator entry(dir_, error), end;
         !error && entry != end; entry.increment(error))
      if (lchown(entry->path().c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
  }
  // Starts argv in a process group of its own with stdout to a pipe when
  // readPort, else to a log file; then waits until the port accepts
  // (readPort: the port is the first line the program prints).
  bool Start(const std::vector<std::string>& argv, unsigned short port, bool readPort = false) {
    const std::string log = dir_ + "/stdout.log";
    testpeers::ChildOptions options;
    options.OwnGroup().ErrorsTo(log);
    if (!readPort) options.OutputTo(log).MergeStderr();
    child_ = std::make_unique<testpeers::ChildProcess>(argv, options);
    if (child_->pid() < 0) {
      child_.reset();
      return false;
    }
    if (readPort) {
      std::string line;
      port = child_->ReadLine(&line, std::chrono::seconds(60))
                 ? static_cast<unsigned short>(std::atoi(line.c_str()))
                 : 0;
    }
    port_ = port;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (port_ != 0 && Accepting(port_)) return true;
      if (child_->Ended()) {
        child_.reset();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Asks the proxy to end, then ends what is left of its group.
  void Stop() {
    if (child_ == nullptr) return;
    child_->Terminate(std::chrono::seconds(20));
    child_.reset();
  }

 private:
  std::string dir_;
  unsigned short port_ = 0;
  std::unique_ptr<testpeers::ChildProcess> child_;
};

// Authentication schemes a squid offers, in the order of its challenge lines.
enum class SquidAuth { None, Basic, Digest, DigestBasic, Ntlm, NtlmBasic };

// firstFree: a tunnel's first request (record 1) passes without
// authentication, so that the first challenge comes later.
inline std::unique_ptr<Proxy> StartSquid(SquidAuth auth, const std::string& user,
                                         const std::string& password, bool firstFree = false) {
  if (!Installed("/usr/sbin/squid")) return nullptr;
  auto p = std::make_unique<Proxy>();
  unsigned short port = FreeLoopbackPort();
  const std::string d = p->Dir();
  std::string conf = "http_port 127.0.0.1:" + std::to_string(port) +
                     "\npid_filename " + d + "/squid.pid\ncache_log " + d +
                     "/cache.log\naccess_log none\ncache deny all\ncache_mem 8 MB\n"
                     "coredump_dir " + d + "\nnetdb_filename none\npinger_enable off\n"
                     "visible_hostname zelvo-test\nshutdown_lifetime 0 seconds\n"
                     "via off\nforwarded_for delete\n";
  auto basic = [&] {
    conf += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + d +
            "/passwd\nauth_param basic children 2\nauth_param basic realm zelvo\n";
  };
  auto digest = [&] {
    conf += "auth_param digest program /usr/lib/squid/digest_file_auth " + d +
            "/digest\nauth_param digest children 2\nauth_param digest realm zelvo\n";
  };
  auto ntlm = [&] {
    conf += "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\n"
            "auth_param ntlm children 2\n";
  };
  switch (auth) {
    case SquidAuth::None:
      break;
    case SquidAuth::Basic:
      basic();
      break;
    case SquidAuth::Digest:
      digest();
      break;
    case SquidAuth::DigestBasic:
      digest();
      basic();
      break;
    case SquidAuth::Ntlm:
      ntlm();
      break;
    case SquidAuth::NtlmBasic:
      ntlm();
      basic();
      break;
  }
  if (auth == SquidAuth::None) {
    conf += "http_access allow all\n";
  } else {
    if (firstFree)
      conf += "acl first urlpath_regex ^/ktp/[0-9A-F]+/1$\nhttp_access allow first\n";
    conf += "acl authed proxy_auth REQUIRED\nhttp_access allow authed\nhttp_access deny all\n";
  }
  p->Write("squid.conf", conf);
  p->Write("digest", user + ":" + password + "\n");
  testpeers::ChildProcess htpasswd({"/usr/bin/htpasswd", "-b", "-c", d + "/passwd", user, password},
                                   testpeers::ChildOptions().OutputTo("/dev/null").MergeStderr());
  if (htpasswd.Wait() != 0) return nullptr;
  chmod((d + "/passwd").c_str(), 0644);
  p->GiveTo("proxy");
  if (!p->Start({"/usr/sbin/squid", "-N", "-f", d + "/squid.conf"}, port)) return nullptr;
  return p;
}

inline std::unique_ptr<Proxy> StartTinyproxy(const std::string& user, const std::string& password) {
  if (!Installed("/usr/bin/tinyproxy")) return nullptr;
  auto p = std::make_unique<Proxy>();
  unsigned short port = FreeLoopbackPort();
  p->Write("tinyproxy.conf", "Port " + std::to_string(port) +
                                 "\nListen 127.0.0.1\nTimeout 600\nMaxClients 100\n"
                                 "LogLevel Critical\nBasicAuth " + user + " " + password + "\n");
  p->GiveTo("nobody");
  if (!p->Start({"/usr/bin/tinyproxy", "-d", "-c", p->Dir() + "/tinyproxy.conf"}, port))
    return nullptr;
  return p;
}

// The fake proxy of this directory in one of its modes (see fake_proxy.py).
inline std::unique_ptr<Proxy> StartFakeProxy(const std::string& script, const std::string& mode,
                                             const std::string& user, const std::string& password) {
  auto p = std::make_unique<Proxy>();
  if (!p->Start({"/usr/bin/python3", script, mode, user, password}, 0, true)) return nullptr;
  return p;
}

// A relay in front of the tunnel server on serverPort that announces both
// sides to each other as the given version (version_relay.py).
inline std::unique_ptr<Proxy> StartVersionRelay(const std::string& script,
                                                const std::string& version,
                                                unsigned short serverPort) {
  auto p = std::make_unique<Proxy>();
  if (!p->Start({"/usr/bin/python3", script, version, std::to_string(serverPort)}, 0, true))
    return nullptr;
  return p;
}

}  // namespace proxypeers
