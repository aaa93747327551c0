// Reading the relay web service's replies: key-value replies (tokens split at
// "," and ";" alternating key and value) and host lists (such records
// separated by "@").
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// One record of the relay's connection-host list.
struct s_hostInfo {
  std::wstring displayName;
  std::wstring hostName;
  std::wstring hostQualifier;
  std::wstring hostDomain;
  int age = 0;
  int pollFrequency = 0;
  int connectionHostId = 0;
};

namespace relay {

using ReplyPairs = std::vector<std::pair<std::wstring, std::wstring>>;
using HostRecords = std::map<int, std::unique_ptr<s_hostInfo>>;

// The key-value pairs of a wide reply text, each trimmed and without CR/LF; a
// last key without a value gets the empty value.
ReplyPairs ParsePairs(const std::wstring& text);
// The same for a UTF-8 body (no pairs when it is not UTF-8).
ReplyPairs ParseReply(const std::string& body);

// Appends the records of a host-list body that name at least one record key
// with a value, numbered on from the records already there. extended: the
// extended list's keys ("age", no "host_domain"). Returns whether an
// "errorcode" value was read, and that value in errorCode.
bool ParseHostList(const std::string& body, bool extended, HostRecords& records, int& errorCode);

}  // namespace relay
