#include "editor/editor_params.hpp"

#include <cstdlib>
#include <iostream>

#include <boost/program_options.hpp>

#include "base/util/build_info.hpp"

namespace editor {

namespace po = boost::program_options;

ParseOutcome ParseEditorArguments(EditorParams& params, int argc, char** argv, std::ostream& out,
                                  std::istream& in) {
  po::options_description description("cfgpanel - host configuration editor");
  // clang-format off
  description.add_options()
    ("version,v", "Show version information")
    ("help,h", "List program options")
    ("syntax_icons,i", po::value<std::string>(&params.syntax_icons), "Syntax icons")
    ("app_icons,a", po::value<std::string>(&params.app_icons), "App icons")
    ("inifile,f", po::value<std::string>(&params.inifile), "Host configuration file")
    ("doctype,d", po::value<std::string>(&params.doctype), "Doctype")
    ("tag,t", po::value<std::string>(&params.tag), "Tag")
    ("portal_username,n", po::value<std::string>(&params.portal_username),
     "Set the portal username in the configuration file")
    ("portal_password,p", po::value<std::string>(&params.portal_password),
     "Set the portal password in the configuration file")
    ("portal_enrollment_key,k", po::value<std::string>(&params.portal_enrollment_key),
     "Set the portal enrollment key in the configuration file")
    ("portal_url,r", po::value<std::string>(&params.portal_url)->default_value(kDefaultPortalUrl),
     "Set the portal url in the configuration file")
    ("test_portal_account,s",
     po::value<bool>(&params.test_portal_account)->default_value(false)->implicit_value(true)
         ->zero_tokens(),
     "Checks if the specified inifile contains a portal account. Exit status 0 means the "
     "inifile has a portal account");
  // clang-format on
  try {
    po::variables_map vm;
    po::store(po::parse_command_line(argc, argv, description), vm);
    po::notify(vm);
    if (vm.count("help")) {
      out << description << "\n";
      return ParseOutcome::ExitFailure;
    }
    if (vm.count("version")) {
      out << build_info() << "\n";
      return ParseOutcome::ExitSuccess;
    }
  } catch (const std::exception& error) {
    out << error.what() << "\n";
    return ParseOutcome::ExitFailure;
  }
  if (params.portal_enrollment_key == "-") {
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    params.portal_enrollment_key = line;
  }
  return ParseOutcome::Run;
}

bool parse_editor_arguments(EditorParams& params, int argc, char** argv) {
  switch (ParseEditorArguments(params, argc, argv, std::cout, std::cin)) {
    case ParseOutcome::Run:
      return false;
    case ParseOutcome::ExitSuccess:
      std::cout.flush();
      std::exit(0);
    case ParseOutcome::ExitFailure:
      break;
  }
  return true;
}

EditorMode ChooseMode(const EditorParams& params) {
  if (params.test_portal_account) return EditorMode::Test;
  if (!params.portal_enrollment_key.empty() && !params.inifile.empty()) return EditorMode::Enrolment;
  return EditorMode::Interactive;
}

}  // namespace editor
