// The editor's work on the configuration file without any window: loading
// with a verdict, storing, the write-rights rule for accounts, and the two
// command-line modes (portal-account test and enrolment).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "config/host/kyxml_config_zelvo_host.hpp"
#include "editor/editor_params.hpp"

namespace editor {

enum class FileState {
  Loaded,   // the file loaded
  Missing,  // no file, or an empty one: the defaults take its place
  Damaged,  // a file with content that does not load (never overwritten)
};

// Loads path into config; for a missing or empty file builds the defaults.
// A damaged file leaves config without a usable document.
FileState LoadOrDefault(KyXmlConfigZelvoHost& config, const std::string& path);

// Stores in the form the engine loads back: names used in files, tags by
// name, no doctype line. The configuration's language is kept. 0 = written.
unsigned StoreHostFile(KyXmlConfigZelvoHost& config, const std::string& path);

// The group whose members may edit the configuration besides root and the
// file's owner: setting [Editor] "AdminGroup" of the settings file, "sudo"
// when not set.
std::string AdminGroup();

// May the account uid write path? Root, the owner of the file (of its folder
// while the file does not exist) and members of adminGroup may.
bool AccountMayWriteFile(std::uint32_t uid, const std::string& path,
                         const std::string& adminGroup);
// The same for an account given by name (an unknown name may not).
bool AccountMayWriteFile(const std::string& user, const std::string& path,
                         const std::string& adminGroup);

// true when path loads and its portal profile holds a non-empty enrolment
// key and portal address (copied to key and url).
bool HasPortalAccount(const std::string& path, KyString& key, KyString& url);

// The test mode: 0 with a portal account, else 1. Reads only.
int RunTestMode(const EditorParams& params);
// The enrolment mode for the calling account uid: 0 when the key and address
// were stored, 1 (with a message on err) when the file is damaged, the
// account may not write it, or the store failed.
int RunEnrolmentMode(const EditorParams& params, std::uint32_t uid, std::ostream& err);

}  // namespace editor
