// A communication object facing hostile input: remote-procedure answers
// that announce more than they deliver, received headers longer than the
// record buffer, and hang-ups asked for more than once.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "filemanager/qfm_commobj.hpp"

namespace {

std::vector<std::pair<u8, u8>> gPassed;  // command, result
void Recorder(QfmCommObj*, DCB* dcb) { gPassed.emplace_back(dcb->DCbCmd, dcb->DCbRetCode); }

class QfmCommObjHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    gPassed.clear();
    obj_ = CommObjCreate(Recorder, 1, 0, nullptr);
    ASSERT_NE(obj_, nullptr);
  }
  void TearDown() override {
    if (obj_ != nullptr) CommObjFree(obj_);
  }
  QfmCommObj* obj_ = nullptr;
};

// The call buffer holds the 61-byte request, then the answer packet: its
// data length (plus 5) at 64 and the crypt block from 92 on.
TEST_F(QfmCommObjHostile, RemoteProcedureAnswersAreTakenOnlyAsFarAsDelivered) {
  struct {
    u16 announced;  // u16 at 64
    u16 delivered;  // bytes in the call buffer
    bool taken;
  } answers[] = {{0, 92 + 30, false},  {1, 92 + 30, false},  {2, 92 + 30, false},
                 {3, 92 + 30, false},  {4, 92 + 30, false},  {35, 80, false},
                 {35, 91, false},      {35, 92 + 10, false}, {35, 92 + 30, true},
                 {11, 92 + 6, true},   {200, 92 + 30, false}};
  for (auto& a : answers) {
    SCOPED_TRACE(std::to_string(a.announced) + " " + std::to_string(a.delivered));
    std::vector<u8> buffer(a.delivered, 0);
    if (buffer.size() > 65) {
      buffer[64] = static_cast<u8>(a.announced);
      buffer[65] = static_cast<u8>(a.announced >> 8);
    }
    for (size_t i = 92; i < buffer.size(); ++i) buffer[i] = static_cast<u8>(0xA0 + i - 92);
    std::memset(obj_->peerCrypt, 0x55, QFM_CRYPT_BLOCK);
    EXPECT_EQ(CommObjTakeRpcAnswer(obj_, buffer.data(), static_cast<u16>(buffer.size())), a.taken);
    if (a.taken) {
      const size_t n = a.announced - 5u < QFM_CRYPT_BLOCK ? a.announced - 5u : QFM_CRYPT_BLOCK;
      for (size_t i = 0; i < QFM_CRYPT_BLOCK; ++i)
        EXPECT_EQ(obj_->peerCrypt[i], i < n ? 0xA0 + i : 0) << i;
    }
  }
}

// A header announcing more body than the receive buffer holds ends the
// session instead of receiving into the buffer.
TEST_F(QfmCommObjHostile, OverlongReceivedHeaderEndsTheSession) {
  for (u16 length : {u16(5117), u16(65535)}) {
    SCOPED_TRACE(length);
    gPassed.clear();
    DCB* r = &obj_->block[1].dcb;
    r->DCbCmd = DCB_CMD_RECEIVE;
    r->DCbBuffer = obj_->recvBuf;
    r->DCbBufLen = 4;
    r->DCbRetCode = 0;
    obj_->recvBuf[0] = 0x42;
    obj_->recvBuf[1] = 0;
    obj_->recvBuf[2] = static_cast<u8>(length);
    obj_->recvBuf[3] = static_cast<u8>(length >> 8);
    CommObjPost(r);
    ASSERT_EQ(gPassed.size(), 1u);
    EXPECT_EQ(gPassed[0].first, DCB_CMD_RECEIVE);
    EXPECT_NE(gPassed[0].second, 0);
    EXPECT_EQ(obj_->receivingBody, 0);
    EXPECT_EQ(r->DCbBuffer, obj_->recvBuf);
  }
}

// A record above the buffer's size is refused, not sent.
TEST_F(QfmCommObjHostile, OversizedSendIsRefused) {
  for (u16 length : {u16(5117), u16(65535)}) {
    obj_->sendBuf[0] = 0x42;
    obj_->sendBuf[1] = 0;
    obj_->sendBuf[2] = static_cast<u8>(length);
    obj_->sendBuf[3] = static_cast<u8>(length >> 8);
    obj_->block[0].dcb.DCbRetCode = 0;
    EXPECT_FALSE(CommObjSend(obj_, 1)) << length;
    EXPECT_EQ(obj_->block[0].dcb.DCbRetCode, 0);
    EXPECT_TRUE(gPassed.empty());
  }
  EXPECT_FALSE(CommObjSendLen(obj_, 5121));
}

// Two hang-ups in a row and the owner's release: the object goes once,
// after both hang-up blocks completed (here at once: there is no stream).
TEST_F(QfmCommObjHostile, RepeatedHangupsFreeTheObjectOnce) {
  obj_->streamsMade = 1;
  CommObjHangup(obj_);
  CommObjHangup(obj_);
  CommObjHangup(obj_);
  EXPECT_TRUE(gPassed.empty());
  CommObjFree(obj_);
  obj_ = nullptr;
}

}  // namespace
