// The outcome of one HTTP exchange of the relay web-service client.
#pragma once

#include <map>
#include <string>

class CKYHttpResponse {
 public:
  CKYHttpResponse() = default;

  // Empties contents, version, error text and headers; status -1. The status
  // message stays.
  void Reset();
  // Stores one header: value and name without outer spaces and without any
  // CR/LF, name in lower case; a later value of the same name replaces it.
  void AddHeader(const std::string& name, const std::string& value);
  bool GetHeaderValue(const std::string& name, std::string& value) const;
  bool GetHeaders(std::map<std::string, std::string>& headers) const;

  void SetHTTPStatus(int status) { status_ = status; }
  int GetHTTPStatus() const { return status_; }
  void AddContents(const std::string& text) { contents_ += text; }
  bool GetContents(std::string& text) const { return Get(contents_, text); }
  void SetErrorMsg(const std::string& text) { error_ = text; }
  bool GetErrorMsg(std::string& text) const { return Get(error_, text); }
  void SetHTTPVersion(const std::string& text) { version_ = text; }
  bool GetHTTPVersion(std::string& text) const { return Get(version_, text); }
  void SetStatusMessage(const std::string& text) { statusMessage_ = text; }
  bool GetStatusMessage(std::string& text) const { return Get(statusMessage_, text); }

 private:
  static bool Get(const std::string& field, std::string& out) {
    if (field.empty()) return false;
    out = field;
    return true;
  }

  std::string statusMessage_;
  std::string version_;
  std::string error_;
  std::string contents_;
  int status_ = -1;
  std::map<std::string, std::string> headers_;
};
