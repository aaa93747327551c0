// The agent's dialogs that the engine opens: confirm access, chat, message,
// password and exit confirmation. Each is a QDialog joined with its form
// (built in code with fixed object names), owns a ZelvoHostKeyboard and
// answers through signals that the controller turns into messages. None of
// them can be closed from the title bar: only an answer or the controller
// ends one.
#pragma once

#include <QCloseEvent>
#include <QDialog>
#include <QString>

#include "agent/agent_keyboard.hpp"

class QFrame;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;
class QVBoxLayout;

namespace Ui {

class ZelvoHostConfirm {
 public:
  QVBoxLayout* vboxLayout;
  QVBoxLayout* verticalLayout;
  QLabel* TextLabelConfirm;
  QHBoxLayout* hboxLayout;
  QPushButton* PushButtonConfirmYes;
  QPushButton* PushButtonConfirmNo;
  void setupUi(QDialog* dialog);
  void retranslateUi(QDialog* dialog);
};

class ZelvoHostChat {
 public:
  QVBoxLayout* vboxLayout;
  QGroupBox* GroupBoxChatHost;
  QVBoxLayout* vboxLayout1;
  QTextEdit* TextEditChatHost;
  QGroupBox* GroupBoxChatGuest;
  QVBoxLayout* vboxLayout2;
  QTextEdit* TextEditChatGuest;
  QHBoxLayout* hboxLayout;
  QPushButton* PushButtonChatEnd;
  QFrame* FrameChatCapture;
  QVBoxLayout* vboxLayout3;
  QPushButton* PushButtonChatBackspace;
  QPushButton* PushButtonChatTab;
  QPushButton* PushButtonChatEscape;
  void setupUi(QDialog* dialog);
  void retranslateUi(QDialog* dialog);
};

class ZelvoHostMessage {
 public:
  QVBoxLayout* vboxLayout;
  QFrame* MessageFrame;
  QVBoxLayout* vboxLayout1;
  QLabel* MessageTextLabel;
  QHBoxLayout* hboxLayout;
  QPushButton* MessagePushButtonOK;
  void setupUi(QDialog* dialog);
  void retranslateUi(QDialog* dialog);
};

class ZelvoHostPassword {
 public:
  QVBoxLayout* vboxLayout;
  QFrame* FramePassword;
  QVBoxLayout* vboxLayout1;
  QLabel* TextLabelPassword;
  QLineEdit* LineEditPassword;
  QHBoxLayout* hboxLayout;
  QPushButton* PushButtonPasswordOK;
  QPushButton* PushButtonPasswordCancel;
  void setupUi(QDialog* dialog);
  void retranslateUi(QDialog* dialog);
};

class ZelvoHostClose {
 public:
  QVBoxLayout* vboxLayout;
  QFrame* FrameClose;
  QVBoxLayout* vboxLayout1;
  QLabel* TextLabelClose;
  QHBoxLayout* hboxLayout;
  QPushButton* PushButtonYes;
  QPushButton* PushButtonNo;
  void setupUi(QDialog* dialog);
  void retranslateUi(QDialog* dialog);
};

}  // namespace Ui

// The QDialog joined with its form, which the constructor builds (applying
// its texts). It adds no virtual operations and no meta-object entries, so
// each dialog keeps its own slots in its own order.
template <class Form>
class ZelvoHostFormDialog : public QDialog, public Form {
 protected:
  ZelvoHostFormDialog(QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags) {
    Form::setupUi(this);
  }
};

// What every dialog here shares: the dialog joined with its form and the key
// filter the dialog owns. The dialogs' one-line slot bodies stay with their
// declarations: languageChange() applies the form's texts again, destroy()
// releases the key filter (the destructor calls it) and closeEvent() refuses
// a close request from the window system.
template <class Form>
class ZelvoHostDialog : public ZelvoHostFormDialog<Form> {
 protected:
  ZelvoHostDialog(QWidget* parent, Qt::WindowFlags flags)
      : ZelvoHostFormDialog<Form>(parent, flags) {}

  // Escape reported to `onKeyUp` on its release and kept from the dialog's
  // own handling (which would reject and hide it).
  template <class Dialog>
  void WatchEscape(void (Dialog::*onKeyUp)(int, int)) {
    keyboard.AttachTarget(this);
    keyboard.AddKey(Qt::Key_Escape, true);
    QObject::connect(&keyboard, &ZelvoHostKeyboard::KeyUp, static_cast<Dialog*>(this), onKeyUp);
  }

  ZelvoHostKeyboard keyboard;
};

// Asks the local user whether a guest may take control.
class ZelvoHostConfirm : public ZelvoHostDialog<Ui::ZelvoHostConfirm> {
  Q_OBJECT

 public:
  ZelvoHostConfirm(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
  ~ZelvoHostConfirm() override { destroy(); }

 signals:
  void SendAccept();
  void SendDeny();

 public slots:
  virtual void SetUser(QString User);
  virtual void languageChange() { retranslateUi(this); }
  virtual void init();
  virtual void destroy() { keyboard.ReleaseTarget(); }
  void closeEvent(QCloseEvent* event) override { event->ignore(); }
  virtual void PushButtonConfirmNo_clicked() { emit SendDeny(); }
  virtual void PushButtonConfirmYes_clicked() { emit SendAccept(); }
  virtual void OnKeyUp(int key, int State) { emit SendDeny(); }

 private:
  QString promptTemplate;
};

// Character-by-character chat with the guest.
class ZelvoHostChat : public ZelvoHostDialog<Ui::ZelvoHostChat> {
  Q_OBJECT

 public:
  ZelvoHostChat(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
  ~ZelvoHostChat() override { destroy(); }

 signals:
  void SendBackspace();
  void SendEscape();
  void SendChars(QString Chars);
  void SendEnter();

 public slots:
  virtual void OnReceiveEscape() { emit SendEscape(); }
  virtual void OnReceiveChars(QString text);
  virtual void OnReceiveEnter();
  virtual void OnReceiveBackspace();
  virtual void languageChange() { retranslateUi(this); }
  virtual void init();
  virtual void destroy() { keyboard.ReleaseTarget(); }
  void closeEvent(QCloseEvent* event) override { event->ignore(); }
  virtual void OnKeyDown(int key, int State);
  virtual void OnKeyUp(int key, int State);
  virtual void OnChars(QString text);
  virtual void OnQuit() { emit SendEscape(); }

 private:
  QString localText;
  QString remoteText;
};

// A plain text with OK.
class ZelvoHostMessage : public ZelvoHostDialog<Ui::ZelvoHostMessage> {
  Q_OBJECT

 public:
  ZelvoHostMessage(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
  ~ZelvoHostMessage() override { destroy(); }

 signals:
  void Accept();

 public slots:
  virtual void SetMessage(QString Message);
  virtual void languageChange() { retranslateUi(this); }
  virtual void init();
  virtual void destroy() { keyboard.ReleaseTarget(); }
  void closeEvent(QCloseEvent* event) override { event->ignore(); }
  virtual void OnKeyUp(int key, int State) { emit Accept(); }
  virtual void OnAccept() { emit Accept(); }
};

// Asks for the maintenance password (typed characters masked).
class ZelvoHostPassword : public ZelvoHostDialog<Ui::ZelvoHostPassword> {
  Q_OBJECT

 public:
  ZelvoHostPassword(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
  ~ZelvoHostPassword() override { destroy(); }

 signals:
  void Cancel();
  void Submit(QString Password);

 public slots:
  virtual void languageChange() { retranslateUi(this); }
  virtual void init();
  virtual void destroy() { keyboard.ReleaseTarget(); }
  void closeEvent(QCloseEvent* event) override { event->ignore(); }
  virtual void OnKeyUp(int key, int State) { emit Cancel(); }
  virtual void OnSubmit();
  virtual void OnCancel() { emit Cancel(); }
};

// Confirms an exit of the host while the computer is remote controlled.
class ZelvoHostClose : public ZelvoHostDialog<Ui::ZelvoHostClose> {
  Q_OBJECT

 public:
  ZelvoHostClose(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
  ~ZelvoHostClose() override { destroy(); }

 signals:
  void Cancel();
  void Accept();

 public slots:
  virtual void languageChange() { retranslateUi(this); }
  virtual void init();
  virtual void destroy() { keyboard.ReleaseTarget(); }
  void closeEvent(QCloseEvent* event) override { event->ignore(); }
  virtual void OnKeyUp(int key, int State) { emit Cancel(); }
  virtual void PushButtonYes_clicked() { emit Accept(); }
  virtual void PushButtonNo_clicked() { emit Cancel(); }
};
