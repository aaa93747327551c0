#include "agent/agent_portal_dialogs.hpp"

#include "agent/agent_icons.hpp"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QRegion>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace {

QString Tr(const char* context, const char* text) {
  return QCoreApplication::translate(context, text);
}

QString TrPermissions(const char* text) {
  return Tr("ZelvoHostPermissions", text);
}

// The help windows of the three permissions: made on first use, kept for the
// life of the process.
QDialog* g_HelpWindows[3] = {nullptr, nullptr, nullptr};

int HelpIndex(uint8_t permission) {
  return permission == 1 ? 0 : permission == 2 ? 1 : permission == 4 ? 2 : -1;
}

void ShowHelp(uint8_t permission, const char* title, const char* text) {
  QDialog*& window = g_HelpWindows[HelpIndex(permission)];
  if (window == nullptr) {
    window = new QDialog(nullptr, Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                      Qt::WindowCloseButtonHint);
    window->setStyleSheet("background-color: #ffffff;");
    auto* layout = new QHBoxLayout(window);
    auto* label = new QLabel(window);
    label->setObjectName("HelpText");
    label->setWordWrap(true);
    layout->addWidget(label);
  }
  window->setWindowTitle(title);
  window->findChild<QLabel*>("HelpText")->setText(text);
  window->show();
}

// The three permissions' names: section headings, help window titles and
// the hint buttons' tips.
const char kAccessibilityTitle[] = "Keyboard and Mouse Input";
const char kScreenRecordingTitle[] = "Screen Access";
const char kFullDiskAccessTitle[] = "File Access";

// What this platform checks: the X server of the display offers the XTEST
// extension (input), lets the root window be read (screen); files are not
// fenced off on this platform.
const char kAccessibilityHelp[] =
    "<p>To control the keyboard and the mouse of this computer for a remote user, Zelvo Host "
    "needs the XTEST extension of the X server of your display.<br/></p>"
    "<p>To make it available:</p>"
    "<p>1. Log in to an X11 (Xorg) session: a Wayland session does not let Zelvo Host send "
    "input</p>"
    "<p>2. Check that the X server offers the extension: <i>xdpyinfo | grep XTEST</i> lists "
    "it</p>"
    "<p>3. If it is missing, remove the line that disables XTEST from the X server's "
    "configuration (/etc/X11/xorg.conf, section &quot;Extensions&quot;) and log in again</p>";

const char kScreenRecordingHelp[] =
    "<p>To show the screen of this computer to a remote user, Zelvo Host needs to read the "
    "screen (the root window) from the X server of your display.<br/></p>"
    "<p>To allow it:</p>"
    "<p>1. Log in to an X11 (Xorg) session: a Wayland session does not let Zelvo Host read "
    "the screen</p>"
    "<p>2. Check that the X server lets local programs read the screen: <i>xwd -root "
    "-silent &gt; /dev/null</i> ends without an error</p>"
    "<p>3. If an X security policy forbids it, allow reading the root window for local "
    "clients and log in again</p>";

const char kFullDiskAccessHelp[] =
    "<p>To transfer files to and from this computer, Zelvo Host needs to read and write your "
    "files.<br/></p>"
    "<p>On this system no setting fences files off from Zelvo Host: the access rights of "
    "the files and folders themselves decide.</p>";

QString Heading(const char* text) {
  return QString("<span style=\"font-size:14pt; font-weight:600;\">%1</span>")
      .arg(TrPermissions(text));
}

}  // namespace

namespace Ui {

void ZelvoHostConflict::setupUi(QDialog* dialog) {
  ZelvoHostClose::setupUi(dialog);
  dialog->setObjectName("ZelvoHostConflict");
  dialog->resize(528, 112);
  dialog->setFocusPolicy(Qt::StrongFocus);
  // The question is longer than the dialog is wide with this desktop's
  // fonts: it wraps rather than being cut or widening the dialog.
  TextLabelClose->setWordWrap(true);
  retranslateUi(dialog);
}

void ZelvoHostConflict::retranslateUi(QDialog* dialog) {
  dialog->setWindowTitle(Tr("ZelvoHostConflict", "Host UUID Conflict"));
  TextLabelClose->setText(Tr("ZelvoHostConflict",
                             "There is another Host having the same UUID. Please take one of "
                             "the following actions:"));
  PushButtonYes->setText(Tr("ZelvoHostConflict", "&Keep New UUID"));
  PushButtonYes->setShortcut(QKeySequence(Tr("ZelvoHostConflict", "Alt+K")));
  PushButtonNo->setText(Tr("ZelvoHostConflict", "&Restore Old UUID"));
  PushButtonNo->setShortcut(QKeySequence(Tr("ZelvoHostConflict", "Alt+R")));
}

void guest_access_warning::setupUi(QDialog* dialog) {
  dialog->setObjectName("guest_access_warning");
  dialog->resize(480, 160);
  dialog->setMaximumSize(480, 160);
  dialog->setSizeGripEnabled(false);
  dialog->setModal(true);
  verticalLayout_2 = new QVBoxLayout(dialog);
  verticalLayout_2->setObjectName("verticalLayout_2");
  gridLayout = new QGridLayout();
  gridLayout->setObjectName("gridLayout");
  label = new QLabel(dialog);
  label->setObjectName("label");
  label->setMinimumSize(0, 0);
  label->setMaximumSize(60, 60);
  label->setLayoutDirection(Qt::LeftToRight);
  label->setPixmap(AgentPixmap("dialog-information", ":/information.svg"));
  label->setScaledContents(true);
  label->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  label->setWordWrap(false);
  label->setMargin(7);
  gridLayout->addWidget(label, 1, 0);
  message = new QLabel(dialog);
  message->setObjectName("message");
  message->setWordWrap(true);
  message->setText(
      "<p>Note that Portal Access Rights will be used for Zelvo Portal communication profile, "
      "instead of your currently configured Guest Access Method</p>");
  gridLayout->addWidget(message, 1, 1);
  checkBox = new QCheckBox(dialog);
  checkBox->setObjectName("checkBox");
  gridLayout->addWidget(checkBox, 4, 1);
  verticalLayout_2->addLayout(gridLayout);
  horizontalLayout2 = new QHBoxLayout();
  horizontalLayout2->setObjectName("horizontalLayout2");
  horizontalLayout2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  accept_button = new QPushButton(dialog);
  accept_button->setObjectName("accept_button");
  horizontalLayout2->addWidget(accept_button);
  verticalLayout_2->addLayout(horizontalLayout2);
  retranslateUi(dialog);
}

void guest_access_warning::retranslateUi(QDialog* dialog) {
  dialog->setWindowTitle(Tr("guest_access_warning", "Zelvo Host - Warning"));
  checkBox->setText(Tr("guest_access_warning", "Don't show this message again"));
  accept_button->setText(Tr("guest_access_warning", "Ok"));
}

void ZelvoHostPermissions::setupUi(QDialog* dialog) {
  dialog->setObjectName("ZelvoHostPermissions");
  dialog->resize(750, 440);
  dialog->setMinimumWidth(750);
  dialog->setMaximumSize(750, 440);
  dialog->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Maximum);
  dialog->setWindowIcon(AgentLogo());
  verticalLayout = new QVBoxLayout(dialog);
  verticalLayout->setObjectName("verticalLayout");
  TitleLayout = new QHBoxLayout();
  TitleLayout->setObjectName("TitleLayout");
  const QMargins margins = TitleLayout->contentsMargins();
  TitleLayout->setContentsMargins(0, margins.top(), 10, margins.bottom());
  label_ZelvoLogo = new QLabel(dialog);
  label_ZelvoLogo->setObjectName("label_ZelvoLogo");
  label_ZelvoLogo->setMaximumSize(70, 70);
  // The product's logo, drawn at the label's size (a theme's small icon
  // blown up to it blurs).
  label_ZelvoLogo->setPixmap(QPixmap::fromImage(BundledImage(":/logo.svg", QSize(70, 70))));
  label_ZelvoLogo->setScaledContents(true);
  label_ZelvoLogo->setIndent(0);
  TitleLayout->addWidget(label_ZelvoLogo);
  label_TitleMessage = new QLabel(dialog);
  label_TitleMessage->setObjectName("label_TitleMessage");
  label_TitleMessage->setWordWrap(true);
  TitleLayout->addWidget(label_TitleMessage);
  verticalLayout->addLayout(TitleLayout, 1);

  const auto section = [dialog, this](Section& s, const char* name, const char* layout,
                                      const char* title, const char* row, const char* prefix) {
    const QString p(prefix);
    s.widget = new QWidget(dialog);
    s.widget->setObjectName(name);
    s.layout = new QVBoxLayout(s.widget);
    s.layout->setObjectName(layout);
    s.layout->setContentsMargins(0, 0, 0, 0);
    s.title = new QLabel(s.widget);
    s.title->setObjectName(title);
    s.title->setAlignment(Qt::AlignCenter);
    s.layout->addWidget(s.title);
    s.row = new QHBoxLayout();
    s.row->setObjectName(row);
    s.description = new QLabel(s.widget);
    s.description->setObjectName(p + "Description");
    s.description->setWordWrap(true);
    s.row->addWidget(s.description, 1);
    s.row->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    s.button = new QPushButton(s.widget);
    s.button->setObjectName(p + "PermissionsButton");
    s.button->setDefault(false);
    s.button->setAutoDefault(false);
    s.row->addWidget(s.button);
    s.hint = new QPushButton(s.widget);
    s.hint->setObjectName(p + "Hint");
    s.hint->setFixedSize(18, 18);
    s.hint->setFlat(true);
    s.hint->setDefault(false);
    s.hint->setAutoDefault(false);
    s.hint->setStyleSheet("border: 1px;");
    s.hint->setIcon(AgentIcon("dialog-question", ":/question_mark.svg"));
    s.row->addWidget(s.hint);
    s.layout->addLayout(s.row);
    s.line = new QFrame(s.widget);
    s.line->setObjectName(p + "Line");
    s.line->setFrameShape(QFrame::HLine);
    s.line->setFrameShadow(QFrame::Sunken);
    s.layout->addWidget(s.line);
    verticalLayout->addWidget(s.widget, 1);
  };
  section(Accessibility, "AccessibilityPermission", "verticalLayout_3", "Accessibility",
          "AccessibilityPermissionInfo", "Accessibility");
  section(ScreenRecording, "ScreenRecordingPermission", "verticalLayout_5", "ScreenRecording",
          "ScreenRecordingInfo", "ScreenRecording");
  section(FullDiskAccess, "FullDiskAccessPermission", "verticalLayout_4", "FullDiskAccess",
          "FullDiskAccessInfo", "FullDiskAccess");
  FullDiskAccess.hint->setIconSize(QSize(16, 16));
  MorInformation = new QLabel(dialog);
  MorInformation->setObjectName("MorInformation");
  MorInformation->setOpenExternalLinks(true);
  verticalLayout->addWidget(MorInformation);
  retranslateUi(dialog);
}

void ZelvoHostPermissions::retranslateUi(QDialog* dialog) {
  dialog->setWindowTitle(TrPermissions("Permissions required by Zelvo Host"));
  label_TitleMessage->setText(
      QString("<span style=\"font-weight:600;\">%1</span>")
          .arg(TrPermissions("If you need to remote control this computer, the X server of your "
                             "display must give Zelvo Host the access below.")));
  Accessibility.title->setText(Heading(kAccessibilityTitle));
  Accessibility.description->setText(TrPermissions(
      "Zelvo needs the X server's XTEST extension so your mouse and keyboard can be "
      "controlled remotely."));
  Accessibility.button->setText(TrPermissions("Input..."));
  ScreenRecording.title->setText(Heading(kScreenRecordingTitle));
  ScreenRecording.description->setText(TrPermissions(
      "Zelvo needs to read the screen from the X server so remote users can see it in Remote "
      "Control sessions."));
  ScreenRecording.button->setText(TrPermissions("Screen..."));
  FullDiskAccess.title->setText(Heading(kFullDiskAccessTitle));
  FullDiskAccess.description->setText(TrPermissions(
      "Zelvo needs to read and write the files and folders of this computer for File "
      "Transfer."));
  FullDiskAccess.button->setText(TrPermissions("Files..."));
  MorInformation->setText(
      QString("%1<a href=\"https://support.zelvo.example/host-permissions\"><span "
              "style=\"text-decoration: underline; color:#0000ff;\">%2</span></a>")
          .arg(TrPermissions("For more information, "), TrPermissions("click here")));
  const std::pair<Section*, const char*> hints[] = {{&Accessibility, kAccessibilityTitle},
                                                     {&ScreenRecording, kScreenRecordingTitle},
                                                     {&FullDiskAccess, kFullDiskAccessTitle}};
  for (const auto& hint : hints) {
    hint.first->hint->setText(QString());
    // The button shows only a question mark: its tip names the help it opens.
    hint.first->hint->setToolTip(TrPermissions("Show the steps for %1").arg(TrPermissions(hint.second)));
  }
  label_ZelvoLogo->setText(QString());
}

}  // namespace Ui

ZelvoHostConflict::ZelvoHostConflict(QWidget* parent, Qt::WindowFlags flags)
    : ZelvoHostFormDialog(parent, flags) {
  connect(PushButtonYes, &QPushButton::clicked, this, &ZelvoHostConflict::PushButtonYes_clicked);
  connect(PushButtonNo, &QPushButton::clicked, this, &ZelvoHostConflict::PushButtonNo_clicked);
}

AccessRightsNotification::AccessRightsNotification(QWidget* parent, Qt::WindowFlags flags)
    : ZelvoHostDialog(parent, flags) {
  connect(accept_button, &QPushButton::clicked, this,
          &AccessRightsNotification::PushButtonOk_clicked);
  connect(checkBox, &QCheckBox::stateChanged, this,
          &AccessRightsNotification::CheckBox_stateChanged);
  init();
}

void AccessRightsNotification::init() {
  WatchEscape(&AccessRightsNotification::OnKeyUp);
  dontShowAgain = false;
}

ZelvoHostPermissions::ZelvoHostPermissions(QWidget* parent, Qt::WindowFlags flags)
    : ZelvoHostFormDialog(parent, flags) {
  connect(Accessibility.button, &QPushButton::clicked, this,
          &ZelvoHostPermissions::AccessibilityPermissionsButton_clicked);
  connect(ScreenRecording.button, &QPushButton::clicked, this,
          &ZelvoHostPermissions::ScreenRecordingPermissionsButton_clicked);
  connect(FullDiskAccess.button, &QPushButton::clicked, this,
          &ZelvoHostPermissions::FullDiskAccessPermissionsButton_clicked);
  connect(Accessibility.hint, &QPushButton::clicked, this,
          &ZelvoHostPermissions::AccessibilityHint_clicked);
  connect(ScreenRecording.hint, &QPushButton::clicked, this,
          &ZelvoHostPermissions::ScreenRecordingHint_clicked);
  connect(FullDiskAccess.hint, &QPushButton::clicked, this,
          &ZelvoHostPermissions::FullDiskAccessHint_clicked);
  // Round hint buttons.
  for (Section* s : {&Accessibility, &ScreenRecording, &FullDiskAccess})
    s->hint->setMask(QRegion(0, 0, 18, 18, QRegion::Ellipse));
}

QDialog* ZelvoHostPermissions::helpWindow(uint8_t permission) {
  const int index = HelpIndex(permission);
  return index < 0 ? nullptr : g_HelpWindows[index];
}

void ZelvoHostPermissions::HideSection(Section& section) {
  section.widget->hide();
  adjustSize();
}

void ZelvoHostPermissions::AccessibilityPermissionsButton_clicked() {
  emit SendConfigurePermissions(1);
}

void ZelvoHostPermissions::ScreenRecordingPermissionsButton_clicked() {
  emit SendConfigurePermissions(2);
}

void ZelvoHostPermissions::FullDiskAccessPermissionsButton_clicked() {
  emit SendConfigurePermissions(4);
}

void ZelvoHostPermissions::AccessibilityHint_clicked() {
  ShowHelp(1, kAccessibilityTitle, kAccessibilityHelp);
}

void ZelvoHostPermissions::ScreenRecordingHint_clicked() {
  ShowHelp(2, kScreenRecordingTitle, kScreenRecordingHelp);
}

void ZelvoHostPermissions::FullDiskAccessHint_clicked() {
  ShowHelp(4, kFullDiskAccessTitle, kFullDiskAccessHelp);
}

void ZelvoHostPermissions::closeEvent(QCloseEvent* e) {
  e->accept();
  emit Close();
}
