// The device-management package as the generated pool knows it: its types,
// enumerations, map entries, frame heads and the list of credential fields.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "portal/messages/device_secret_fields.hpp"
#include "zelvo_rc_portal_cm_device.pb.h"

namespace {

namespace device = zelvo::rc::portal::cm::device;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MessageFactory;

const FileDescriptor* DeviceFile() {
  return device::Meta::descriptor()->file();
}

TEST(PortalDeviceSchemaTest, EnumerationsHaveTheirWireNamesAndNumbers) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> enums = {
      {"Category", {"HOST", "INSTALLED_AGENT"}},
      {"AmtStatus", {"UNKOWN", "NOT_AVAILABLE", "NOT_ACTIVATED", "CLIENT_MODE", "ADMIN_MODE"}},
      {"AmtActivationType", {"AAT_UNKOWN", "AAT_LOCAL", "AAT_PORTAL"}},
      {"ListFiltersStatus", {"UNSET", "ONLINE", "OFFLINE"}},
      {"ListFiltersAmtStatus",
       {"LIST_UNSET", "LIST_NOT_AVAILABLE", "LIST_NOT_ACTIVATED", "LIST_CLIENT_MODE",
        "LIST_ADMIN_MODE", "LIST_ACTIVATED"}},
      {"ConfirmAccessViaEmailResult", {"UNKNOWN_RESULT", "ALLOW", "DENY"}},
      {"CancelConfirmAccessViaEmailReason",
       {"UNKNOWN_REASON", "CANCELED_BY_USER", "ALLOWED_ON_HOST", "DENIED_ON_HOST", "SESSION_LOST"}},
      {"AmtNotificationSource",
       {"ANS_UNKOWN", "ANS_ACTIVATE_SUCCESS", "ANS_ACTIVATE_ERROR", "ANS_DEACTIVATE_SUCCESS",
        "ANS_DEACTIVATE_ERROR", "ANS_GET_AMT_STATUS_RESPONSE", "ANS_RESULT"}},
      {"AmtHostLogType", {"AHLT_UNKOWN", "AHLT_ACTIVATE", "AHLT_DEACTIVATE"}},
  };
  const FileDescriptor* file = DeviceFile();
  ASSERT_EQ(file->enum_type_count(), static_cast<int>(enums.size()));
  for (int e = 0; e < file->enum_type_count(); ++e) {
    const auto* type = file->enum_type(e);
    SCOPED_TRACE(type->full_name());
    EXPECT_EQ(type->name(), enums[e].first);
    const auto& values = enums[e].second;
    ASSERT_EQ(type->value_count(), static_cast<int>(values.size()));
    for (int v = 0; v < type->value_count(); ++v) {
      EXPECT_EQ(type->value(v)->name(), values[v]);
      EXPECT_EQ(type->value(v)->number(), v);
    }
  }
  // The validity tests accept exactly the declared values.
  for (int value : {-1, 0, 4, 5, 7}) {
    EXPECT_EQ(device::AmtStatus_IsValid(value), value >= 0 && value <= 4) << value;
    EXPECT_EQ(device::ListFiltersAmtStatus_IsValid(value), value >= 0 && value <= 5) << value;
  }
}

// 44 messages and 3 map entries, all in the generated factory; the entries
// sit in the three map fields with string keys.
TEST(PortalDeviceSchemaTest, EveryTypeIsRegisteredAndTheMapsHaveTheirEntries) {
  const FileDescriptor* file = DeviceFile();
  std::vector<const Descriptor*> types;
  for (int i = 0; i < file->message_type_count(); ++i) {
    types.push_back(file->message_type(i));
    for (int n = 0; n < file->message_type(i)->nested_type_count(); ++n) {
      types.push_back(file->message_type(i)->nested_type(n));
    }
  }
  EXPECT_EQ(types.size(), 47u);
  std::set<std::string> entries;
  for (const Descriptor* type : types) {
    EXPECT_NE(MessageFactory::generated_factory()->GetPrototype(type), nullptr)
        << type->full_name();
    if (type->options().map_entry()) entries.insert(type->full_name());
  }
  EXPECT_EQ(entries, (std::set<std::string>{
                         "zelvo.rc.portal.cm.device.VerifyPermissionsResponse.PermissionsEntry",
                         "zelvo.rc.portal.cm.device.Device.ActionsEntry",
                         "zelvo.rc.portal.cm.device.AmtNotification.DataEntry"}));

  const std::vector<std::pair<const FieldDescriptor*, FieldDescriptor::Type>> maps = {
      {device::VerifyPermissionsResponse::descriptor()->FindFieldByName("permissions"),
       FieldDescriptor::TYPE_MESSAGE},
      {device::Device::descriptor()->FindFieldByName("actions"), FieldDescriptor::TYPE_BOOL},
      {device::AmtNotification::descriptor()->FindFieldByName("data"), FieldDescriptor::TYPE_STRING},
  };
  for (const auto& [field, value_type] : maps) {
    ASSERT_NE(field, nullptr);
    SCOPED_TRACE(field->full_name());
    ASSERT_TRUE(field->is_map());
    EXPECT_EQ(field->message_type()->map_key()->type(), FieldDescriptor::TYPE_STRING);
    EXPECT_EQ(field->message_type()->map_value()->type(), value_type);
  }
  EXPECT_EQ(maps[0].first->message_type()->map_value()->message_type(),
            device::Permission::descriptor());
}

// Every frame begins with its type name and a Meta of this package; the
// element records carry neither.
TEST(PortalDeviceSchemaTest, FramesCarryTheHeadFieldsAndRecordsDoNot) {
  const std::set<std::string> records = {
      "Meta",        "Permission", "Access",      "Whitelisting",   "Configuration", "DeviceGroup",
      "Device",      "AnonDevice", "ListFilters", "ListPagination", "DeviceFavorite"};
  const FileDescriptor* file = DeviceFile();
  int frames = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* type = file->message_type(i);
    SCOPED_TRACE(type->full_name());
    const FieldDescriptor* name = type->FindFieldByNumber(1);
    const FieldDescriptor* meta = type->FindFieldByNumber(2);
    const bool is_frame = name != nullptr && name->name() == "zelvo_message_type" &&
                          name->type() == FieldDescriptor::TYPE_STRING && meta != nullptr &&
                          meta->name() == "meta" && meta->message_type() == device::Meta::descriptor();
    EXPECT_EQ(is_frame, records.count(type->name()) == 0);
    frames += is_frame ? 1 : 0;
  }
  EXPECT_EQ(frames, 33);
  // Meta's trace elements are the tracing package's type.
  EXPECT_EQ(device::Meta::descriptor()->FindFieldByName("trace")->message_type()->full_name(),
            "zelvo.rc.tracing.TraceMessage");
}

// Names whose spelling or type a tidy-up would likely change; the wire and
// the text form carry them as they are.
TEST(PortalDeviceSchemaTest, FieldsKeepTheWireSpellingAndTypes) {
  const std::vector<std::pair<std::string, FieldDescriptor::Type>> fields = {
      {"Device.cursorIdx", FieldDescriptor::TYPE_STRING},
      {"Device.osDescription", FieldDescriptor::TYPE_STRING},
      {"ListRemoteControlDevicesChangeNotification.devicesIds", FieldDescriptor::TYPE_STRING},
      {"ListRemoteControlDevicesResponse.accesible_devices_count", FieldDescriptor::TYPE_INT32},
      {"ListRemoteControlAccesibleDevicesChangeNotification.accesible_devices_count",
       FieldDescriptor::TYPE_INT32},
      {"ListRemoteControlAccesibleDevicesChangeNotification.timestamp", FieldDescriptor::TYPE_INT64},
      {"ListAnonRemoteControlDevicesRequest.timestamp", FieldDescriptor::TYPE_STRING},
      {"Whitelisting.enabled", FieldDescriptor::TYPE_STRING},
      {"Access.confirm_via_email", FieldDescriptor::TYPE_STRING},
      {"ListFilters.categories", FieldDescriptor::TYPE_ENUM},
      {"Meta.timestamp", FieldDescriptor::TYPE_INT32},
  };
  for (const auto& [name, type] : fields) {
    SCOPED_TRACE(name);
    const FieldDescriptor* field =
        DescriptorPool::generated_pool()->FindFieldByName("zelvo.rc.portal.cm.device." + name);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->type(), type);
  }
  EXPECT_TRUE(device::ListFilters::descriptor()->FindFieldByName("categories")->is_packed());
}

// A renamed or misspelt entry would leave a credential unmasked.
TEST(PortalDeviceSchemaTest, SecretFieldsNameStringFieldsOfThePackage) {
  for (std::string_view name : portal::kDeviceSecretFields) {
    SCOPED_TRACE(std::string(name));
    const FieldDescriptor* field =
        DescriptorPool::generated_pool()->FindFieldByName(std::string(name));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->file(), DeviceFile());
    EXPECT_EQ(field->type(), FieldDescriptor::TYPE_STRING);
  }
}

}  // namespace
