// Every message of the device-management package, with all its fields set,
// travels between the C++ code and Python's protobuf runtime both ways.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <string>
#include <vector>

#include "crosscheck.hpp"
#include "zelvo_rc_portal_cm_device.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::Reflection;

// Sets one value of `field`; `variant` tells the elements of a repeated
// field apart (0 gives non-default values, 1 the defaults, 2 other ones).
void SetValue(Message* m, const FieldDescriptor* field, int variant, int depth);

void Fill(Message* m, int depth) {
  const Descriptor* type = m->GetDescriptor();
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    if (field->is_map()) {
      const Reflection* r = m->GetReflection();
      for (const char* key : {"b", "", "ab", "a", "\xc3\xa4"}) {
        Message* entry = r->AddMessage(m, field);
        const Descriptor* entry_type = entry->GetDescriptor();
        entry->GetReflection()->SetString(entry, entry_type->map_key(), key);
        SetValue(entry, entry_type->map_value(), std::string(key).empty() ? 1 : 0, depth);
      }
    } else if (field->is_repeated()) {
      for (int variant = 0; variant < 3; ++variant) SetValue(m, field, variant, depth);
    } else {
      SetValue(m, field, 0, depth);
    }
  }
}

void SetValue(Message* m, const FieldDescriptor* field, int variant, int depth) {
  const Reflection* r = m->GetReflection();
  const bool repeated = field->is_repeated();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING: {
      const std::string text =
          variant == 1 ? "" : field->name() + (variant == 0 ? " \xc3\xbc\xe2\x9c\x93" : " 2");
      repeated ? r->AddString(m, field, text) : r->SetString(m, field, text);
      break;
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      repeated ? r->AddBool(m, field, variant != 1) : r->SetBool(m, field, variant != 1);
      break;
    case FieldDescriptor::CPPTYPE_INT32: {
      const int32_t value = variant == 1 ? 0 : -field->number() * 1000;
      repeated ? r->AddInt32(m, field, value) : r->SetInt32(m, field, value);
      break;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      const int64_t value = variant == 1 ? 0 : (int64_t{1} << 40) + field->number();
      repeated ? r->AddInt64(m, field, value) : r->SetInt64(m, field, value);
      break;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      // The highest declared value, 0, and one the enumeration does not name.
      const int value = variant == 0 ? field->enum_type()->value_count() - 1 : variant == 1 ? 0 : 9;
      repeated ? r->AddEnumValue(m, field, value) : r->SetEnumValue(m, field, value);
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      Message* sub = repeated ? r->AddMessage(m, field) : r->MutableMessage(m, field);
      if (variant != 1 && depth < 3) Fill(sub, depth + 1);
      break;
    }
    default:
      ADD_FAILURE() << "no sample value for " << field->full_name();
  }
}

TEST(PortalDeviceCrossCheckTest, PythonRuntimeAgreesOnEveryMessage) {
  const auto* file = zelvo::rc::portal::cm::device::Meta::descriptor()->file();
  std::vector<std::unique_ptr<Message>> samples;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Message* prototype =
        MessageFactory::generated_factory()->GetPrototype(file->message_type(i));
    ASSERT_NE(prototype, nullptr);
    samples.emplace_back(prototype->New());
    Fill(samples.back().get(), 0);
  }
  ASSERT_EQ(samples.size(), 44u);
  portal_test::CrossCheckWithPython({"zelvo_rc_tracing.proto", "zelvo_rc_portal_cm_device.proto"},
                                    samples);
}

}  // namespace
