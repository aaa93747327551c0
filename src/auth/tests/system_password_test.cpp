// Local account passwords are checked by PAM's pam_unix, a module loaded at
// run time, which hashes the typed password with crypt_r from libcrypt.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The call as pam_unix makes it: through the process's global symbol
// table, to a libcrypt that a module loaded after the program started.
// Under the sanitizers this crashed unless the program had libcrypt from
// its start.
TEST(SystemPasswordHash, CryptOfALibraryLoadedLaterHashes) {
  ASSERT_NE(dlopen("libcrypt.so.1", RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
  using CryptR = char* (*)(const char*, const char*, void*);
  auto cryptR = reinterpret_cast<CryptR>(dlsym(RTLD_DEFAULT, "crypt_r"));
  ASSERT_NE(cryptR, nullptr);
  std::vector<char> data(1 << 16, 0);  // larger than any struct crypt_data
  const char* hash = cryptR("secret", "$6$saltsalt$", data.data());
  ASSERT_NE(hash, nullptr);
  EXPECT_EQ(std::string(hash),
            "$6$saltsalt$TVLlQcbpFVof5W3Yz4DTP6gRstiNuHwwTt6GLc1E5n0U0aDehy0S5knV8wiOQSpT0Y77vwPZN."
            "Pq.H91p5hVO1");
}

}  // namespace
