#include "agent/agent_dialogs.hpp"

#include <algorithm>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSpacerItem>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

QVBoxLayout* Column(QWidget* parent, const char* name, int spacing = 6, int margins = 11) {
  auto* layout = new QVBoxLayout(parent);
  layout->setObjectName(name);
  layout->setSpacing(spacing);
  layout->setContentsMargins(margins, margins, margins, margins);
  return layout;
}

// A row of buttons centred between two expanding spacers; the first button
// is the dialog's default one.
QHBoxLayout* ButtonRow(QDialog* dialog, QBoxLayout* into,
                       std::initializer_list<std::pair<QPushButton**, const char*>> buttons) {
  auto* row = new QHBoxLayout();
  row->setObjectName("hboxLayout");
  row->setSpacing(6);
  row->setContentsMargins(0, 0, 0, 0);
  row->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  bool first = true;
  for (const auto& button : buttons) {
    *button.first = new QPushButton(dialog);
    (*button.first)->setObjectName(button.second);
    (*button.first)->setMinimumWidth(80);
    (*button.first)->setDefault(first);
    (*button.first)->setAutoDefault(first);
    first = false;
    row->addWidget(*button.first);
  }
  row->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  into->addLayout(row);
  return row;
}

QString Tr(const char* context, const char* text) {
  return QCoreApplication::translate(context, text);
}

// The confirm dialog's usual size; it grows only where its question needs.
constexpr int kConfirmWidth = 400;
constexpr int kConfirmHeight = 100;

// Sizes the dialog to its wrapped label: the usual width unless one word of
// the text (a long name) needs more, up to the screen's width, and the
// height the wrapped text needs.
void FitToLabel(QDialog* dialog, QLabel* label) {
  const QFontMetrics metrics(label->font());
  int word = 0;
  for (const QString& part : label->text().split(QLatin1Char(' '), Qt::SkipEmptyParts))
    word = std::max(word, metrics.horizontalAdvance(part));
  const QMargins margins = dialog->layout()->contentsMargins();
  int width = std::max(kConfirmWidth, word + margins.left() + margins.right() + 2 * label->margin() + 2);
  if (const QScreen* screen = dialog->screen()) width = std::min(width, screen->availableGeometry().width());
  dialog->layout()->activate();
  const int height = std::max(kConfirmHeight, dialog->layout()->totalHeightForWidth(width));
  dialog->setFixedSize(width, height);
}

void ScrollToEnd(QTextEdit* edit) {
  edit->verticalScrollBar()->setValue(edit->verticalScrollBar()->maximum());
}

}  // namespace

namespace Ui {

void ZelvoHostConfirm::setupUi(QDialog* dialog) {
  dialog->setObjectName("ZelvoHostConfirm");
  dialog->setFixedSize(kConfirmWidth, kConfirmHeight);
  dialog->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  vboxLayout = Column(dialog, "vboxLayout");
  verticalLayout = new QVBoxLayout();
  verticalLayout->setObjectName("verticalLayout");
  verticalLayout->setSpacing(6);
  TextLabelConfirm = new QLabel(dialog);
  TextLabelConfirm->setObjectName("TextLabelConfirm");
  TextLabelConfirm->setAlignment(Qt::AlignCenter);
  // The question wraps, and the dialog grows to show all of it.
  TextLabelConfirm->setWordWrap(true);
  verticalLayout->addWidget(TextLabelConfirm);
  vboxLayout->addLayout(verticalLayout);
  hboxLayout = ButtonRow(dialog, vboxLayout,
                         {{&PushButtonConfirmYes, "PushButtonConfirmYes"},
                          {&PushButtonConfirmNo, "PushButtonConfirmNo"}});
  retranslateUi(dialog);
}

void ZelvoHostConfirm::retranslateUi(QDialog* dialog) {
  dialog->setWindowTitle(Tr("ZelvoHostConfirm", "Zelvo Host - Confirm Access"));
  TextLabelConfirm->setText(
      Tr("ZelvoHostConfirm", "Do you want to allow %1 to remote control this computer?"));
  PushButtonConfirmYes->setText(Tr("ZelvoHostConfirm", "&Yes"));
  PushButtonConfirmNo->setText(Tr("ZelvoHostConfirm", "&No"));
}

void ZelvoHostChat::setupUi(QDialog* dialog) {
  dialog->setObjectName("ZelvoHostChat");
  dialog->resize(456, 332);
  vboxLayout = Column(dialog, "vboxLayout");
  GroupBoxChatHost = new QGroupBox(dialog);
  GroupBoxChatHost->setObjectName("GroupBoxChatHost");
  vboxLayout1 = Column(GroupBoxChatHost, "vboxLayout1");
  TextEditChatHost = new QTextEdit(GroupBoxChatHost);
  TextEditChatHost->setObjectName("TextEditChatHost");
  TextEditChatHost->setReadOnly(true);
  // Keys go to the dialog, whose filter and capture shortcuts take them.
  TextEditChatHost->setFocusPolicy(Qt::NoFocus);
  TextEditChatHost->setUndoRedoEnabled(false);
  vboxLayout1->addWidget(TextEditChatHost);
  vboxLayout->addWidget(GroupBoxChatHost);
  GroupBoxChatGuest = new QGroupBox(dialog);
  GroupBoxChatGuest->setObjectName("GroupBoxChatGuest");
  vboxLayout2 = Column(GroupBoxChatGuest, "vboxLayout2");
  TextEditChatGuest = new QTextEdit(GroupBoxChatGuest);
  TextEditChatGuest->setObjectName("TextEditChatGuest");
  TextEditChatGuest->setEnabled(false);
  TextEditChatGuest->setUndoRedoEnabled(false);
  vboxLayout2->addWidget(TextEditChatGuest);
  vboxLayout->addWidget(GroupBoxChatGuest);
  hboxLayout = ButtonRow(dialog, vboxLayout, {{&PushButtonChatEnd, "PushButtonChatEnd"}});
  PushButtonChatEnd->setMinimumWidth(0);
  PushButtonChatEnd->setFocusPolicy(Qt::NoFocus);
  FrameChatCapture = new QFrame(dialog);
  FrameChatCapture->setObjectName("FrameChatCapture");
  FrameChatCapture->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
  FrameChatCapture->setMaximumSize(0, 0);
  vboxLayout3 = Column(FrameChatCapture, "vboxLayout3");
  // Shortcuts take these keys away from the widgets and from the dialog's
  // own handling (Tab never moves the focus, Escape never rejects).
  const std::pair<QPushButton**, std::pair<const char*, Qt::Key>> capture[] = {
      {&PushButtonChatBackspace, {"PushButtonChatBackspace", Qt::Key_Backspace}},
      {&PushButtonChatTab, {"PushButtonChatTab", Qt::Key_Tab}},
      {&PushButtonChatEscape, {"PushButtonChatEscape", Qt::Key_Escape}}};
  for (const auto& entry : capture) {
    auto* button = new QPushButton(FrameChatCapture);
    button->setObjectName(entry.second.first);
    button->setFocusPolicy(Qt::NoFocus);
    button->setAutoDefault(false);
    button->setShortcut(QKeySequence(entry.second.second));
    vboxLayout3->addWidget(button);
    *entry.first = button;
  }
  vboxLayout->addWidget(FrameChatCapture);
  retranslateUi(dialog);
}

void ZelvoHostChat::retranslateUi(QDialog* dialog) {
  dialog->setWindowTitle(Tr("ZelvoHostChat", "Zelvo Host - Chat"));
  PushButtonChatEnd->setText(Tr("ZelvoHostChat", "&End"));
  PushButtonChatBackspace->setText(Tr("ZelvoHostChat", "Capture Backspace"));
  PushButtonChatTab->setText(Tr("ZelvoHostChat", "Capture Tab"));
  PushButtonChatEscape->setText(Tr("ZelvoHostChat", "Capture Escape"));
}

void ZelvoHostMessage::setupUi(QDialog* dialog) {
  dialog->setObjectName("ZelvoHostMessage");
  dialog->resize(339, 139);
  vboxLayout = Column(dialog, "vboxLayout");
  MessageFrame = new QFrame(dialog);
  MessageFrame->setObjectName("MessageFrame");
  vboxLayout1 = Column(MessageFrame, "vboxLayout1");
  MessageTextLabel = new QLabel(MessageFrame);
  MessageTextLabel->setObjectName("MessageTextLabel");
  MessageTextLabel->setTextFormat(Qt::PlainText);
  MessageTextLabel->setAlignment(Qt::AlignCenter);
  MessageTextLabel->setWordWrap(false);
  vboxLayout1->addWidget(MessageTextLabel);
  vboxLayout->addWidget(MessageFrame);
  hboxLayout = ButtonRow(dialog, vboxLayout, {{&MessagePushButtonOK, "MessagePushButtonOK"}});
  retranslateUi(dialog);
}

void ZelvoHostMessage::retranslateUi(QDialog* dialog) {
  dialog->setWindowTitle(Tr("ZelvoHostMessage", "Zelvo Host - Message"));
  MessageTextLabel->setText(Tr("ZelvoHostMessage", "This is the message"));
  MessagePushButtonOK->setText(Tr("ZelvoHostMessage", "OK"));
}

void ZelvoHostPassword::setupUi(QDialog* dialog) {
  dialog->setObjectName("ZelvoHostPassword");
  dialog->resize(244, 134);
  vboxLayout = Column(dialog, "vboxLayout", 11);
  FramePassword = new QFrame(dialog);
  FramePassword->setObjectName("FramePassword");
  vboxLayout1 = Column(FramePassword, "vboxLayout1");
  TextLabelPassword = new QLabel(FramePassword);
  TextLabelPassword->setObjectName("TextLabelPassword");
  TextLabelPassword->setWordWrap(false);
  vboxLayout1->addWidget(TextLabelPassword);
  LineEditPassword = new QLineEdit(FramePassword);
  LineEditPassword->setObjectName("LineEditPassword");
  LineEditPassword->setEchoMode(QLineEdit::Password);
  vboxLayout1->addWidget(LineEditPassword);
  vboxLayout->addWidget(FramePassword);
  hboxLayout = ButtonRow(dialog, vboxLayout,
                         {{&PushButtonPasswordOK, "PushButtonPasswordOK"},
                          {&PushButtonPasswordCancel, "PushButtonPasswordCancel"}});
  retranslateUi(dialog);
}

void ZelvoHostPassword::retranslateUi(QDialog* dialog) {
  dialog->setWindowTitle(Tr("ZelvoHostPassword", "Zelvo Host - Password"));
  TextLabelPassword->setText(Tr("ZelvoHostPassword", "Enter password:"));
  PushButtonPasswordOK->setText(Tr("ZelvoHostPassword", "OK"));
  PushButtonPasswordCancel->setText(Tr("ZelvoHostPassword", "Cancel"));
}

void ZelvoHostClose::setupUi(QDialog* dialog) {
  dialog->setObjectName("ZelvoHostClose");
  dialog->resize(459, 98);
  vboxLayout = Column(dialog, "vboxLayout");
  FrameClose = new QFrame(dialog);
  FrameClose->setObjectName("FrameClose");
  vboxLayout1 = Column(FrameClose, "vboxLayout1");
  TextLabelClose = new QLabel(FrameClose);
  TextLabelClose->setObjectName("TextLabelClose");
  TextLabelClose->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  TextLabelClose->setAlignment(Qt::AlignCenter);
  TextLabelClose->setWordWrap(false);
  vboxLayout1->addWidget(TextLabelClose);
  vboxLayout->addWidget(FrameClose);
  hboxLayout = ButtonRow(dialog, vboxLayout,
                         {{&PushButtonYes, "PushButtonYes"}, {&PushButtonNo, "PushButtonNo"}});
  retranslateUi(dialog);
}

void ZelvoHostClose::retranslateUi(QDialog* dialog) {
  dialog->setWindowTitle(Tr("ZelvoHostClose", "Zelvo Host - Warning"));
  TextLabelClose->setText(Tr(
      "ZelvoHostClose",
      "You are currently being remote controlled.  Are you sure you want to exit?"));
  PushButtonYes->setText(Tr("ZelvoHostClose", "&Yes"));
  PushButtonNo->setText(Tr("ZelvoHostClose", "&No"));
}

}  // namespace Ui

namespace {

// Escape reported on its release and kept from the dialog's own handling.
void WatchEscape(QDialog* dialog, ZelvoHostKeyboard& keyboard) {
  keyboard.AttachTarget(dialog);
  keyboard.AddKey(Qt::Key_Escape, true);
}

}  // namespace

// ---- confirm access

ZelvoHostConfirm::ZelvoHostConfirm(QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags) {
  setupUi(this);
  connect(PushButtonConfirmNo, &QPushButton::clicked, this,
          &ZelvoHostConfirm::PushButtonConfirmNo_clicked);
  connect(PushButtonConfirmYes, &QPushButton::clicked, this,
          &ZelvoHostConfirm::PushButtonConfirmYes_clicked);
  init();
}

ZelvoHostConfirm::~ZelvoHostConfirm() {
  destroy();
}

void ZelvoHostConfirm::init() {
  promptTemplate = TextLabelConfirm->text();
  TextLabelConfirm->setText(QString());
  WatchEscape(this, keyboard);
  connect(&keyboard, &ZelvoHostKeyboard::KeyUp, this, &ZelvoHostConfirm::OnKeyUp);
}

void ZelvoHostConfirm::destroy() {
  keyboard.ReleaseTarget();
}

void ZelvoHostConfirm::SetUser(QString User) {
  // One substitution: a name holding "%1" or "%2" is shown as it is.
  TextLabelConfirm->setText(promptTemplate.arg(User, 0, QLatin1Char(' ')));
  FitToLabel(this, TextLabelConfirm);
}

void ZelvoHostConfirm::languageChange() {
  retranslateUi(this);
}

void ZelvoHostConfirm::closeEvent(QCloseEvent* event) {
  event->ignore();
}

void ZelvoHostConfirm::PushButtonConfirmNo_clicked() {
  emit SendDeny();
}

void ZelvoHostConfirm::PushButtonConfirmYes_clicked() {
  emit SendAccept();
}

void ZelvoHostConfirm::OnKeyUp(int, int) {
  emit SendDeny();
}

// ---- chat

ZelvoHostChat::ZelvoHostChat(QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags) {
  setupUi(this);
  connect(PushButtonChatEnd, &QPushButton::clicked, this, &ZelvoHostChat::OnQuit);
  init();
}

ZelvoHostChat::~ZelvoHostChat() {
  destroy();
}

void ZelvoHostChat::init() {
  localText.clear();
  remoteText.clear();
  keyboard.AttachTarget(this);
  for (const int key : {Qt::Key_Escape, Qt::Key_Backspace, Qt::Key_Enter, Qt::Key_Return})
    keyboard.AddKey(key, true);
  keyboard.CaptureChars();
  connect(&keyboard, &ZelvoHostKeyboard::KeyDown, this, &ZelvoHostChat::OnKeyDown);
  connect(&keyboard, &ZelvoHostKeyboard::KeyUp, this, &ZelvoHostChat::OnKeyUp);
  connect(&keyboard, &ZelvoHostKeyboard::Chars, this, &ZelvoHostChat::OnChars);
}

void ZelvoHostChat::destroy() {
  keyboard.ReleaseTarget();
}

void ZelvoHostChat::languageChange() {
  retranslateUi(this);
}

void ZelvoHostChat::closeEvent(QCloseEvent* event) {
  event->ignore();
}

void ZelvoHostChat::ShowLocal(bool scroll) {
  TextEditChatHost->setText(localText);
  if (scroll) ScrollToEnd(TextEditChatHost);
}

void ZelvoHostChat::ShowRemote(bool scroll) {
  TextEditChatGuest->setText(remoteText);
  if (scroll) ScrollToEnd(TextEditChatGuest);
}

void ZelvoHostChat::OnChars(QString text) {
  localText += text;
  ShowLocal(true);
  emit SendChars(text);
}

void ZelvoHostChat::OnKeyDown(int key, int) {
  if (key != Qt::Key_Return && key != Qt::Key_Enter) return;
  localText += '\n';
  ShowLocal(true);
  emit SendEnter();
}

void ZelvoHostChat::OnKeyUp(int key, int) {
  if (key == Qt::Key_Escape) {
    emit SendEscape();
  } else if (key == Qt::Key_Backspace && !localText.isEmpty()) {
    localText.chop(1);
    ShowLocal(false);
    emit SendBackspace();
  }
}

void ZelvoHostChat::OnQuit() {
  emit SendEscape();
}

void ZelvoHostChat::OnReceiveEscape() {
  emit SendEscape();
}

void ZelvoHostChat::OnReceiveChars(QString text) {
  remoteText += text;
  ShowRemote(true);
}

void ZelvoHostChat::OnReceiveEnter() {
  remoteText += '\n';
  ShowRemote(true);
}

void ZelvoHostChat::OnReceiveBackspace() {
  if (remoteText.isEmpty()) return;
  remoteText.chop(1);
  ShowRemote(false);
}

// ---- message

ZelvoHostMessage::ZelvoHostMessage(QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags) {
  setupUi(this);
  connect(MessagePushButtonOK, &QPushButton::clicked, this, &ZelvoHostMessage::OnAccept);
  init();
}

ZelvoHostMessage::~ZelvoHostMessage() {
  destroy();
}

void ZelvoHostMessage::init() {
  MessageTextLabel->setText(QString());
  WatchEscape(this, keyboard);
  connect(&keyboard, &ZelvoHostKeyboard::KeyUp, this, &ZelvoHostMessage::OnKeyUp);
}

void ZelvoHostMessage::destroy() {
  keyboard.ReleaseTarget();
}

void ZelvoHostMessage::SetMessage(QString Message) {
  MessageTextLabel->setText(Message);
}

void ZelvoHostMessage::languageChange() {
  retranslateUi(this);
}

void ZelvoHostMessage::closeEvent(QCloseEvent* event) {
  event->ignore();
}

void ZelvoHostMessage::OnKeyUp(int, int) {
  emit Accept();
}

void ZelvoHostMessage::OnAccept() {
  emit Accept();
}

// ---- password

ZelvoHostPassword::ZelvoHostPassword(QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags) {
  setupUi(this);
  connect(PushButtonPasswordOK, &QPushButton::clicked, this, &ZelvoHostPassword::OnSubmit);
  connect(PushButtonPasswordCancel, &QPushButton::clicked, this, &ZelvoHostPassword::OnCancel);
  init();
}

ZelvoHostPassword::~ZelvoHostPassword() {
  destroy();
}

void ZelvoHostPassword::init() {
  WatchEscape(this, keyboard);
  connect(&keyboard, &ZelvoHostKeyboard::KeyUp, this, &ZelvoHostPassword::OnKeyUp);
}

void ZelvoHostPassword::destroy() {
  keyboard.ReleaseTarget();
}

void ZelvoHostPassword::languageChange() {
  retranslateUi(this);
}

void ZelvoHostPassword::closeEvent(QCloseEvent* event) {
  event->ignore();
}

void ZelvoHostPassword::OnKeyUp(int, int) {
  emit Cancel();
}

void ZelvoHostPassword::OnSubmit() {
  emit Submit(LineEditPassword->text());
}

void ZelvoHostPassword::OnCancel() {
  emit Cancel();
}

// ---- exit confirmation

ZelvoHostClose::ZelvoHostClose(QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags) {
  setupUi(this);
  connect(PushButtonYes, &QPushButton::clicked, this, &ZelvoHostClose::PushButtonYes_clicked);
  connect(PushButtonNo, &QPushButton::clicked, this, &ZelvoHostClose::PushButtonNo_clicked);
  init();
}

ZelvoHostClose::~ZelvoHostClose() {
  destroy();
}

void ZelvoHostClose::init() {
  WatchEscape(this, keyboard);
  connect(&keyboard, &ZelvoHostKeyboard::KeyUp, this, &ZelvoHostClose::OnKeyUp);
}

void ZelvoHostClose::destroy() {
  keyboard.ReleaseTarget();
}

void ZelvoHostClose::languageChange() {
  retranslateUi(this);
}

void ZelvoHostClose::closeEvent(QCloseEvent* event) {
  event->ignore();
}

void ZelvoHostClose::OnKeyUp(int, int) {
  emit Cancel();
}

void ZelvoHostClose::PushButtonYes_clicked() {
  emit Accept();
}

void ZelvoHostClose::PushButtonNo_clicked() {
  emit Cancel();
}
