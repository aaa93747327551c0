// Dialogs of the host's portal functions and of the desktop permissions: the
// host UUID conflict, the portal access-rights warning and the permissions
// the host lacks. Like the other dialogs they answer through signals that
// the controller turns into messages.
#pragma once

#include <QDialog>
#include <cstdint>

#include "agent/agent_dialogs.hpp"

class QCheckBox;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace Ui {

// The same frame, label and two buttons as the exit confirmation.
class ZelvoHostConflict : public ZelvoHostClose {
 public:
  void setupUi(QDialog* dialog);
  void retranslateUi(QDialog* dialog);
};

class guest_access_warning {
 public:
  QVBoxLayout* verticalLayout_2;
  QGridLayout* gridLayout;
  QLabel* label;
  QLabel* message;
  QCheckBox* checkBox;
  QHBoxLayout* horizontalLayout2;
  QPushButton* accept_button;
  void setupUi(QDialog* dialog);
  void retranslateUi(QDialog* dialog);
};

class ZelvoHostPermissions {
 public:
  struct Section {
    QWidget* widget;
    QVBoxLayout* layout;
    QLabel* title;
    QHBoxLayout* row;
    QLabel* description;
    QPushButton* button;
    QPushButton* hint;
    QFrame* line;
  };
  QVBoxLayout* verticalLayout;
  QHBoxLayout* TitleLayout;
  QLabel* label_ZelvoLogo;
  QLabel* label_TitleMessage;
  Section Accessibility;
  Section ScreenRecording;
  Section FullDiskAccess;
  QLabel* MorInformation;
  void setupUi(QDialog* dialog);
  void retranslateUi(QDialog* dialog);
};

}  // namespace Ui

// Another host uses this host's UUID: keep the new one or restore the old.
// It has no key filter: Escape or a close request hides it without an answer.
class ZelvoHostConflict : public ZelvoHostFormDialog<Ui::ZelvoHostConflict> {
  Q_OBJECT

 public:
  ZelvoHostConflict(QWidget* parent = nullptr, Qt::WindowFlags flags = {});

 signals:
  void Cancel();
  void Accept();

 protected slots:
  virtual void languageChange() { retranslateUi(this); }

 private slots:
  virtual void PushButtonYes_clicked() { emit Accept(); }
  virtual void PushButtonNo_clicked() { emit Cancel(); }
};

// The portal's access rights take the place of the host's own guest access
// method. Ok answers with the check box's state; Escape answers false.
class AccessRightsNotification : public ZelvoHostDialog<Ui::guest_access_warning> {
  Q_OBJECT

 public:
  AccessRightsNotification(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
  ~AccessRightsNotification() override { destroy(); }

 signals:
  void SendOk(bool dontShowAgain);

 protected slots:
  virtual void languageChange() { retranslateUi(this); }

 private slots:
  virtual void init();
  virtual void destroy() { keyboard.ReleaseTarget(); }
  virtual void PushButtonOk_clicked() { emit SendOk(dontShowAgain); }
  virtual void CheckBox_stateChanged(int state) { dontShowAgain = state != 0; }
  virtual void OnKeyUp(int Key, int State) { emit SendOk(false); }

 protected:
  void closeEvent(QCloseEvent* e) override { e->ignore(); }

 private:
  bool dontShowAgain = false;
};

// One section per permission the host lacks; each button asks the engine to
// open that permission's settings, each hint button shows the steps.
class ZelvoHostPermissions : public ZelvoHostFormDialog<Ui::ZelvoHostPermissions> {
  Q_OBJECT

 public:
  ZelvoHostPermissions(QWidget* parent = nullptr, Qt::WindowFlags flags = {});

  void SetNeededPermissions(uint8_t mask) { neededPermissions = mask; }
  uint8_t NeededPermissions() const { return neededPermissions; }
  void HideAccessibility() { HideSection(Accessibility); }
  void HideScreenRecording() { HideSection(ScreenRecording); }
  void HideFullDiskAccess() { HideSection(FullDiskAccess); }

  // The help window of a permission bit (1, 2 or 4) once it was shown, else
  // null.
  static QDialog* helpWindow(uint8_t permission);

 signals:
  void SendConfigurePermissions(uint8_t permissions);
  void Close();

 protected slots:
  virtual void languageChange() { retranslateUi(this); }

 private slots:
  virtual void destroy() {}
  virtual void AccessibilityPermissionsButton_clicked();
  virtual void ScreenRecordingPermissionsButton_clicked();
  virtual void FullDiskAccessPermissionsButton_clicked();
  virtual void AccessibilityHint_clicked();
  virtual void ScreenRecordingHint_clicked();
  virtual void FullDiskAccessHint_clicked();

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void HideSection(Section& section);

  uint8_t neededPermissions = 0;
};
