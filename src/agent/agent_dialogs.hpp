// The agent's dialogs that the engine opens: confirm access, chat, message,
// password and exit confirmation. Each is a QDialog joined with its form
// (built in code with fixed object names), owns a ZelvoHostKeyboard and
// answers through signals that the controller turns into messages. None of
// them can be closed from the title bar: only an answer or the controller
// ends one.
#pragma once

#include <QDialog>
#include <QString>

#include "agent/agent_keyboard.hpp"

class QCloseEvent;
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

// Asks the local user whether a guest may take control.
class ZelvoHostConfirm : public QDialog, public Ui::ZelvoHostConfirm {
  Q_OBJECT

 public:
  ZelvoHostConfirm(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
  ~ZelvoHostConfirm() override;

 signals:
  void SendAccept();
  void SendDeny();

 public slots:
  virtual void SetUser(QString User);
  virtual void languageChange();
  virtual void init();
  virtual void destroy();
  void closeEvent(QCloseEvent* event) override;
  virtual void PushButtonConfirmNo_clicked();
  virtual void PushButtonConfirmYes_clicked();
  virtual void OnKeyUp(int key, int State);

 private:
  ZelvoHostKeyboard keyboard;
  QString promptTemplate;
};

// Character-by-character chat with the guest.
class ZelvoHostChat : public QDialog, public Ui::ZelvoHostChat {
  Q_OBJECT

 public:
  ZelvoHostChat(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
  ~ZelvoHostChat() override;

 signals:
  void SendBackspace();
  void SendEscape();
  void SendChars(QString Chars);
  void SendEnter();

 public slots:
  virtual void OnReceiveEscape();
  virtual void OnReceiveChars(QString text);
  virtual void OnReceiveEnter();
  virtual void OnReceiveBackspace();
  virtual void languageChange();
  virtual void init();
  virtual void destroy();
  void closeEvent(QCloseEvent* event) override;
  virtual void OnKeyDown(int key, int State);
  virtual void OnKeyUp(int key, int State);
  virtual void OnChars(QString text);
  virtual void OnQuit();

 private:
  void ShowLocal(bool scroll);
  void ShowRemote(bool scroll);

  ZelvoHostKeyboard keyboard;
  QString localText;
  QString remoteText;
};

// A plain text with OK.
class ZelvoHostMessage : public QDialog, public Ui::ZelvoHostMessage {
  Q_OBJECT

 public:
  ZelvoHostMessage(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
  ~ZelvoHostMessage() override;

 signals:
  void Accept();

 public slots:
  virtual void SetMessage(QString Message);
  virtual void languageChange();
  virtual void init();
  virtual void destroy();
  void closeEvent(QCloseEvent* event) override;
  virtual void OnKeyUp(int key, int State);
  virtual void OnAccept();

 private:
  ZelvoHostKeyboard keyboard;
};

// Asks for the maintenance password (typed characters masked).
class ZelvoHostPassword : public QDialog, public Ui::ZelvoHostPassword {
  Q_OBJECT

 public:
  ZelvoHostPassword(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
  ~ZelvoHostPassword() override;

 signals:
  void Cancel();
  void Submit(QString Password);

 public slots:
  virtual void languageChange();
  virtual void init();
  virtual void destroy();
  void closeEvent(QCloseEvent* event) override;
  virtual void OnKeyUp(int key, int State);
  virtual void OnSubmit();
  virtual void OnCancel();

 private:
  ZelvoHostKeyboard keyboard;
};

// Confirms an exit of the host while the computer is remote controlled.
class ZelvoHostClose : public QDialog, public Ui::ZelvoHostClose {
  Q_OBJECT

 public:
  ZelvoHostClose(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
  ~ZelvoHostClose() override;

 signals:
  void Cancel();
  void Accept();

 public slots:
  virtual void languageChange();
  virtual void init();
  virtual void destroy();
  void closeEvent(QCloseEvent* event) override;
  virtual void OnKeyUp(int key, int State);
  virtual void PushButtonYes_clicked();
  virtual void PushButtonNo_clicked();

 private:
  ZelvoHostKeyboard keyboard;
};
