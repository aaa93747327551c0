#include "relay/http_response.hpp"

#include "relay/string_helpers.hpp"

void CKYHttpResponse::Reset() {
  contents_.clear();
  version_.clear();
  error_.clear();
  headers_.clear();
  status_ = -1;
}

void CKYHttpResponse::AddHeader(const std::string& name, const std::string& value) {
  std::string v = TrimStrCopy(value);
  StrEraseAll(v, "\r\n");
  std::string n = TrimStrCopy(name);
  StrEraseAll(n, "\r\n");
  StrToLower(n);
  headers_[n] = v;
}

bool CKYHttpResponse::GetHeaderValue(const std::string& name, std::string& value) const {
  const auto it = headers_.find(name);
  if (it == headers_.end()) return false;
  value = it->second;
  return true;
}

bool CKYHttpResponse::GetHeaders(std::map<std::string, std::string>& headers) const {
  if (headers_.empty()) return false;
  for (const auto& [name, value] : headers_) headers[name] = value;
  return true;
}
