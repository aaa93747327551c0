// Write-read round trip shared by the portal message fuzz targets.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "portal/messages/tests/wire_bytes.hpp"

// Parses `input` as `type`; when it parses, the message serialized again must
// parse to an equal message, and that one must serialize to the same bytes.
inline void PortalRoundTrip(const google::protobuf::Message& type, const std::string& input) {
  std::unique_ptr<google::protobuf::Message> first(type.New());
  if (!first->ParseFromString(input)) return;
  const std::string bytes = portal_test::Deterministic(*first);
  std::unique_ptr<google::protobuf::Message> second(type.New());
  if (!second->ParseFromString(bytes)) abort();
  if (!google::protobuf::util::MessageDifferencer::Equals(*first, *second)) abort();
  if (portal_test::Deterministic(*second) != bytes) abort();
}
