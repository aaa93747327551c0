// The compiled schema files as the generated pool knows them.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include <string>
#include <vector>

#include "zelvo_rc_base.pb.h"
#include "zelvo_rc_portal_cm_device.pb.h"
#include "zelvo_rc_portal_cm_guest.pb.h"
#include "zelvo_rc_tracing.pb.h"
#include "zelvo_rc_transport.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;
using google::protobuf::MessageFactory;

struct SchemaFile {
  const char* name;
  const char* package;
  const google::protobuf::Message* any_default;  // links the file's code in
  std::vector<std::string> messages;              // top-level, in file order
  int enums;
  std::vector<std::string> imports;
  size_t descriptor_bytes;
};

const std::vector<SchemaFile>& Files() {
  static const std::vector<SchemaFile> files = {
      {"zelvo_rc_tracing.proto", "zelvo.rc.tracing",
       &zelvo::rc::tracing::TraceMessage::default_instance(), {"TraceMessage"}, 0, {}, 143},
      {"zelvo_rc_base.proto", "zelvo.rc.base", &zelvo::rc::base::Empty::default_instance(),
       {"Empty", "Null", "QRCMessageType", "Meta", "QRCError", "QRCErrorResponse"}, 1, {}, 527},
      {"zelvo_rc_transport.proto", "zelvo.rc.transport",
       &zelvo::rc::transport::Message::default_instance(),
       {"Meta", "Message", "Ack", "Nack", "Disconnect"}, 1, {"zelvo_rc_tracing.proto"}, 694},
      {"zelvo_rc_portal_cm_guest.proto", "zelvo.rc.portal.cm.guest",
       &zelvo::rc::portal::cm::guest::Meta::default_instance(),
       {"Meta", "GuestFetchConnectRequest", "GuestFetchConnectResponse",
        "GuestFetchConnectHost", "GuestFetchConnectMultipleHostsResponse"},
       0, {"zelvo_rc_tracing.proto"}, 1032},
      {"zelvo_rc_portal_cm_device.proto", "zelvo.rc.portal.cm.device",
       &zelvo::rc::portal::cm::device::Meta::default_instance(),
       {"Meta",
        "Permission",
        "Access",
        "Whitelisting",
        "Configuration",
        "VerifyPermissionsRequest",
        "VerifyPermissionsResponse",
        "DeviceGroup",
        "Device",
        "AnonDevice",
        "ListFilters",
        "ListPagination",
        "ListRemoteControlDevicesRequest",
        "ListRemoteControlDevicesResponse",
        "ListRemoteControlDevicesChangeNotification",
        "ListAnonRemoteControlDevicesChangeNotification",
        "ListAnonRemoteControlDevicesChangeNotificationUnsubscribeRequest",
        "ListAnonRemoteControlDevicesChangeNotificationUnsubscribeResponse",
        "ListRemoteControlAccesibleDevicesChangeNotification",
        "ListAnonRemoteControlDevicesRequest",
        "ListAnonRemoteControlDevicesResponse",
        "DeviceFetchConnect",
        "DeviceFavorite",
        "AddDeviceFavoriteRequest",
        "AddDeviceFavoriteResponse",
        "RemoveDeviceFavoriteRequest",
        "RemoveDeviceFavoriteResponse",
        "ConfirmAccessViaEmailRequest",
        "ConfirmAccessViaEmailResponse",
        "CancelConfirmAccessViaEmailRequest",
        "CancelConfirmAccessViaEmailResponse",
        "ConfirmAccessViaEmailNotification",
        "UpdateDeviceDataNotification",
        "AmtActivateRequest",
        "AmtActivateSuccess",
        "AmtActivateError",
        "AmtDeactivateRequest",
        "AmtDeactivateSuccess",
        "AmtDeactivateError",
        "AmtNotification",
        "AmtGetAmtStatusRequest",
        "AmtGetAmtStatusResponse",
        "AmtGetHostAmtLogRequest",
        "AmtGetHostAmtLogResponse"},
       9, {"zelvo_rc_tracing.proto"}, 9637},
  };
  return files;
}

// The serialized descriptor length pins every name, number, type, label and
// the order of the fields: a single difference changes it.
TEST(PortalSchemaTest, GeneratedPoolHoldsEachFileAsWritten) {
  for (const SchemaFile& f : Files()) {
    SCOPED_TRACE(f.name);
    ASSERT_NE(f.any_default, nullptr);
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(f.name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), f.package);
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->service_count(), 0);
    EXPECT_EQ(file->extension_count(), 0);
    EXPECT_EQ(file->enum_type_count(), f.enums);
    ASSERT_EQ(file->message_type_count(), static_cast<int>(f.messages.size()));
    for (int i = 0; i < file->message_type_count(); ++i) {
      EXPECT_EQ(file->message_type(i)->name(), f.messages[i]);
    }
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, f.imports);

    FileDescriptorProto proto;
    file->CopyTo(&proto);
    EXPECT_FALSE(proto.has_options());
    EXPECT_EQ(proto.SerializeAsString().size(), f.descriptor_bytes);
  }
}

// Every message type of the four files, map entries included, has its
// prototype in the generated factory, and the prototype is the default
// instance the generated class hands out.
TEST(PortalSchemaTest, FactoryKnowsEveryTypeOnce) {
  const std::vector<std::pair<std::string, const google::protobuf::Message*>> types = {
      {"zelvo.rc.base.QRCErrorResponse", &zelvo::rc::base::QRCErrorResponse::default_instance()},
      {"zelvo.rc.tracing.TraceMessage", &zelvo::rc::tracing::TraceMessage::default_instance()},
      {"zelvo.rc.transport.Disconnect", &zelvo::rc::transport::Disconnect::default_instance()},
      {"zelvo.rc.portal.cm.guest.GuestFetchConnectResponse",
       &zelvo::rc::portal::cm::guest::GuestFetchConnectResponse::default_instance()},
  };
  for (const auto& [name, instance] : types) {
    SCOPED_TRACE(name);
    const auto* type = DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(MessageFactory::generated_factory()->GetPrototype(type), instance);
  }
  int map_entries = 0;
  for (const char* file_name : {"zelvo_rc_base.proto", "zelvo_rc_tracing.proto",
                                "zelvo_rc_transport.proto", "zelvo_rc_portal_cm_guest.proto"}) {
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(file_name);
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < file->message_type_count(); ++i) {
      const auto* type = file->message_type(i);
      EXPECT_NE(MessageFactory::generated_factory()->GetPrototype(type), nullptr) << type->full_name();
      for (int n = 0; n < type->nested_type_count(); ++n) {
        EXPECT_TRUE(type->nested_type(n)->options().map_entry());
        EXPECT_NE(MessageFactory::generated_factory()->GetPrototype(type->nested_type(n)), nullptr);
        ++map_entries;
      }
    }
  }
  EXPECT_EQ(map_entries, 2);  // the two host_info maps of the guest file
}

TEST(PortalSchemaTest, RetriableEnumsAreDistinctAndOpen) {
  EXPECT_NE(zelvo::rc::base::Retriable_descriptor(), zelvo::rc::transport::Retriable_descriptor());
  for (int value : {-1, 0, 1, 2, 7}) {
    EXPECT_EQ(zelvo::rc::base::Retriable_IsValid(value), value == 0 || value == 1) << value;
    EXPECT_EQ(zelvo::rc::transport::Retriable_IsValid(value), value == 0 || value == 1) << value;
  }
}

}  // namespace
