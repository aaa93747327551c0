#include "relay/reply_parser.hpp"

#include <list>

#include "relay/string_helpers.hpp"

namespace relay {

ReplyPairs ParsePairs(const std::wstring& text) {
  std::list<std::wstring> tokens;
  SplitStr(tokens, text, L",;");
  ReplyPairs pairs;
  auto clean = [](std::wstring token) {
    TrimStr(token);
    StrEraseAll(token, L"\r\n");
    return token;
  };
  for (auto it = tokens.begin(); it != tokens.end();) {
    std::wstring key = clean(*it++);
    std::wstring value;
    if (it != tokens.end()) value = clean(*it++);
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return pairs;
}

ReplyPairs ParseReply(const std::string& body) {
  std::wstring text;
  ConvStr(body, text, "UTF-8");
  return ParsePairs(text);
}

bool ParseHostList(const std::string& body, bool extended, HostRecords& records, int& errorCode) {
  std::wstring text;
  ConvStr(body, text, "UTF-8");
  std::list<std::wstring> texts;
  SplitStr(texts, text, L"@");
  bool haveError = false;
  auto decoded = [](const std::wstring& value) {
    std::string narrow;
    ConvStr(value, narrow, "UTF-8");
    std::wstring out;
    DecodeStringBase64(narrow, out);
    return out;
  };
  for (std::wstring record : texts) {
    TrimStr(record);
    auto info = std::make_unique<s_hostInfo>();
    bool filled = false;
    for (const auto& [key, value] : ParsePairs(record)) {
      if (value.empty()) continue;
      if (key == L"display_name") {
        info->displayName = decoded(value);
      } else if (key == L"host_name") {
        info->hostName = decoded(value);
      } else if (key == L"host_domain" && !extended) {
        info->hostDomain = decoded(value);
      } else if (key == L"host_qualifier") {
        info->hostQualifier = value;
      } else if (key == L"age" && extended) {
        ConvStr(value, info->age);
      } else if (key == L"poll_frequency") {
        ConvStr(value, info->pollFrequency);
      } else if (key == L"connection_host_id") {
        ConvStr(value, info->connectionHostId);
      } else {
        if (key == L"errorcode") {
          ConvStr(value, errorCode);
          haveError = true;
        }
        continue;
      }
      filled = true;
    }
    if (filled) {
      const int index = static_cast<int>(records.size());
      records[index] = std::move(info);
    }
  }
  return haveError;
}

}  // namespace relay
