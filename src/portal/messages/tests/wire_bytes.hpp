// Small helpers shared by the message tests.
#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

#include <string>

namespace portal_test {

// A fixed version-4 id in its 36-character text form.
inline const std::string kUuid = "1b4e28ba-2fa1-4d3b-a3f5-ef9a0f5c7b6e";

// Byte string from a literal that may hold NULs.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

// Serializes with maps in ascending key order, so the output is comparable.
inline std::string Deterministic(const google::protobuf::Message& message) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return out;
}

}  // namespace portal_test
