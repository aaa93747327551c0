// Helpers shared by the sources of the host configuration (not installed for
// other subsystems).
#pragma once

#include "config/host/kyxml_config_zelvo_host.hpp"

namespace qlog {
class logger;
}

namespace zelvo_host_config {

// The configuration's channel logger ("config").
qlog::logger& logger();

// Appends an attribute instance with an explicit value to a tag made by the
// configuration (its syntax must declare the attribute); null when it does
// not. For an enum attribute value is the enumeration id.
KyXmlAttributeNumber* AddNumber(KyXmlTagInstance* tag, unsigned id, int value);
KyXmlAttributeString* AddString(KyXmlTagInstance* tag, unsigned id, const char* latin1);
KyXmlAttributeString* AddString(KyXmlTagInstance* tag, unsigned id, const KyString& text);

// A PEM block of an RSA public key that OpenSSL can read.
bool IsWellFormedPublicKey(const char* text);

}  // namespace zelvo_host_config
