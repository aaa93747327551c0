// A throw-away certificate authority for HTTPS and websocket test peers: made
// with the openssl tool (make_test_ca.sh beside this file) into a temporary
// directory when constructed, removed with the object. Files: see the script.
#pragma once

#include <stdlib.h>

#include <string>

#ifndef ZELVO_TEST_CA_SCRIPT
#define ZELVO_TEST_CA_SCRIPT ZELVO_SOURCE_DIR "/tests/peers/test_ca/make_test_ca.sh"
#endif

namespace testca {

class TestCa {
 public:
  TestCa() {
    char tmpl[] = "/tmp/zelvo-test-ca-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    const std::string cmd = std::string("/bin/sh '") + ZELVO_TEST_CA_SCRIPT + "' '" + dir_ + "'";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  ~TestCa() {
    if (dir_.empty()) return;
    const std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Dir() const { return dir_; }
  std::string CaFile() const { return dir_ + "/ca.pem"; }
  // "<name>.pem" and "<name>.key" of server, wrongname, expired or selfsigned.
  std::string Cert(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string Key(const std::string& name) const { return dir_ + "/" + name + ".key"; }

 private:
  std::string dir_;
  bool ok_ = false;
};

}  // namespace testca
