// Certificate trust evaluation: asks the machine's trust settings whether a TLS
// server certificate is trusted. One interface, two backends: the system store
// (OpenSSL against the system's CA bundle or a configured CA file) and an
// in-memory evaluator for tests. Evaluation never changes any trust store.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::trust {

using Der = std::vector<unsigned char>;

// Outcome of one evaluation. Only kProceed and kUnspecified mean "trusted";
// kDeny and kFatalTrustFailure are definite refusals; the others are not decisive.
enum class TrustResult : int {
  kInvalid = 0,
  kProceed = 1,
  kConfirm = 2,
  kDeny = 3,
  kUnspecified = 4,
  kRecoverableTrustFailure = 5,
  kFatalTrustFailure = 6,
  kOtherError = 7,
};

// What is evaluated under the TLS server policy.
struct TrustRequest {
  Der certificate;         // the server's own certificate, DER
  std::vector<Der> chain;  // further certificates the peer sent (untrusted), DER
  std::string host;        // expected host name or IP address; empty: not checked
};

class TrustEvaluator {
 public:
  virtual ~TrustEvaluator() = default;
  virtual TrustResult EvaluateServer(const TrustRequest& request) = 0;
};

// System-store backend. With an empty ca_file it trusts the system's CA bundle
// and CA directory (the OpenSSL default locations, or SSL_CERT_FILE/SSL_CERT_DIR
// when set); otherwise exactly the certificates of the given PEM file.
class SystemTrustEvaluator : public TrustEvaluator {
 public:
  explicit SystemTrustEvaluator(const std::string& ca_file = {});
  ~SystemTrustEvaluator() override;
  SystemTrustEvaluator(const SystemTrustEvaluator&) = delete;
  SystemTrustEvaluator& operator=(const SystemTrustEvaluator&) = delete;

  TrustResult EvaluateServer(const TrustRequest& request) override;

  // Number of trust anchors loaded (for diagnostics).
  size_t AnchorCount() const;

 private:
  struct Store;
  std::unique_ptr<Store> store_;
};

// In-memory backend: answers a fixed result per certificate and records what
// it was asked.
class MemoryTrustEvaluator : public TrustEvaluator {
 public:
  explicit MemoryTrustEvaluator(TrustResult unknown = TrustResult::kRecoverableTrustFailure)
      : unknown_(unknown) {}

  void SetResult(const Der& certificate, TrustResult result);
  TrustResult EvaluateServer(const TrustRequest& request) override;
  std::vector<TrustRequest> Requests() const;

 private:
  mutable std::mutex mutex_;
  TrustResult unknown_;
  std::map<Der, TrustResult> results_;
  std::vector<TrustRequest> requests_;
};

// The process-wide evaluator used by the TLS peer check; a SystemTrustEvaluator
// over the system store until another one is installed.
std::shared_ptr<TrustEvaluator> CurrentTrustEvaluator();
// Installs an evaluator (a null pointer restores the system store).
void SetTrustEvaluator(std::shared_ptr<TrustEvaluator> evaluator);

}  // namespace platform::trust
