// Exact bytes of messages the host builds, and how received bytes parse.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "case_tables.hpp"
#include "wire_bytes.hpp"
#include "zelvo_rc_base.pb.h"
#include "zelvo_rc_portal_cm_guest.pb.h"
#include "zelvo_rc_tracing.pb.h"
#include "zelvo_rc_transport.pb.h"

namespace {

namespace base = zelvo::rc::base;
namespace tracing = zelvo::rc::tracing;
namespace transport = zelvo::rc::transport;
namespace guest = zelvo::rc::portal::cm::guest;
using google::protobuf::Message;
using portal_test::Bytes;
using portal_test::Check;
using portal_test::Deterministic;
using portal_test::kBadUtf8;
using portal_test::kUuid;
using portal_test::ParseCase;
using portal_test::WireCase;

TEST(PortalWireTest, BuiltMessagesHaveTheirExactBytes) {
  const std::string request_type = "zelvo.rc.portal.cm.guest.GuestFetchConnectRequest";
  const std::vector<WireCase> cases = {
      {"guest request with a one-character host uuid",
       [&] {
         guest::GuestFetchConnectRequest r;
         r.set_zelvo_message_type(request_type);
         r.mutable_meta()->set_id(kUuid);
         r.set_host_uuid("h");
         r.set_relay_name("");
         r.set_relay_ticket("");
         r.set_label("");
         return r.SerializeAsString();
       },
       "\x0a\x31" + request_type + "\x12\x26\x0a\x24" + kUuid + "\x1a\x01h"},
      {"envelope with a 10-byte body",
       [] {
         transport::Message m;
         m.set_zelvo_message_type("zelvo.rc.transport.Message");
         m.mutable_meta()->set_id(kUuid);
         m.set_body(Bytes("\x00\x01\xff\xfe body!"));
         return m.SerializeAsString();
       },
       "\x0a\x1a" "zelvo.rc.transport.Message" "\x12\x26\x0a\x24" + kUuid + "\x1a\x0a" +
           Bytes("\x00\x01\xff\xfe body!")},
      {"trace timestamp -1 takes ten bytes",
       [] {
         tracing::TraceMessage t;
         t.set_timestamp(-1);
         return t.SerializeAsString();
       },
       "\x20\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
      {"trace timestamp 300",
       [] {
         tracing::TraceMessage t;
         t.set_timestamp(300);
         return t.SerializeAsString();
       },
       "\x20\xac\x02"},
      {"error code is text",
       [] {
         base::QRCError e;
         e.set_code("1234");
         return e.SerializeAsString();
       },
       "\x1a\x04" "1234"},
      {"error record at its defaults inside a response",
       [] {
         base::QRCErrorResponse r;
         r.mutable_error()->set_retriable(base::ENABLED);
         return r.SerializeAsString();
       },
       Bytes("\x1a\x00")},
      {"map entry with empty key and value",
       [] {
         guest::GuestFetchConnectResponse r;
         (*r.mutable_host_info())[""] = "";
         return r.SerializeAsString();
       },
       Bytes("\x2a\x04\x0a\x00\x12\x00")},
      {"three trace elements, the middle one empty",
       [] {
         transport::Meta m;
         m.add_trace()->set_id("a");
         m.add_trace();
         m.add_trace()->set_id("b");
         return m.SerializeAsString();
       },
       Bytes("\x22\x03\x12\x01" "a" "\x22\x00" "\x22\x03\x12\x01" "b")},
      {"disconnect at its defaults writes only the type name",
       [] {
         transport::Disconnect d;
         d.set_zelvo_message_type("zelvo.rc.transport.Disconnect");
         d.set_retriable(transport::ENABLED);
         return d.SerializeAsString();
       },
       "\x0a\x1d" "zelvo.rc.transport.Disconnect"},
      {"disconnect numbers are unsigned",
       [] {
         transport::Disconnect d;
         d.set_reason(4294967295u);
         d.set_retry_after(1);
         return d.SerializeAsString();
       },
       "\x18\xff\xff\xff\xff\x0f\x20\x01"},
      {"map in ascending key order",
       [] {
         guest::GuestFetchConnectHost h;
         (*h.mutable_host_info())["b"] = "2";
         (*h.mutable_host_info())["a"] = "1";
         return Deterministic(h);
       },
       "\x12\x06\x0a\x01" "a" "\x12\x01" "1" "\x12\x06\x0a\x01" "b" "\x12\x01" "2"},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.build(), c.expected);
  }
  EXPECT_EQ(cases[0].expected.size(), 94u);
}

TEST(PortalWireTest, ReceivedBytesParseAsTheWireFormatSays) {
  const std::vector<ParseCase> cases = {
      {"invalid UTF-8 in a type name", transport::Message::default_instance(),
       "\x0a\x02" + kBadUtf8, false, nullptr},
      {"invalid UTF-8 in the probe", base::QRCMessageType::default_instance(),
       "\x0a\x02" + kBadUtf8, false, nullptr},
      {"the same bytes in the body", transport::Message::default_instance(),
       "\x1a\x02" + kBadUtf8 + "\x22\x02" + kBadUtf8, true,
       Check<transport::Message>([](const transport::Message& m) {
         EXPECT_EQ(m.body(), kBadUtf8);
         EXPECT_EQ(m.expected_response(), kBadUtf8);
       })},
      {"invalid UTF-8 in the envelope's meta id", transport::Message::default_instance(),
       "\x12\x04\x0a\x02" + kBadUtf8, false, nullptr},
      {"invalid parentId in a trace of an Ack", transport::Ack::default_instance(),
       "\x12\x06\x22\x04\x1a\x02" + kBadUtf8, false, nullptr},
      {"invalid parentId in a trace of a guest request",
       guest::GuestFetchConnectRequest::default_instance(),
       "\x12\x06\x22\x04\x1a\x02" + kBadUtf8, false, nullptr},
      {"invalid retry_meta of an error", base::QRCErrorResponse::default_instance(),
       "\x1a\x04\x3a\x02" + kBadUtf8, false, nullptr},
      {"invalid label of a guest response", guest::GuestFetchConnectResponse::default_instance(),
       "\x1a\x02" + kBadUtf8, false, nullptr},
      {"invalid map key", guest::GuestFetchConnectResponse::default_instance(),
       "\x2a\x06\x0a\x02" + kBadUtf8 + Bytes("\x12\x00"), false, nullptr},
      {"invalid map value", guest::GuestFetchConnectResponse::default_instance(),
       Bytes("\x2a\x06\x0a\x00\x12\x02") + kBadUtf8, false, nullptr},
      {"invalid map key of a host element", guest::GuestFetchConnectMultipleHostsResponse::default_instance(),
       "\x22\x08\x12\x06\x0a\x02" + kBadUtf8 + Bytes("\x12\x00"), false, nullptr},
      {"truncated string", base::QRCMessageType::default_instance(), "\x0a\x05" "ab", false,
       nullptr},
      {"known field with the wrong wire type is skipped", base::QRCMessageType::default_instance(),
       "\x08\x05", true, Check<base::QRCMessageType>([](const base::QRCMessageType& m) {
         EXPECT_EQ(m.zelvo_message_type(), "");
       })},
      {"disconnect reason sent as text is skipped", transport::Disconnect::default_instance(),
       "\x1a\x01x\x20\x1e", true, Check<transport::Disconnect>([](const transport::Disconnect& d) {
         EXPECT_EQ(d.reason(), 0u);
         EXPECT_EQ(d.retry_after(), 30u);
       })},
      {"a singular string given twice keeps the last", base::QRCMessageType::default_instance(),
       "\x0a\x01" "a" "\x0a\x01" "b", true,
       Check<base::QRCMessageType>([](const base::QRCMessageType& m) {
         EXPECT_EQ(m.zelvo_message_type(), "b");
       })},
      {"a meta given twice merges", transport::Message::default_instance(),
       "\x12\x05\x0a\x01" "a" "\x18\x05" "\x12\x03\x12\x01" "b", true,
       Check<transport::Message>([](const transport::Message& m) {
         EXPECT_EQ(m.meta().id(), "a");
         EXPECT_EQ(m.meta().reply_id(), "b");
         EXPECT_EQ(m.meta().timestamp(), 5);
       })},
      {"retriable 7 is stored and not retriable", base::QRCErrorResponse::default_instance(),
       "\x1a\x02\x30\x07", true, Check<base::QRCErrorResponse>([](const base::QRCErrorResponse& r) {
         EXPECT_EQ(static_cast<int>(r.error().retriable()), 7);
         EXPECT_NE(r.error().retriable(), base::ENABLED);
         EXPECT_EQ(r.error().SerializeAsString(), "\x30\x07");
       })},
      {"an empty input is the default instance", base::QRCErrorResponse::default_instance(), "",
       true, Check<base::QRCErrorResponse>([](const base::QRCErrorResponse& r) {
         EXPECT_FALSE(r.has_meta());
         EXPECT_FALSE(r.has_error());
         EXPECT_EQ(r.meta().reply_id(), "");
         EXPECT_EQ(r.error().retriable(), base::ENABLED);
         EXPECT_EQ(r.error().retry_after(), 0);
         EXPECT_EQ(r.ByteSizeLong(), 0u);
       })},
      {"a map key given twice keeps the later value",
       guest::GuestFetchConnectResponse::default_instance(),
       "\x2a\x06\x0a\x01k\x12\x01" "a" "\x2a\x06\x0a\x01k\x12\x01" "b", true,
       Check<guest::GuestFetchConnectResponse>([](const guest::GuestFetchConnectResponse& r) {
         ASSERT_EQ(r.host_info().size(), 1u);
         EXPECT_EQ(r.host_info().at("k"), "b");
       })},
      {"map entries with value first, without key, without value",
       guest::GuestFetchConnectResponse::default_instance(),
       "\x2a\x06\x12\x01v\x0a\x01k" "\x2a\x03\x12\x01w" "\x2a\x03\x0a\x01n", true,
       Check<guest::GuestFetchConnectResponse>([](const guest::GuestFetchConnectResponse& r) {
         ASSERT_EQ(r.host_info().size(), 3u);
         EXPECT_EQ(r.host_info().at("k"), "v");
         EXPECT_EQ(r.host_info().at(""), "w");
         EXPECT_EQ(r.host_info().at("n"), "");
       })},
      {"an Ack probed for its type", base::QRCMessageType::default_instance(),
       "\x0a\x16" "zelvo.rc.transport.Ack" "\x12\x03\x12\x01r", true,
       Check<base::QRCMessageType>([](const base::QRCMessageType& m) {
         EXPECT_EQ(m.zelvo_message_type(), "zelvo.rc.transport.Ack");
         EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 1);
       })},
      {"trace elements with unknown fields and a default one",
       guest::Meta::default_instance(), Bytes("\x22\x05\x12\x01t\x48\x01" "\x22\x00"), true,
       Check<guest::Meta>([](const guest::Meta& m) {
         ASSERT_EQ(m.trace_size(), 2);
         EXPECT_EQ(m.trace(0).id(), "t");
         EXPECT_EQ(m.trace(1).ByteSizeLong(), 0u);
       })},
  };
  portal_test::RunParseCases(cases);
}

}  // namespace
