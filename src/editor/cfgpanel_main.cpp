// cfgpanel: the host configuration editor. Without a window it answers
// whether a file holds a portal account (-s) and stores a portal enrolment
// key (-f with -k); otherwise it opens the configuration after a local login.
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <iostream>
#include <memory>

#include "editor/cfgpanel_dialog.hpp"
#include "editor/editor_file.hpp"
#include "editor/editor_params.hpp"

namespace {

int RunInteractive(const editor::EditorParams& params, int argc, char** argv) {
  qRegisterMetaType<unsigned long>("size_t");
  QApplication application(argc, argv);
  auto window = std::make_unique<cfgpanelDialog>(QString::fromLatin1(params.tag.c_str()), nullptr,
                                                 nullptr, true, Qt::WindowFlags());
  // -i names the folder of both icon sets (the engine passes only -i); -a
  // replaces the tag icons' folder.
  if (!params.syntax_icons.empty()) {
    window->View().SetTagIconDirectory(QString::fromLatin1(params.syntax_icons.c_str()));
    window->View().SetAttributeIconDirectory(QString::fromLatin1(params.syntax_icons.c_str()));
  }
  if (!params.app_icons.empty())
    window->View().SetTagIconDirectory(QString::fromLatin1(params.app_icons.c_str()));
  QString docType = QString::fromLatin1(params.doctype.c_str());
  window->setWindowTitle(EditorWindowTitle(docType));
  window->LoadConfiguration(QString::fromLatin1(params.inifile.c_str()), docType);
  if (window->exec() != QDialog::Accepted) return 0;

  const bool named = !params.inifile.empty();
  const QString file = named ? QString::fromLatin1(params.inifile.c_str()) : QString("default.xml");
  if (window->SaveConfiguration(file) != 0) {
    QMessageBox::critical(window.get(), QObject::tr("Zelvo Configuration"),
                          QObject::tr("Error storing the configuration file"), QMessageBox::Ok);
    return 1;
  }
  const QString lower = docType.toLower();
  if (named && (params.doctype.empty() || lower == "zelvohost")) {
    QMessageBox::information(window.get(), QObject::tr("Zelvo Host Manager"),
                             QObject::tr("You must restart the Zelvo Host to activate your changes"),
                             QMessageBox::Ok);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  editor::EditorParams params;
  if (editor::parse_editor_arguments(params, argc, argv)) return 1;
  switch (editor::ChooseMode(params)) {
    case editor::EditorMode::Test:
      return editor::RunTestMode(params);
    case editor::EditorMode::Enrolment:
      return editor::RunEnrolmentMode(params, static_cast<std::uint32_t>(getuid()), std::cerr);
    case editor::EditorMode::Interactive:
      break;
  }
  return RunInteractive(params, argc, argv);
}
