#include "sessionserver/host_operations.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "auth/host_password.hpp"
#include "base/core/kystring.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"

namespace sessionserver {

namespace {
std::atomic<HostOperations*> gOperations{nullptr};

// The last decision on the host password: the stored value and legacy key it
// was made for, known by their digest only (no copy of the value is kept).
struct Emptiness {
  std::mutex lock;
  bool known = false;
  unsigned char digest[SHA256_DIGEST_LENGTH] = {};
  bool empty = true;
};
Emptiness gEmptiness;

void DigestOf(const char* stored, const passwordcrypt::LegacyDesParams& legacy,
              unsigned char out[SHA256_DIGEST_LENGTH]) {
  std::string all;
  const std::string mode = std::to_string(legacy.mode);
  for (const std::string& part : {std::string(stored), legacy.key, mode}) {
    all += std::to_string(part.size());
    all += ':';
    all += part;
  }
  unsigned int length = 0;
  EVP_Digest(all.data(), all.size(), out, &length, EVP_sha256(), nullptr);
  OPENSSL_cleanse(&all[0], all.size());
}
}  // namespace

bool HostPasswordEmpty(KyXmlConfigZelvoHost* config) {
  KyString* stored = config != nullptr ? config->GetDefaultPassword() : nullptr;
  const char* text = stored != nullptr ? stored->GetUcs1() : nullptr;
  if (text == nullptr || *text == 0) return true;
  const passwordcrypt::LegacyDesParams legacy = passwordcrypt::legacyDesParamsOf(config);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  DigestOf(text, legacy, digest);
  std::lock_guard<std::mutex> g(gEmptiness.lock);
  if (!gEmptiness.known || std::memcmp(digest, gEmptiness.digest, sizeof digest) != 0) {
    gEmptiness.empty = passwordcrypt::isEncodedPasswordEmpty(text, legacy);
    std::memcpy(gEmptiness.digest, digest, sizeof digest);
    gEmptiness.known = true;
  }
  return gEmptiness.empty;
}

bool HostOperations::RecordTransportAllowed() {
  const std::shared_ptr<KyXmlConfigZelvoHost> config = GetConfiguration();
  if (config == nullptr) return true;
  bool levels[8] = {true, true, true, true, true, true, true, true};
  config->GetEncryptionsAllowed(levels, 8);
  return levels[7];
}

HostOperations* GetHostOperations() {
  return gOperations.load();
}

void SetHostOperations(HostOperations* operations) {
  gOperations = operations;
}

}  // namespace sessionserver
