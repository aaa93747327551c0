// Exact bytes and parse behaviour of the device-management messages: the
// frames the host builds and reads, the three map fields and the connection
// offer.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <string>
#include <vector>

#include "case_tables.hpp"
#include "wire_bytes.hpp"
#include "zelvo_rc_portal_cm_device.pb.h"

namespace {

namespace device = zelvo::rc::portal::cm::device;
using google::protobuf::util::MessageDifferencer;
using portal_test::Bytes;
using portal_test::Check;
using portal_test::Deterministic;
using portal_test::kBadUtf8;
using portal_test::kUuid;
using portal_test::ParseCase;
using portal_test::WireCase;

// Length-prefixed field: tag byte, one-byte length, content.
std::string Field(char tag, const std::string& content) {
  return std::string(1, tag) + static_cast<char>(content.size()) + content;
}

TEST(PortalDeviceWireTest, BuiltMessagesHaveTheirExactBytes) {
  const std::string list_type = "zelvo.rc.portal.cm.device.ListRemoteControlDevicesRequest";
  const std::string remove_type = "zelvo.rc.portal.cm.device.RemoveDeviceFavoriteResponse";
  const std::vector<WireCase> cases = {
      {"withdrawal of a confirmation, session lost",
       [] {
         device::CancelConfirmAccessViaEmailRequest r;
         r.set_session_id("s");
         r.set_reason(device::SESSION_LOST);
         return r.SerializeAsString();
       },
       "\x1a\x01s\x20\x04"},
      {"withdrawal without a reason carries no field 4",
       [] {
         device::CancelConfirmAccessViaEmailRequest r;
         r.set_session_id("s");
         r.set_reason(device::UNKNOWN_REASON);
         return r.SerializeAsString();
       },
       "\x1a\x01s"},
      {"device field 19 takes a two-byte tag",
       [] {
         device::Device d;
         d.set_amt_mps_hostname("m");
         return d.SerializeAsString();
       },
       "\x9a\x01\x01m"},
      {"categories {1} packed",
       [] {
         device::ListFilters f;
         f.add_categories(device::INSTALLED_AGENT);
         return f.SerializeAsString();
       },
       Bytes("\x62\x01\x01")},
      {"categories {0} packed",
       [] {
         device::ListFilters f;
         f.add_categories(device::HOST);
         return f.SerializeAsString();
       },
       Bytes("\x62\x01\x00")},
      {"actions entry with empty key and false",
       [] {
         device::Device d;
         (*d.mutable_actions())[""] = false;
         return d.SerializeAsString();
       },
       Bytes("\x62\x04\x0a\x00\x10\x00")},
      {"activation success, admin mode, local",
       [] {
         device::AmtActivateSuccess s;
         s.set_amt_status(device::ADMIN_MODE);
         s.set_amt_activation_type(device::AAT_LOCAL);
         return s.SerializeAsString();
       },
       "\x28\x04\x38\x01"},
      {"activation success with both enumerations at 0",
       [] {
         device::AmtActivateSuccess s;
         s.set_amt_status(device::UNKOWN);
         s.set_amt_activation_type(device::AAT_UNKOWN);
         return s.SerializeAsString();
       },
       ""},
      {"deactivation success holding only the user",
       [] {
         device::AmtDeactivateSuccess s;
         s.set_user_id("u");
         return s.SerializeAsString();
       },
       "\x1a\x01u"},
      {"device data holding only the user",
       [] {
         device::UpdateDeviceDataNotification n;
         n.set_user("u");
         return n.SerializeAsString();
       },
       "\x1a\x01u"},
      {"status answer flags and fields",
       [] {
         device::AmtGetAmtStatusResponse r;
         r.set_amt_status(device::ADMIN_MODE);
         r.set_has_activate_log(true);
         r.set_has_deactivate_log(true);
         r.set_mps_hostname("m");
         return r.SerializeAsString();
       },
       "\x30\x04\x50\x01\x58\x01\x72\x01m"},
      {"notification source outside the enumeration",
       [] {
         device::AmtNotification n;
         n.set_source(static_cast<device::AmtNotificationSource>(9));
         return n.SerializeAsString();
       },
       "\x18\x09"},
      {"favourite removed",
       [&] {
         device::RemoveDeviceFavoriteResponse r;
         r.set_zelvo_message_type(remove_type);
         r.set_result(true);
         return r.SerializeAsString();
       },
       Field('\x0a', remove_type) + "\x18\x01"},
      {"favourite not removed writes the head alone",
       [&] {
         device::RemoveDeviceFavoriteResponse r;
         r.set_zelvo_message_type(remove_type);
         return r.SerializeAsString();
       },
       Field('\x0a', remove_type)},
      {"list request from an empty filter record keeps an empty filters",
       [&] {
         device::ListRemoteControlDevicesRequest r;
         r.set_zelvo_message_type(list_type);
         r.mutable_meta()->set_id(kUuid);
         r.mutable_filters();
         r.set_cursor("");
         r.set_limit(0);
         return r.SerializeAsString();
       },
       Field('\x0a', list_type) + Field('\x12', Field('\x0a', kUuid)) + Bytes("\x1a\x00")},
      {"accessible count -1 takes ten bytes",
       [] {
         device::ListRemoteControlAccesibleDevicesChangeNotification n;
         n.set_accesible_devices_count(-1);
         return n.SerializeAsString();
       },
       "\x20\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
      {"empty anonymous devices are still written",
       [] {
         device::ListAnonRemoteControlDevicesResponse r;
         r.add_devices()->set_id("a");
         r.add_devices();
         return r.SerializeAsString();
       },
       Bytes("\x1a\x03\x0a\x01" "a" "\x1a\x00")},
      {"favourite inside the add answer is field 3 even when empty",
       [] {
         device::AddDeviceFavoriteResponse r;
         r.mutable_device_favorite();
         return r.SerializeAsString();
       },
       Bytes("\x1a\x00")},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.build(), c.expected);
  }
}

TEST(PortalDeviceWireTest, ReceivedFramesParseAsTheWireFormatSays) {
  portal_test::RunParseCases({
      {"categories as single values, in arrival order", device::ListFilters::default_instance(),
       Bytes("\x60\x01\x60\x00"), true, Check<device::ListFilters>([](const device::ListFilters& f) {
         ASSERT_EQ(f.categories_size(), 2);
         EXPECT_EQ(f.categories(0), device::INSTALLED_AGENT);
         EXPECT_EQ(f.categories(1), device::HOST);
         EXPECT_EQ(f.SerializeAsString(), Bytes("\x62\x02\x01\x00"));
       })},
      {"notification source 9 is kept", device::AmtNotification::default_instance(), "\x18\x09",
       true, Check<device::AmtNotification>([](const device::AmtNotification& n) {
         EXPECT_EQ(static_cast<int>(n.source()), 9);
         EXPECT_FALSE(device::AmtNotificationSource_IsValid(n.source()));
       })},
      {"confirmation verdict 7 is kept and is not ALLOW",
       device::ConfirmAccessViaEmailResponse::default_instance(), "\x1a\x01s\x20\x07", true,
       Check<device::ConfirmAccessViaEmailResponse>(
           [](const device::ConfirmAccessViaEmailResponse& r) {
             EXPECT_EQ(static_cast<int>(r.result()), 7);
             EXPECT_NE(r.result(), device::ALLOW);
           })},
      {"invalid user_name loses the verdict",
       device::ConfirmAccessViaEmailResponse::default_instance(),
       "\x1a\x01s\x20\x01" + Field('\x2a', kBadUtf8), false, nullptr},
      {"invalid activation password", device::AmtActivateRequest::default_instance(),
       Field('\x3a', kBadUtf8), false, nullptr},
      {"invalid deactivation password", device::AmtDeactivateRequest::default_instance(),
       Field('\x22', kBadUtf8), false, nullptr},
      {"invalid status query id", device::AmtGetAmtStatusRequest::default_instance(),
       Field('\x1a', kBadUtf8), false, nullptr},
      {"status query with an undeclared field 9",
       device::AmtGetAmtStatusRequest::default_instance(), "\x1a\x01i\x4a\x01x", true,
       Check<device::AmtGetAmtStatusRequest>([](const device::AmtGetAmtStatusRequest& r) {
         EXPECT_EQ(r.id(), "i");
       })},
      {"invalid host log text", device::AmtGetHostAmtLogResponse::default_instance(),
       Field('\x32', kBadUtf8), false, nullptr},
      {"invalid element of devicesIds",
       device::ListRemoteControlDevicesChangeNotification::default_instance(),
       "\x22\x01" "a" + Field('\x22', kBadUtf8), false, nullptr},
      {"invalid text inside a device of a list reply",
       device::ListRemoteControlDevicesResponse::default_instance(),
       Field('\x1a', Field('\x3a', kBadUtf8)), false, nullptr},
      {"invalid anonymous list time stamp",
       device::ListAnonRemoteControlDevicesRequest::default_instance(), Field('\x1a', kBadUtf8),
       false, nullptr},
      {"a group's field 2 is not part of the group", device::DeviceGroup::default_instance(),
       "\x0a\x01g\x12\x01x\x1a\x01n", true, Check<device::DeviceGroup>([](const device::DeviceGroup& g) {
         EXPECT_EQ(g.id(), "g");
         EXPECT_EQ(g.name(), "n");
       })},
      {"reply without pagination reads empty cursors",
       device::ListRemoteControlDevicesResponse::default_instance(), Field('\x1a', "\x0a\x01" "d"),
       true,
       Check<device::ListRemoteControlDevicesResponse>(
           [](const device::ListRemoteControlDevicesResponse& r) {
             ASSERT_EQ(r.devices_size(), 1);
             EXPECT_EQ(r.devices(0).id(), "d");
             EXPECT_FALSE(r.has_pagination());
             EXPECT_EQ(r.pagination().previous(), "");
             EXPECT_EQ(r.pagination().next(), "");
           })},
      {"a truncated device fails the reply",
       device::ListRemoteControlDevicesResponse::default_instance(), "\x1a\x05\x0a\x01" "d", false,
       nullptr},
  });
}

// The rules of the three map fields, on received bytes.
TEST(PortalDeviceWireTest, MapFieldsFollowTheMapRules) {
  const std::string perm_entry_p = Field('\x1a', "\x0a\x01k" + Field('\x12', "\x0a\x01p"));
  portal_test::RunParseCases({
      {"a repeated key keeps the later value", device::Device::default_instance(),
       Field('\x62', Bytes("\x0a\x01k\x10\x01")) + Field('\x62', Bytes("\x0a\x01k\x10\x00")), true,
       Check<device::Device>([](const device::Device& d) {
         ASSERT_EQ(d.actions().size(), 1u);
         EXPECT_FALSE(d.actions().at("k"));
       })},
      {"a value-only entry maps the empty key", device::Device::default_instance(),
       Field('\x62', "\x10\x01"), true, Check<device::Device>([](const device::Device& d) {
         ASSERT_EQ(d.actions().size(), 1u);
         EXPECT_TRUE(d.actions().at(""));
       })},
      {"a field 3 inside an entry is ignored", device::Device::default_instance(),
       Field('\x62', "\x0a\x01k\x18\x05\x10\x01"), true,
       Check<device::Device>([](const device::Device& d) {
         ASSERT_EQ(d.actions().size(), 1u);
         EXPECT_TRUE(d.actions().at("k"));
         EXPECT_EQ(d.SerializeAsString(), Field('\x62', "\x0a\x01k\x10\x01"));
       })},
      {"two values in one entry merge",
       device::VerifyPermissionsResponse::default_instance(),
       Field('\x1a', "\x0a\x01k" + Field('\x12', "\x0a\x01p") + Field('\x12', "\x12\x01" "e")),
       true, Check<device::VerifyPermissionsResponse>([](const device::VerifyPermissionsResponse& r) {
         ASSERT_EQ(r.permissions().size(), 1u);
         EXPECT_EQ(r.permissions().at("k").permission(), "p");
         EXPECT_EQ(r.permissions().at("k").error_code(), "e");
       })},
      {"a later entry replaces the value whole",
       device::VerifyPermissionsResponse::default_instance(),
       perm_entry_p + Field('\x1a', "\x0a\x01k" + Field('\x12', "\x12\x01" "f")), true,
       Check<device::VerifyPermissionsResponse>([](const device::VerifyPermissionsResponse& r) {
         ASSERT_EQ(r.permissions().size(), 1u);
         EXPECT_EQ(r.permissions().at("k").permission(), "");
         EXPECT_EQ(r.permissions().at("k").error_code(), "f");
       })},
      {"invalid data key", device::AmtNotification::default_instance(),
       Field('\x4a', Field('\x0a', kBadUtf8) + Field('\x12', "v")), false, nullptr},
      {"invalid data value", device::AmtNotification::default_instance(),
       Field('\x4a', Field('\x0a', "k") + Field('\x12', kBadUtf8)), false, nullptr},
      {"invalid actions key", device::Device::default_instance(),
       Field('\x62', Field('\x0a', kBadUtf8) + "\x10\x01"), false, nullptr},
      {"invalid permissions key", device::VerifyPermissionsResponse::default_instance(),
       Field('\x1a', Field('\x0a', kBadUtf8)), false, nullptr},
      {"invalid text inside a permission", device::VerifyPermissionsResponse::default_instance(),
       Field('\x1a', "\x0a\x01k" + Field('\x12', Field('\x0a', kBadUtf8))), false, nullptr},
      {"a truncated entry", device::AmtNotification::default_instance(),
       "\x4a\x06\x0a\x01k\x12\x05v", false, nullptr},
  });

  // Deterministic output sorts keys byte by byte, a prefix first; one entry
  // comes out the same either way.
  device::AmtNotification n;
  (*n.mutable_data())["b"] = "2";
  (*n.mutable_data())["a"] = "1";
  (*n.mutable_data())["ab"] = "3";
  EXPECT_EQ(Deterministic(n), Field('\x4a', Field('\x0a', "a") + Field('\x12', "1")) +
                                  Field('\x4a', Field('\x0a', "ab") + Field('\x12', "3")) +
                                  Field('\x4a', Field('\x0a', "b") + Field('\x12', "2")));
  device::AmtNotification one;
  (*one.mutable_data())["k"] = "";
  EXPECT_EQ(one.SerializeAsString(), Deterministic(one));
  EXPECT_EQ(Deterministic(one), Field('\x4a', Field('\x0a', "k") + Bytes("\x12\x00")));
}

device::DeviceFetchConnect SampleOffer() {
  device::DeviceFetchConnect offer;
  offer.set_zelvo_message_type("zelvo.rc.portal.cm.device.DeviceFetchConnect");
  offer.mutable_meta()->set_id(kUuid);
  offer.set_host_uuid("host");
  offer.set_relay_name("relay.example:443");
  offer.set_relay_ticket("ticket");
  offer.set_label("B\xc3\xbcro");
  offer.set_user("user");
  offer.set_hash("h4sh");
  return offer;
}

TEST(PortalDeviceWireTest, ConnectionOfferParsesFromAnyFieldOrder) {
  const device::DeviceFetchConnect offer = SampleOffer();
  // Field 8 down to field 1.
  const std::string reversed = Field('\x42', "h4sh") + Field('\x3a', "user") +
                               Field('\x32', "B\xc3\xbcro") + Field('\x2a', "ticket") +
                               Field('\x22', "relay.example:443") + Field('\x1a', "host") +
                               Field('\x12', Field('\x0a', kUuid)) +
                               Field('\x0a', offer.zelvo_message_type());
  device::DeviceFetchConnect parsed;
  ASSERT_TRUE(parsed.ParseFromString(reversed));
  EXPECT_TRUE(MessageDifferencer::Equals(parsed, offer)) << parsed.ShortDebugString();
  EXPECT_EQ(parsed.SerializeAsString(), offer.SerializeAsString());

  // A later string replaces an earlier one; a second meta merges into the first.
  ASSERT_TRUE(parsed.ParseFromString(offer.SerializeAsString() + Field('\x2a', "second") +
                                     Field('\x12', Field('\x12', "r"))));
  EXPECT_EQ(parsed.relay_ticket(), "second");
  EXPECT_EQ(parsed.meta().id(), kUuid);
  EXPECT_EQ(parsed.meta().reply_id(), "r");

  // Without field 2 the offer still parses, with an empty meta.
  ASSERT_TRUE(parsed.ParseFromString(Field('\x22', "relay:1")));
  EXPECT_FALSE(parsed.has_meta());
  EXPECT_EQ(parsed.relay_name(), "relay:1");
}

TEST(PortalDeviceWireTest, ConnectionOfferWithAnEmptyHashHasNoField8) {
  device::DeviceFetchConnect offer = SampleOffer();
  offer.set_hash("");
  const std::string bytes = offer.SerializeAsString();
  const std::string ticket_to_end = Field('\x2a', "ticket") + Field('\x32', "B\xc3\xbcro") +
                                    Field('\x3a', "user");
  ASSERT_GE(bytes.size(), ticket_to_end.size());
  EXPECT_EQ(bytes.substr(bytes.size() - ticket_to_end.size()), ticket_to_end);
  device::DeviceFetchConnect parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_EQ(parsed.hash(), "");
  EXPECT_EQ(parsed.relay_ticket(), "ticket");
}

// Any text field that is not UTF-8 fails the whole offer, also the ones the
// host only passes on.
TEST(PortalDeviceWireTest, ConnectionOfferWithInvalidTextFailsWhole) {
  const std::string good = SampleOffer().SerializeAsString();
  for (char tag : {'\x0a', '\x1a', '\x22', '\x2a', '\x32', '\x3a', '\x42'}) {
    SCOPED_TRACE(static_cast<int>(tag));
    device::DeviceFetchConnect parsed;
    EXPECT_FALSE(parsed.ParseFromString(good + Field(tag, kBadUtf8)));
    EXPECT_FALSE(parsed.ParseFromString(Field(tag, kBadUtf8) + good));
  }
  device::DeviceFetchConnect parsed;
  EXPECT_FALSE(parsed.ParseFromString(good + Field('\x12', Field('\x0a', kBadUtf8))));
}

}  // namespace
