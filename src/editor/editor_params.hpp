// The editor's command line: the option table, the record it fills and the
// mode the run takes.
#pragma once

#include <iosfwd>
#include <string>

namespace editor {

// The portal address the enrolment mode writes when "-r" is not given.
constexpr const char* kDefaultPortalUrl = "portal.zelvo.net";

// One record for the whole run; texts are the command line's bytes.
struct EditorParams {
  std::string inifile;
  std::string doctype;
  std::string app_icons;
  std::string syntax_icons;
  std::string tag;
  std::string portal_username;
  std::string portal_password;
  std::string portal_enrollment_key;
  std::string portal_url = kDefaultPortalUrl;
  bool test_portal_account = false;
};

enum class ParseOutcome {
  Run,          // go on with the chosen mode
  ExitFailure,  // help, or a rejected command line: end with 1
  ExitSuccess,  // version printed: end with 0
};

// Fills params from the command line. Help, version and parser errors are
// written to out. An enrolment key given as "-" is read from `in` (its first
// line), so that the key never appears in the process list.
ParseOutcome ParseEditorArguments(EditorParams& params, int argc, char** argv, std::ostream& out,
                                  std::istream& in);

// true: the caller ends the process with status 1 (help or a bad command
// line); "version" ends the process with 0 itself.
bool parse_editor_arguments(EditorParams& params, int argc, char** argv);

enum class EditorMode { Test, Enrolment, Interactive };
EditorMode ChooseMode(const EditorParams& params);

}  // namespace editor
