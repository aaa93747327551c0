// CRYPT CONNECT on a transport stack reaches the real encryption layer: the
// configuration is read and written through the command, and the first write
// starts the layer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "ktl/core/ktl2_bind.hpp"
#include "ktl/core/tests/core_test_env.hpp"
#include "ktl/core/tests/two_stacks.hpp"
#include "ktl/kel/kel.hpp"
#include "ktl/kel/kel_transport.hpp"

namespace {

class KelCryptConnect : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    std::filesystem::create_directories(root_ + "/dev");
    ASSERT_EQ(symlink("/dev/random", (root_ + "/dev/random").c_str()), 0);
    ASSERT_EQ(symlink("/dev/urandom", (root_ + "/dev/urandom").c_str()), 0);
    node_.Init(KtlDefaultStack(), "ALPHA", Ktl2CoreOps());
    KtlStackScope scope(node_.stack);
    ASSERT_EQ(KtlOpen(&node_.glop), KTL_OPEN_OK);
  }
  void TearDown() override {
    {
      KtlStackScope scope(node_.stack);
      KtlClose();
      KtlStackSetLevel2(node_.stack, nullptr);
      KtlStackSetManualTicks(node_.stack, false);
    }
    KEL_Done();
    KtlSetKelBoot(nullptr);
    CoreTest::TearDown();
  }
  u8 Connect(u8 flags, std::vector<u8>& buffer) {
    ktltest::Block b;
    b.dcb.DCbCmd = DCB_CMD_CRYPT_CONNECT;
    DcbSetU8(&b.dcb, 9, flags);
    b.dcb.DCbBuffer = buffer.data();
    b.dcb.DCbBufLen = static_cast<u16>(buffer.size());
    node_.Submit(&b);
    EXPECT_EQ(b.posts.load(), 1);
    return b.dcb.DCbRetCode;
  }
  ktltest::Node node_;
};

TEST_F(KelCryptConnect, ConfigurationWriteStartsTheLayer) {
  std::vector<u8> cfg(KEL_CONFIG_SIZE, 0);
  // Without the layer's entries registered the configuration cannot be had.
  EXPECT_EQ(Connect(0x60, cfg), KTLRC_KEL_CONFIG);

  KelTransportRegisterBoot();
  ASSERT_EQ(Connect(0x60, cfg), KTLRC_OK);
  // Random bytes need a running layer.
  std::vector<u8> random(32, 0);
  EXPECT_EQ(Connect(0x64, random), KTLRC_KEL_NOT_INITIALISED);
  EXPECT_FALSE(KEL_IsRunning());

  cfg[KELCFG_EXPIRY] = 90;
  ASSERT_EQ(Connect(0x61, cfg), KTLRC_OK);
  EXPECT_TRUE(KEL_IsRunning());
  std::vector<u8> back(KEL_CONFIG_SIZE, 0);
  ASSERT_EQ(Connect(0x60, back), KTLRC_OK);
  EXPECT_EQ(back[KELCFG_EXPIRY], 90);

  ASSERT_EQ(Connect(0x64, random), KTLRC_OK);
  EXPECT_NE(random, std::vector<u8>(32, 0));
  // A second write only changes the configuration of the running layer.
  cfg[KELCFG_EXPIRY] = 91;
  EXPECT_EQ(Connect(0x61, cfg), KTLRC_OK);
  EXPECT_TRUE(KEL_IsRunning());
}

}  // namespace
