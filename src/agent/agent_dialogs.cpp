#include "agent/agent_dialogs.hpp"
#include "agent/chat_text.hpp"

#include <algorithm>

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

// A widget of the form, child of `parent` and the next item of `into`.
template <class Widget>
Widget* Add(QBoxLayout* into, QWidget* parent, const char* name) {
  auto* widget = new Widget(parent);
  widget->setObjectName(name);
  into->addWidget(widget);
  return widget;
}

// A frame of the dialog with a column of its own, the next item of `into`;
// gives the column.
QVBoxLayout* FramedColumn(QDialog* dialog, QBoxLayout* into, const char* name, QFrame** frame) {
  *frame = Add<QFrame>(into, dialog, name);
  return Column(*frame, "vboxLayout1");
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
    *button.first = Add<QPushButton>(row, dialog, button.second);
    (*button.first)->setMinimumWidth(80);
    (*button.first)->setDefault(first);
    (*button.first)->setAutoDefault(first);
    first = false;
  }
  row->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  into->addLayout(row);
  return row;
}

// The texts of one form, translated in the form's context.
struct FormTexts {
  const char* context;
  QString operator()(const char* text) const { return QCoreApplication::translate(context, text); }
};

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

// Shows one side of the chat, scrolled to its end after an addition.
void ShowText(QTextEdit* edit, const QString& text, bool scroll) {
  edit->setText(text);
  if (scroll) edit->verticalScrollBar()->setValue(edit->verticalScrollBar()->maximum());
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
  TextLabelConfirm = Add<QLabel>(verticalLayout, dialog, "TextLabelConfirm");
  TextLabelConfirm->setAlignment(Qt::AlignCenter);
  // The question wraps, and the dialog grows to show all of it.
  TextLabelConfirm->setWordWrap(true);
  vboxLayout->addLayout(verticalLayout);
  hboxLayout = ButtonRow(dialog, vboxLayout,
                         {{&PushButtonConfirmYes, "PushButtonConfirmYes"},
                          {&PushButtonConfirmNo, "PushButtonConfirmNo"}});
  retranslateUi(dialog);
}

void ZelvoHostConfirm::retranslateUi(QDialog* dialog) {
  const FormTexts text{"ZelvoHostConfirm"};
  dialog->setWindowTitle(text("Zelvo Host - Confirm Access"));
  TextLabelConfirm->setText(text("Do you want to allow %1 to remote control this computer?"));
  PushButtonConfirmYes->setText(text("&Yes"));
  PushButtonConfirmNo->setText(text("&No"));
}

void ZelvoHostChat::setupUi(QDialog* dialog) {
  dialog->setObjectName("ZelvoHostChat");
  dialog->resize(456, 332);
  vboxLayout = Column(dialog, "vboxLayout");
  GroupBoxChatHost = Add<QGroupBox>(vboxLayout, dialog, "GroupBoxChatHost");
  vboxLayout1 = Column(GroupBoxChatHost, "vboxLayout1");
  TextEditChatHost = Add<QTextEdit>(vboxLayout1, GroupBoxChatHost, "TextEditChatHost");
  TextEditChatHost->setReadOnly(true);
  // Keys go to the dialog, whose filter and capture shortcuts take them.
  TextEditChatHost->setFocusPolicy(Qt::NoFocus);
  TextEditChatHost->setUndoRedoEnabled(false);
  GroupBoxChatGuest = Add<QGroupBox>(vboxLayout, dialog, "GroupBoxChatGuest");
  vboxLayout2 = Column(GroupBoxChatGuest, "vboxLayout2");
  TextEditChatGuest = Add<QTextEdit>(vboxLayout2, GroupBoxChatGuest, "TextEditChatGuest");
  // Read-only but enabled, so the guest's text reads as plainly as the
  // user's own; without focus, so typing keeps going to the dialog.
  TextEditChatGuest->setReadOnly(true);
  TextEditChatGuest->setFocusPolicy(Qt::NoFocus);
  TextEditChatGuest->setUndoRedoEnabled(false);
  hboxLayout = ButtonRow(dialog, vboxLayout, {{&PushButtonChatEnd, "PushButtonChatEnd"}});
  PushButtonChatEnd->setMinimumWidth(0);
  PushButtonChatEnd->setFocusPolicy(Qt::NoFocus);
  FrameChatCapture = Add<QFrame>(vboxLayout, dialog, "FrameChatCapture");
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
    auto* button = Add<QPushButton>(vboxLayout3, FrameChatCapture, entry.second.first);
    button->setFocusPolicy(Qt::NoFocus);
    button->setAutoDefault(false);
    button->setShortcut(QKeySequence(entry.second.second));
    *entry.first = button;
  }
  retranslateUi(dialog);
}

void ZelvoHostChat::retranslateUi(QDialog* dialog) {
  const FormTexts text{"ZelvoHostChat"};
  dialog->setWindowTitle(text("Zelvo Host - Chat"));
  // Whose text each box holds.
  GroupBoxChatHost->setTitle(text("You"));
  GroupBoxChatGuest->setTitle(text("Guest"));
  PushButtonChatEnd->setText(text("&End"));
  PushButtonChatBackspace->setText(text("Capture Backspace"));
  PushButtonChatTab->setText(text("Capture Tab"));
  PushButtonChatEscape->setText(text("Capture Escape"));
}

void ZelvoHostMessage::setupUi(QDialog* dialog) {
  dialog->setObjectName("ZelvoHostMessage");
  dialog->resize(339, 139);
  vboxLayout = Column(dialog, "vboxLayout");
  vboxLayout1 = FramedColumn(dialog, vboxLayout, "MessageFrame", &MessageFrame);
  MessageTextLabel = Add<QLabel>(vboxLayout1, MessageFrame, "MessageTextLabel");
  MessageTextLabel->setTextFormat(Qt::PlainText);
  MessageTextLabel->setAlignment(Qt::AlignCenter);
  hboxLayout = ButtonRow(dialog, vboxLayout, {{&MessagePushButtonOK, "MessagePushButtonOK"}});
  retranslateUi(dialog);
}

void ZelvoHostMessage::retranslateUi(QDialog* dialog) {
  const FormTexts text{"ZelvoHostMessage"};
  dialog->setWindowTitle(text("Zelvo Host - Message"));
  MessageTextLabel->setText(text("This is the message"));
  MessagePushButtonOK->setText(text("OK"));
}

void ZelvoHostPassword::setupUi(QDialog* dialog) {
  dialog->setObjectName("ZelvoHostPassword");
  dialog->resize(244, 134);
  vboxLayout = Column(dialog, "vboxLayout", 11);
  vboxLayout1 = FramedColumn(dialog, vboxLayout, "FramePassword", &FramePassword);
  TextLabelPassword = Add<QLabel>(vboxLayout1, FramePassword, "TextLabelPassword");
  LineEditPassword = Add<QLineEdit>(vboxLayout1, FramePassword, "LineEditPassword");
  LineEditPassword->setEchoMode(QLineEdit::Password);
  hboxLayout = ButtonRow(dialog, vboxLayout,
                         {{&PushButtonPasswordOK, "PushButtonPasswordOK"},
                          {&PushButtonPasswordCancel, "PushButtonPasswordCancel"}});
  retranslateUi(dialog);
}

void ZelvoHostPassword::retranslateUi(QDialog* dialog) {
  const FormTexts text{"ZelvoHostPassword"};
  dialog->setWindowTitle(text("Zelvo Host - Password"));
  TextLabelPassword->setText(text("Enter password:"));
  PushButtonPasswordOK->setText(text("OK"));
  PushButtonPasswordCancel->setText(text("Cancel"));
}

void ZelvoHostClose::setupUi(QDialog* dialog) {
  dialog->setObjectName("ZelvoHostClose");
  dialog->resize(459, 98);
  vboxLayout = Column(dialog, "vboxLayout");
  vboxLayout1 = FramedColumn(dialog, vboxLayout, "FrameClose", &FrameClose);
  TextLabelClose = Add<QLabel>(vboxLayout1, FrameClose, "TextLabelClose");
  TextLabelClose->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  TextLabelClose->setAlignment(Qt::AlignCenter);
  hboxLayout = ButtonRow(dialog, vboxLayout,
                         {{&PushButtonYes, "PushButtonYes"}, {&PushButtonNo, "PushButtonNo"}});
  retranslateUi(dialog);
}

void ZelvoHostClose::retranslateUi(QDialog* dialog) {
  const FormTexts text{"ZelvoHostClose"};
  dialog->setWindowTitle(text("Zelvo Host - Warning"));
  TextLabelClose->setText(
      text("You are currently being remote controlled.  Are you sure you want to exit?"));
  PushButtonYes->setText(text("&Yes"));
  PushButtonNo->setText(text("&No"));
}

}  // namespace Ui

// ---- confirm access

ZelvoHostConfirm::ZelvoHostConfirm(QWidget* parent, Qt::WindowFlags flags)
    : ZelvoHostDialog(parent, flags) {
  connect(PushButtonConfirmNo, &QPushButton::clicked, this,
          &ZelvoHostConfirm::PushButtonConfirmNo_clicked);
  connect(PushButtonConfirmYes, &QPushButton::clicked, this,
          &ZelvoHostConfirm::PushButtonConfirmYes_clicked);
  init();
}

void ZelvoHostConfirm::init() {
  promptTemplate = TextLabelConfirm->text();
  TextLabelConfirm->setText(QString());
  WatchEscape(&ZelvoHostConfirm::OnKeyUp);
}

void ZelvoHostConfirm::SetUser(QString User) {
  // One substitution: a name holding "%1" or "%2" is shown as it is.
  TextLabelConfirm->setText(promptTemplate.arg(User, 0, QLatin1Char(' ')));
  FitToLabel(this, TextLabelConfirm);
}

// ---- chat

ZelvoHostChat::ZelvoHostChat(QWidget* parent, Qt::WindowFlags flags)
    : ZelvoHostDialog(parent, flags) {
  connect(PushButtonChatEnd, &QPushButton::clicked, this, &ZelvoHostChat::OnQuit);
  init();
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

void ZelvoHostChat::OnChars(QString text) {
  localText += text;
  ShowText(TextEditChatHost, localText, true);
  emit SendChars(text);
}

void ZelvoHostChat::OnKeyDown(int key, int) {
  if (key != Qt::Key_Return && key != Qt::Key_Enter) return;
  localText += '\n';
  ShowText(TextEditChatHost, localText, true);
  emit SendEnter();
}

void ZelvoHostChat::OnKeyUp(int key, int) {
  if (key == Qt::Key_Escape) {
    emit SendEscape();
  } else if (key == Qt::Key_Backspace && !localText.isEmpty()) {
    localText = agent::WithoutLastCharacter(localText);
    ShowText(TextEditChatHost, localText, false);
    emit SendBackspace();
  }
}

void ZelvoHostChat::OnReceiveChars(QString text) {
  remoteText += text;
  ShowText(TextEditChatGuest, remoteText, true);
}

void ZelvoHostChat::OnReceiveEnter() {
  remoteText += '\n';
  ShowText(TextEditChatGuest, remoteText, true);
}

void ZelvoHostChat::OnReceiveBackspace() {
  if (remoteText.isEmpty()) return;
  remoteText = agent::WithoutLastCharacter(remoteText);
  ShowText(TextEditChatGuest, remoteText, false);
}

// ---- message

ZelvoHostMessage::ZelvoHostMessage(QWidget* parent, Qt::WindowFlags flags)
    : ZelvoHostDialog(parent, flags) {
  connect(MessagePushButtonOK, &QPushButton::clicked, this, &ZelvoHostMessage::OnAccept);
  init();
}

void ZelvoHostMessage::init() {
  MessageTextLabel->setText(QString());
  WatchEscape(&ZelvoHostMessage::OnKeyUp);
}

void ZelvoHostMessage::SetMessage(QString Message) {
  MessageTextLabel->setText(Message);
}

// ---- password

ZelvoHostPassword::ZelvoHostPassword(QWidget* parent, Qt::WindowFlags flags)
    : ZelvoHostDialog(parent, flags) {
  connect(PushButtonPasswordOK, &QPushButton::clicked, this, &ZelvoHostPassword::OnSubmit);
  connect(PushButtonPasswordCancel, &QPushButton::clicked, this, &ZelvoHostPassword::OnCancel);
  init();
}

void ZelvoHostPassword::init() {
  WatchEscape(&ZelvoHostPassword::OnKeyUp);
}

void ZelvoHostPassword::OnSubmit() {
  emit Submit(LineEditPassword->text());
}

// ---- exit confirmation

ZelvoHostClose::ZelvoHostClose(QWidget* parent, Qt::WindowFlags flags)
    : ZelvoHostDialog(parent, flags) {
  connect(PushButtonYes, &QPushButton::clicked, this, &ZelvoHostClose::PushButtonYes_clicked);
  connect(PushButtonNo, &QPushButton::clicked, this, &ZelvoHostClose::PushButtonNo_clicked);
  init();
}

void ZelvoHostClose::init() {
  WatchEscape(&ZelvoHostClose::OnKeyUp);
}
