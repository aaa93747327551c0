#include "base/util/ssl_verify.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>

#include "platform/trust/trust.hpp"

namespace {

bool ToDer(X509* cert, platform::trust::Der& out) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  if (length <= 0) return false;
  out.assign(der, der + length);
  OPENSSL_free(der);
  return true;
}

std::string ExpectedHost(X509_STORE_CTX* context) {
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
  if (param == nullptr) return {};
  if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0)) return host;
  std::string ip;
  if (char* text = X509_VERIFY_PARAM_get1_ip_asc(param)) {
    ip = text;
    OPENSSL_free(text);
  }
  return ip;
}

}  // namespace

bool SSLVerify(X509_STORE_CTX* context) {
  return SSLVerify(context, *platform::trust::CurrentTrustEvaluator());
}

bool SSLVerify(X509_STORE_CTX* context, platform::trust::TrustEvaluator& evaluator) {
  using platform::trust::TrustResult;
  if (context == nullptr) return false;
  X509* target = X509_STORE_CTX_get0_cert(context);
  if (target == nullptr) return false;

  platform::trust::TrustRequest request;
  if (!ToDer(target, request.certificate)) {
    ERR_clear_error();
    return false;
  }
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(context)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      X509* cert = sk_X509_value(sent, i);
      platform::trust::Der der;
      if (X509_cmp(cert, target) != 0 && ToDer(cert, der)) request.chain.push_back(std::move(der));
    }
  }
  request.host = ExpectedHost(context);

  bool trusted = false;
  switch (evaluator.EvaluateServer(request)) {
    case TrustResult::kProceed:
    case TrustResult::kUnspecified:
      trusted = true;
      break;
    case TrustResult::kDeny:
    case TrustResult::kFatalTrustFailure:
      trusted = false;
      break;
    default:  // not decisive: the verdict stays as it is; nothing is added to any store
      break;
  }
  ERR_clear_error();
  return trusted;
}
