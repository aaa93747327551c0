// System-store backend of the trust evaluation: verifies the server certificate
// with OpenSSL against the trusted CA certificates, under the TLS server policy,
// and checks the host name when one is given.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <sstream>

#include "platform/paths.hpp"
#include "platform/trust/trust.hpp"

namespace platform::trust {

namespace {

bool IsIpAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

X509* ParseDer(const Der& der) {
  if (der.empty()) return nullptr;
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert != nullptr && p != der.data() + der.size()) {
    X509_free(cert);  // trailing bytes: not one certificate
    return nullptr;
  }
  return cert;
}

}  // namespace

struct SystemTrustEvaluator::Store {
  X509_STORE* store = nullptr;
  ~Store() { X509_STORE_free(store); }
};

SystemTrustEvaluator::SystemTrustEvaluator(const std::string& ca_file) : store_(new Store) {
  store_->store = X509_STORE_new();
  if (store_->store == nullptr) return;
  if (!ca_file.empty()) {
    X509_STORE_load_file(store_->store, ca_file.c_str());
  } else {
    const char* env_file = std::getenv(X509_get_default_cert_file_env());
    const char* env_dir = std::getenv(X509_get_default_cert_dir_env());
    const std::string file = env_file != nullptr && *env_file != '\0'
                                 ? std::string(env_file)
                                 : SystemPath(X509_get_default_cert_file());
    X509_STORE_load_file(store_->store, file.c_str());
    const std::string dirs = env_dir != nullptr && *env_dir != '\0'
                                 ? std::string(env_dir)
                                 : SystemPath(X509_get_default_cert_dir());
    std::stringstream list(dirs);
    std::string dir;
    while (std::getline(list, dir, ':')) {
      if (!dir.empty()) X509_STORE_load_path(store_->store, dir.c_str());
    }
  }
  ERR_clear_error();  // a missing bundle or directory leaves fewer anchors, not an error
}

SystemTrustEvaluator::~SystemTrustEvaluator() = default;

size_t SystemTrustEvaluator::AnchorCount() const {
  if (store_->store == nullptr) return 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store_->store);
  size_t count = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++count;
  }
  return count;
}

TrustResult SystemTrustEvaluator::EvaluateServer(const TrustRequest& request) {
  if (store_->store == nullptr) return TrustResult::kOtherError;
  X509* cert = ParseDer(request.certificate);
  if (cert == nullptr) {
    ERR_clear_error();
    return TrustResult::kInvalid;
  }
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  TrustResult result = TrustResult::kOtherError;
  if (untrusted != nullptr && ctx != nullptr) {
    for (const Der& der : request.chain) {
      X509* extra = ParseDer(der);
      if (extra != nullptr && sk_X509_push(untrusted, extra) == 0) X509_free(extra);
    }
    if (X509_STORE_CTX_init(ctx, store_->store, cert, untrusted) == 1 &&
        X509_STORE_CTX_set_default(ctx, "ssl_server") == 1) {
      if (X509_verify_cert(ctx) != 1) {
        result = X509_STORE_CTX_get_error(ctx) == X509_V_ERR_CERT_REVOKED
                     ? TrustResult::kFatalTrustFailure
                     : TrustResult::kRecoverableTrustFailure;
      } else if (!request.host.empty()) {
        const bool matches =
            IsIpAddress(request.host)
                ? X509_check_ip_asc(cert, request.host.c_str(), 0) == 1
                : X509_check_host(cert, request.host.data(), request.host.size(), 0, nullptr) == 1;
        result = matches ? TrustResult::kUnspecified : TrustResult::kRecoverableTrustFailure;
      } else {
        result = TrustResult::kUnspecified;
      }
    }
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_pop_free(untrusted, X509_free);
  X509_free(cert);
  ERR_clear_error();
  return result;
}

}  // namespace platform::trust
