// The hardware identifier (HID): the device's persistent identity towards the
// management portal, a random UUID kept in the file ".device_id" of a folder,
// created on first use, replaced when invalid and rotated on request while
// the previous one is kept in ".device_id_old" for re-enrolment.
#pragma once

#include <string>

// A new random version-4 UUID: 36 lower-case characters, 8-4-4-4-12.
std::string GenerateUUID();

namespace utils {

extern const char* const hid_file_name;      // ".device_id"
extern const char* const old_hid_file_name;  // ".device_id_old"

class HardwareID {
 public:
  // `folder` ends with a path separator; file paths are the folder and the
  // file name joined as they stand. Loads the identifiers, creating and
  // storing a new HID when the file is missing or holds no valid UUID.
  explicit HardwareID(const std::string& folder);

  std::string GetHID() const { return hid_; }
  std::string GetOldHID() const { return old_hid_; }

  void StoreHID();
  void StoreOldHID();
  // The current HID becomes the old one; a new HID is made; both are stored.
  void GenerateNewHID();
  // Forgets the old HID and deletes its file.
  void RemoveOldHID();

 private:
  std::string PathOf(const char* file_name) const;

  std::string hid_;
  std::string old_hid_;
  std::string folder_;
};

}  // namespace utils
