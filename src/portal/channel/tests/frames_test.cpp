// The channel's frame handling without a connection: activation types, the
// masked text of credential-carrying messages and the AMT slot.
#include <gtest/gtest.h>

#include "channel_harness.hpp"

namespace {

using namespace channeltest;
using portal::WebSocketConnectionImpl;
namespace dev = zelvo::rc::portal::cm::device;
namespace guest = zelvo::rc::portal::cm::guest;

TEST(PortalChannelAmtActivationType, FromStatusTextAndNetworkStatus) {
  struct Case {
    const char* status;
    const char* network;
    portal::AmtActivationType expected;
  };
  for (const Case& c : {Case{"CLIENT_MODE", "direct", portal::AAT_LOCAL},
                        Case{"ADMIN_MODE", "outside enterprise", portal::AAT_PORTAL},
                        Case{"ADMIN_MODE", "direct", portal::AAT_LOCAL},
                        Case{"NOT_ACTIVATED", "direct", portal::AAT_UNKOWN},
                        Case{"client_mode", "direct", portal::AAT_UNKOWN},
                        Case{"ADMIN_MODE", "Direct", portal::AAT_UNKOWN},
                        Case{"CLIENT_MODE", "", portal::AAT_UNKOWN}}) {
    SCOPED_TRACE(std::string(c.status) + "/" + c.network);
    EXPECT_EQ(portal::GetAmtActivationType(c.status, c.network), c.expected);
  }
}

TEST(PortalChannelMaskedText, CredentialsAreMaskedAndEverythingElseKept) {
  dev::DeviceFetchConnect offer;
  offer.set_host_uuid("host-1");
  offer.set_relay_ticket("ticket-1");
  offer.set_hash("hash-1");
  dev::ConfirmAccessViaEmailRequest confirm;
  confirm.set_session_id("session-1");
  confirm.set_user_token("token-1");
  dev::AmtActivateRequest activate;
  activate.set_url("url-1");
  activate.set_password("password-1");
  dev::AmtDeactivateRequest deactivate;
  deactivate.set_user_id("user-1");
  deactivate.set_password("password-2");
  guest::GuestFetchConnectRequest fetch;
  fetch.set_label("label-1");
  fetch.set_relay_ticket("ticket-2");
  struct Case {
    const google::protobuf::Message* message;
    const char* kept;
    const char* secret;
  };
  for (const Case& c :
       {Case{&offer, "host-1", "ticket-1"}, Case{&offer, "host-1", "hash-1"},
        Case{&confirm, "session-1", "token-1"}, Case{&activate, "url-1", "password-1"},
        Case{&deactivate, "user-1", "password-2"}, Case{&fetch, "label-1", "ticket-2"}}) {
    SCOPED_TRACE(c.secret);
    const std::string text = portal::MaskedText(*c.message);
    EXPECT_NE(text.find(c.kept), std::string::npos) << text;
    EXPECT_NE(text.find("******"), std::string::npos) << text;
    EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
  }
  // The message itself is left as it was.
  EXPECT_EQ(offer.relay_ticket(), "ticket-1");
}

std::string AmtOrder(const std::string& body) {
  zelvo::rc::transport::Message envelope;
  envelope.set_zelvo_message_type(portal::kResponseMessage);
  envelope.set_body(body);
  return envelope.SerializeAsString();
}

// An order that cannot be handed to anybody frees the AMT slot at once, so
// later orders are not refused for ever.
TEST(PortalChannelAmtSlot, OrdersNobodyCanTakeDoNotBlockTheNextOne) {
  dev::AmtGetAmtStatusRequest status;
  status.set_zelvo_message_type(portal::request_type::kRequestAmtGetAmtStatus);
  status.set_id("dev-1");
  // A type name that reads, and a profile that is not UTF-8: the order as a
  // whole does not parse.
  const std::string broken =
      std::string("\x0a\x2c") + portal::request_type::kRequestAmtActivate + "\x1a\x01\xff";
  struct Case {
    const char* name;
    std::string first;
    bool observer_at_first;
  };
  for (const Case& c : {Case{"order that does not parse", AmtOrder(broken), true},
                        Case{"no observer", AmtOrder(status.SerializeAsString()), false}}) {
    SCOPED_TRACE(c.name);
    WebSocketConnectionImpl channel;
    auto recorder = boost::make_shared<Recorder>();
    if (c.observer_at_first) channel.RegisterObserver(recorder);
    channel.RunOnIoThread([&] { channel.ProcessMessages(c.first); });
    EXPECT_FALSE(channel.AmtBusy());
    channel.RegisterObserver(recorder);
    channel.RunOnIoThread([&] { channel.ProcessMessages(AmtOrder(status.SerializeAsString())); });
    EXPECT_EQ(recorder->CountLocked("amt-status"), 1u);
    EXPECT_TRUE(channel.AmtBusy());
  }
}

TEST(PortalChannelAmtSlot, ReplyOperationsQueueTheirReplyAndFreeTheSlot) {
  WebSocketConnectionImpl channel;
  auto recorder = boost::make_shared<Recorder>();
  channel.RegisterObserver(recorder);
  dev::AmtDeactivateRequest order;
  order.set_zelvo_message_type(portal::request_type::kRequestAmtDeactivate);
  order.set_password("pw");
  const std::vector<std::function<void()>> replies = {
      [&] { channel.SendAmtActivateSuccessResponse("g", "u", "CLIENT_MODE", "direct", "mps"); },
      [&] { channel.SendAmtActivateErrorResponse("c", "m", "u"); },
      [&] { channel.SendAmtDeactivateSuccessResponse("u"); },
      [&] { channel.SendAmtDeactivateErrorResponse("c", "m", "u"); },
      [&] { channel.SendAmtGetAmtStatusSuccessResponse("i", "cc", "g", "ADMIN_MODE", "x", "m"); },
      [&] { channel.SendAmtGetAmtStatusErrorResponse("c", "m", "i", "cc"); },
  };
  size_t orders = 0;
  for (const auto& reply : replies) {
    channel.RunOnIoThread([&] { channel.ProcessMessages(AmtOrder(order.SerializeAsString())); });
    ASSERT_EQ(recorder->CountLocked("amt-deactivate"), ++orders);
    EXPECT_EQ(recorder->amt.at(1), "pw");
    EXPECT_TRUE(channel.AmtBusy());
    reply();
    EXPECT_FALSE(channel.AmtBusy());
  }
  EXPECT_EQ(channel.SendQueueSize(), replies.size());
}

TEST(PortalChannelConfirmAccess, CancelRemovesEveryRequestOfTheSession) {
  WebSocketConnectionImpl channel;
  channel.RequestConfirmAccessViaEmail("s-1", "t");
  channel.RequestConfirmAccessViaEmail("s-1", "t");
  channel.RequestConfirmAccessViaEmail("s-2", "t");
  EXPECT_EQ(channel.PendingConfirmAccessCount(), 3u);
  channel.CancelConfirmAccessViaEmail("s-1", 1);
  EXPECT_EQ(channel.PendingConfirmAccessCount(), 1u);
  EXPECT_EQ(channel.SendQueueSize(), 4u);
}

}  // namespace

namespace {

TEST(PortalChannelConnect, AUrlThatDoesNotParseFailsWithoutObserverCall) {
  for (const char* url : {"", "not a url", "wss://", "http//x"}) {
    SCOPED_TRACE(url);
    WebSocketConnectionImpl channel;
    auto recorder = boost::make_shared<Recorder>();
    channel.RegisterObserver(recorder);
    portal::ConnectionConfig config;
    config.url = url;
    channel.Connect(config);
    EXPECT_EQ(channel.GetState(), WebSocketConnectionImpl::kFailed);
    // Whatever the I/O thread had queued has run by now.
    channel.RunOnIoThread([] {});
    std::lock_guard<std::mutex> lock(recorder->mutex);
    EXPECT_TRUE(recorder->events.empty());
  }
}

}  // namespace
