#include "base/util/ssl_verify.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "platform/trust/trust.hpp"

namespace {

using platform::trust::Der;
using platform::trust::MemoryTrustEvaluator;
using platform::trust::SystemTrustEvaluator;
using platform::trust::TrustRequest;
using platform::trust::TrustResult;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key NewKey() {
  return Key(EVP_EC_gen("P-256"));
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `name` with `key`, signed by issuer (self-signed when null).
Cert MakeCert(const std::string& name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
              const char* alt_names = nullptr, long valid_from = -3600, long valid_to = 86400) {
  static long serial = 1;
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), valid_from);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_to);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer ? issuer : cert.get();
  if (ca) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    if (alt_names) AddExtension(cert.get(), signer, NID_subject_alt_name, alt_names);
  }
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

Der ToDer(X509* cert) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  Der der(out, out + n);
  OPENSSL_free(out);
  return der;
}

void WritePem(const std::string& path, std::initializer_list<X509*> certs) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  for (X509* c : certs) PEM_write_X509(f, c);
  std::fclose(f);
}

// A test CA with an intermediate, leaves under both, and an unrelated self-signed leaf.
class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelvo-trust-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZELVO_ROOT", root_.c_str(), 1);
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");

    ca_key_ = NewKey();
    ca_ = MakeCert("Zelvo Test CA", ca_key_.get(), nullptr, nullptr, true);
    inter_key_ = NewKey();
    inter_ = MakeCert("Zelvo Test Intermediate", inter_key_.get(), ca_.get(), ca_key_.get(), true);
    leaf_key_ = NewKey();
    leaf_ = MakeCert("server.test", leaf_key_.get(), ca_.get(), ca_key_.get(), false,
                     "DNS:server.test,IP:127.0.0.1");
    deep_leaf_ = MakeCert("deep.test", leaf_key_.get(), inter_.get(), inter_key_.get(), false,
                          "DNS:deep.test");
    expired_ = MakeCert("server.test", leaf_key_.get(), ca_.get(), ca_key_.get(), false,
                        "DNS:server.test", -7200, -3600);
    self_signed_ =
        MakeCert("server.test", leaf_key_.get(), nullptr, nullptr, false, "DNS:server.test");
    ca_file_ = root_ + "/ca.pem";
    WritePem(ca_file_, {ca_.get()});
  }
  void TearDown() override {
    platform::trust::SetTrustEvaluator(nullptr);
    std::filesystem::remove_all(root_);
  }

  // Runs SSLVerify on a store context that verifies `target` with `chain` sent along.
  bool Verify(X509* target, std::vector<X509*> chain = {}, const char* host = nullptr) {
    X509_STORE* store = X509_STORE_new();
    STACK_OF(X509)* sent = sk_X509_new_null();
    sk_X509_push(sent, target);
    for (X509* c : chain) sk_X509_push(sent, c);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, target, sent);
    if (host) X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host, 0);
    const bool ok = SSLVerify(ctx);
    X509_STORE_CTX_free(ctx);
    sk_X509_free(sent);
    X509_STORE_free(store);
    return ok;
  }

  std::string root_, ca_file_;
  Key ca_key_, inter_key_, leaf_key_;
  Cert ca_, inter_, leaf_, deep_leaf_, expired_, self_signed_;
};

TEST_F(TrustTest, SystemEvaluatorTrustsOnlyChainsToItsAnchors) {
  SystemTrustEvaluator evaluator(ca_file_);
  EXPECT_EQ(evaluator.AnchorCount(), 1u);
  const struct {
    const char* what;
    TrustRequest request;
    bool trusted;
  } cases[] = {
      {"issued by the CA", {ToDer(leaf_.get()), {}, ""}, true},
      {"host name matches", {ToDer(leaf_.get()), {}, "server.test"}, true},
      {"host name in other case", {ToDer(leaf_.get()), {}, "SERVER.test"}, true},
      {"IP address matches", {ToDer(leaf_.get()), {}, "127.0.0.1"}, true},
      {"host name differs", {ToDer(leaf_.get()), {}, "evil.test"}, false},
      {"IP address differs", {ToDer(leaf_.get()), {}, "127.0.0.2"}, false},
      {"self-signed", {ToDer(self_signed_.get()), {}, ""}, false},
      {"expired", {ToDer(expired_.get()), {}, ""}, false},
      {"intermediate sent along",
       {ToDer(deep_leaf_.get()), {ToDer(inter_.get())}, "deep.test"},
       true},
      {"intermediate missing", {ToDer(deep_leaf_.get()), {}, ""}, false},
      {"a CA certificate is no server", {ToDer(inter_.get()), {}, ""}, false},
  };
  for (const auto& c : cases) {
    const TrustResult result = evaluator.EvaluateServer(c.request);
    EXPECT_EQ(result == TrustResult::kUnspecified, c.trusted)
        << c.what << ": " << static_cast<int>(result);
  }
  Der garbage = ToDer(leaf_.get());
  garbage.resize(garbage.size() / 2);
  EXPECT_EQ(evaluator.EvaluateServer({garbage, {}, ""}), TrustResult::kInvalid);
  EXPECT_EQ(evaluator.EvaluateServer({}), TrustResult::kInvalid);
}

TEST_F(TrustTest, SystemEvaluatorReadsTheSystemBundleUnderTheRoot) {
  SystemTrustEvaluator before;
  EXPECT_EQ(before.AnchorCount(), 0u) << "the system bundle is looked up under ZELVO_ROOT";
  const std::string bundle = platform::SystemPath(X509_get_default_cert_file());
  WritePem(bundle, {ca_.get()});
  std::ifstream in(bundle);
  const std::string content((std::istreambuf_iterator<char>(in)), {});

  SystemTrustEvaluator evaluator;
  EXPECT_EQ(evaluator.AnchorCount(), 1u);
  EXPECT_EQ(evaluator.EvaluateServer({ToDer(leaf_.get()), {}, "server.test"}),
            TrustResult::kUnspecified);
  EXPECT_NE(evaluator.EvaluateServer({ToDer(self_signed_.get()), {}, ""}),
            TrustResult::kUnspecified);
  std::ifstream again(bundle);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), content)
      << "evaluation never changes the store";
}

TEST_F(TrustTest, SslVerifyAsksTheSystemStore) {
  platform::trust::SetTrustEvaluator(std::make_shared<SystemTrustEvaluator>(ca_file_));
  EXPECT_TRUE(Verify(leaf_.get()));
  EXPECT_FALSE(Verify(self_signed_.get()));
  EXPECT_TRUE(Verify(leaf_.get(), {}, "server.test"));
  EXPECT_FALSE(Verify(leaf_.get(), {}, "other.test")) << "the host name set on the context counts";
  EXPECT_TRUE(Verify(deep_leaf_.get(), {inter_.get()}));
  EXPECT_FALSE(Verify(deep_leaf_.get()));
  EXPECT_FALSE(SSLVerify(nullptr));
}

TEST_F(TrustTest, SslVerifyFollowsTheDecisiveResults) {
  const struct {
    TrustResult result;
    bool trusted;
  } cases[] = {
      {TrustResult::kProceed, true},
      {TrustResult::kUnspecified, true},
      {TrustResult::kDeny, false},
      {TrustResult::kFatalTrustFailure, false},
      {TrustResult::kInvalid, false},
      {TrustResult::kConfirm, false},
      {TrustResult::kRecoverableTrustFailure, false},
      {TrustResult::kOtherError, false},
  };
  for (const auto& c : cases) {
    auto memory = std::make_shared<MemoryTrustEvaluator>();
    memory->SetResult(ToDer(leaf_.get()), c.result);
    platform::trust::SetTrustEvaluator(memory);
    EXPECT_EQ(Verify(leaf_.get()), c.trusted) << static_cast<int>(c.result);
  }
}

// SSLVerify judges the peer's own certificate, also when it is called for
// every element of the chain during a verification.
TEST_F(TrustTest, SslVerifyEvaluatesThePeerCertificateAtEveryDepth) {
  auto memory = std::make_shared<MemoryTrustEvaluator>();
  memory->SetResult(ToDer(deep_leaf_.get()), TrustResult::kProceed);
  platform::trust::SetTrustEvaluator(memory);

  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca_.get());
  static std::vector<bool>* verdicts;
  std::vector<bool> seen;
  verdicts = &seen;
  X509_STORE_set_verify_cb(store, [](int ok, X509_STORE_CTX* ctx) {
    verdicts->push_back(SSLVerify(ctx));
    return ok;
  });
  STACK_OF(X509)* sent = sk_X509_new_null();
  sk_X509_push(sent, deep_leaf_.get());
  sk_X509_push(sent, inter_.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, deep_leaf_.get(), sent);
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "deep.test", 0);
  EXPECT_EQ(X509_verify_cert(ctx), 1);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(sent);
  X509_STORE_free(store);

  ASSERT_EQ(seen.size(), 3u);  // root, intermediate, leaf
  for (bool verdict : seen) EXPECT_TRUE(verdict);
  const auto requests = memory->Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const TrustRequest& r : requests) {
    EXPECT_EQ(r.certificate, ToDer(deep_leaf_.get()));
    ASSERT_EQ(r.chain.size(), 1u) << "the certificates sent along, without the peer's own";
    EXPECT_EQ(r.chain[0], ToDer(inter_.get()));
    EXPECT_EQ(r.host, "deep.test");
  }
}

}  // namespace
