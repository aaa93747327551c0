#include "base/system/hardware_id.hpp"

#include <stdio.h>
#include <sys/stat.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <fstream>

#include "base/system/system_log.hpp"
#include "platform/paths.hpp"

namespace {

constexpr const char* kSourceFile = "portable/utility/src/hid";

void LogRecord(int severity, const char* scope, int line, const std::string& message) {
  system_log::Record record;
  record.channel = "default";
  record.severity = severity;
  record.scope = scope;
  record.file = kSourceFile;
  record.line = line;
  record.message = message;
  system_log::Log(record);
}

// The path in double quotes, with '"' and '&' escaped by '&'.
std::string Quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '&') out += '&';
    out += c;
  }
  return out + "\"";
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string FirstWord(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  in >> word;
  return word;
}

void WriteText(const std::string& path, const std::string& text) {
  platform::MakeFolders(path.substr(0, path.rfind('/')), 0755);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A UUID text in a form the standard parser accepts (32 hexadecimal digits,
// optionally with the 8-4-4-4-12 hyphens, optionally in braces) of version 1 to 5.
bool IsValidUuid(const std::string& text) {
  if (text.empty()) return false;
  try {
    boost::uuids::uuid id = boost::uuids::string_generator()(text);
    int version = int(id.version());
    return version >= 1 && version <= 5;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

namespace utils {

const char* const hid_file_name = ".device_id";
const char* const old_hid_file_name = ".device_id_old";

std::string HardwareID::PathOf(const char* file_name) const {
  return platform::SystemPath(folder_ + file_name);
}

HardwareID::HardwareID(const std::string& folder) : folder_(folder) {
  static const char* const kScope = "utils::HardwareID::HardwareID(const std::string&)";
  const std::string hid_path = PathOf(hid_file_name);
  if (!Exists(hid_path)) {
    hid_ = GenerateUUID();
    StoreHID();
    LogRecord(system_log::kInfo, kScope, 16,
              "HID file does not exist. Generated HID: " + hid_ +
                  " and saved to file: " + Quoted(hid_path));
  } else {
    hid_ = FirstWord(hid_path);
    LogRecord(system_log::kInfo, kScope, 20,
              "Retrieved HID: " + hid_ + " from file: " + Quoted(hid_path));
    if (!IsValidUuid(hid_)) {
      hid_ = GenerateUUID();
      StoreHID();
      LogRecord(system_log::kInfo, kScope, 24,
                "No valid HID in HID file. Generated HID: " + hid_ +
                    " and saved to file: " + Quoted(hid_path));
    }
  }
  const std::string old_path = PathOf(old_hid_file_name);
  if (Exists(old_path)) {
    old_hid_ = FirstWord(old_path);
    LogRecord(system_log::kInfo, kScope, 32,
              "Retrieved old HID: " + old_hid_ + " from file: " + Quoted(old_path));
  }
}

void HardwareID::StoreHID() {
  const std::string path = PathOf(hid_file_name);
  WriteText(path, hid_);
  LogRecord(system_log::kInfo, "void utils::HardwareID::StoreHID()", 69,
            "Wrote HID: " + hid_ + " to file: " + Quoted(path));
}

void HardwareID::StoreOldHID() {
  const std::string path = PathOf(old_hid_file_name);
  WriteText(path, old_hid_);
  LogRecord(system_log::kInfo, "void utils::HardwareID::StoreOldHID()", 78,
            "Wrote old HID: " + old_hid_ + " to file: " + Quoted(path));
}

void HardwareID::GenerateNewHID() {
  old_hid_ = hid_;
  hid_ = GenerateUUID();
  StoreHID();
  StoreOldHID();
}

void HardwareID::RemoveOldHID() {
  old_hid_.clear();
  const std::string path = PathOf(old_hid_file_name);
  if (remove(path.c_str()) != 0 && errno != ENOENT) {
    LogRecord(system_log::kError, "void utils::HardwareID::RemoveOldHID()", 61,
              "Failed to remove file: " + Quoted(path));
  }
}

}  // namespace utils
