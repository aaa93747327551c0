// The editor's small dialogs: the login and maintenance-password dialogs and
// the attribute editors. Each is a form class (widgets with fixed object
// names, texts in retranslateUi) and, where it needs logic, a subclass that
// is filled from the attribute it edits and offers the result.
#pragma once

#include <QColor>
#include <QDialog>
#include <QIcon>
#include <QString>
#include <vector>

#include "config/kyxml/kyxml_config.hpp"

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QIntValidator;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;

// The editor's own icon, drawn at every usual icon size.
QIcon EditorIcon();

class dialogloginBase : public QDialog {
  Q_OBJECT
 public:
  explicit dialogloginBase(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
  QWidget* Layout2;
  QHBoxLayout* hboxLayout;
  QPushButton* buttonOk;
  QPushButton* buttonCancel;
  QLabel* TextLabel3;
  QLabel* TextLabel2;
  QLineEdit* LineEditPassword;
  QLineEdit* LineEditUsername;
  QLabel* TextLabel1;

 public slots:
  virtual void languageChange() { retranslateUi(); }

 protected:
  void retranslateUi();
};

// Asks for the local account; the user-name field starts with $USER.
class dialoglogin : public dialogloginBase {
  Q_OBJECT
 public:
  dialoglogin(QWidget* parent, const char* name, bool modal, Qt::WindowFlags flags);
};

class DialogEnterMaintenancePassword : public QDialog {
  Q_OBJECT
 public:
  DialogEnterMaintenancePassword(QWidget* parent, const char* name, bool modal,
                                 Qt::WindowFlags flags);
  QWidget* Layout5;
  QHBoxLayout* hboxLayout;
  QPushButton* buttonOk;
  QPushButton* buttonCancel;
  QLabel* TextLabel;
  QLabel* TextLabel_2;
  QLineEdit* LineEditMaintenancePassword;

 public slots:
  virtual void languageChange() { retranslateUi(); }

 protected:
  void retranslateUi();
};

// Common part of the boolean, enumeration, foreign-key, number and string
// forms: the dialog settings, the button row and the texts all five carry
// (window title, buttons, the attribute's name), translated in the context
// of the form, whose class name is `form`.
class DialogEditCommon : public QDialog {
  Q_OBJECT
 public:
  DialogEditCommon(QWidget* parent, Qt::WindowFlags flags, const char* form, const char* title);
  QWidget* Layout5;
  QHBoxLayout* hboxLayout;
  QPushButton* buttonOk;
  QPushButton* buttonCancel;
  QLabel* TextLabelAttName = nullptr;

 public slots:
  virtual void languageChange() { retranslateUi(); }

 protected:
  // The common texts; a form with more texts adds its own after them.
  virtual void retranslateUi();

 private:
  const char* form_;
  const char* title_;
};

class DialogEditBool : public DialogEditCommon {
  Q_OBJECT
 public:
  explicit DialogEditBool(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
  QCheckBox* CheckBoxBool;
 public slots:
  virtual void LineEditAttNum_textChanged(const QString&);

 protected:
  void retranslateUi() override;
};

class DialogEditEnum : public DialogEditCommon {
  Q_OBJECT
 public:
  explicit DialogEditEnum(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
  QComboBox* ComboBoxEnum;
 public slots:
  virtual void LineEditAttNum_textChanged(const QString&);
};

class DialogEditFkey : public DialogEditCommon {
  Q_OBJECT
 public:
  explicit DialogEditFkey(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
  QComboBox* ComboBoxFkey;
 public slots:
  virtual void LineEditAttNum_textChanged(const QString&);
};

class DialogEditNumber : public DialogEditCommon {
  Q_OBJECT
 public:
  explicit DialogEditNumber(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
  QLabel* TextLabelAttMin;
  QLabel* TextLabelAttMax;
  QLineEdit* LineEditAttMax;
  QLineEdit* LineEditAttMin;
  QLineEdit* LineEditAttNum;
 public slots:
  virtual void LineEditAttNum_textChanged(const QString&) {}

 protected:
  void retranslateUi() override;
};

class DialogEditString : public DialogEditCommon {
  Q_OBJECT
 public:
  explicit DialogEditString(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
  QLineEdit* LineEditAttMax;
  QLineEdit* LineEditAttMin;
  QLabel* TextLabelAttMin;
  QLabel* TextLabelAttMax;
  QLineEdit* LineEditAttStr;
 public slots:
  virtual void LineEditAttNum_textChanged(const QString&) {}
  virtual void LineEditAttStr_textChanged(const QString&) {}

 protected:
  void retranslateUi() override;
};

class DialogEditText : public QDialog {
  Q_OBJECT
 public:
  explicit DialogEditText(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
  QPushButton* buttonOk;
  QPushButton* buttonCancel;
  QLabel* TextAttName;
  QPlainTextEdit* TextAttValue;
 public slots:
  virtual void TextAttValue_textChanged() {}
  virtual void TextAttValue_accept();
  virtual void languageChange() { retranslateUi(); }

 protected:
  void retranslateUi();
};

class cfgxDialogEditBool : public DialogEditBool {
  Q_OBJECT
 public:
  cfgxDialogEditBool(KyXmlAttributeNumber* attribute, QWidget* parent, const char* name,
                     bool modal, Qt::WindowFlags flags);
  bool GetValue() const;

 private:
  KyXmlAttributeNumber* attribute_;
};

class cfgxDialogEditEnum : public DialogEditEnum {
  Q_OBJECT
 public:
  cfgxDialogEditEnum(KyXmlAttributeNumber* attribute, const char* enumNames, QWidget* parent,
                     const char* name, bool modal, Qt::WindowFlags flags);
  unsigned GetValue() const;
  QString GetValueName() const;

 private:
  KyXmlAttributeNumber* attribute_;
  const char* enumNames_;
};

class cfgxDialogEditFkey : public DialogEditFkey {
  Q_OBJECT
 public:
  cfgxDialogEditFkey(KyXmlAttributeNumber* attribute, KyXmlConfig* config, QWidget* parent,
                     const char* name, bool modal, Qt::WindowFlags flags);
  unsigned GetSerial() const;
  QString GetText() const;

 private:
  KyXmlAttributeNumber* attribute_;
  KyXmlConfig* config_;
  std::vector<unsigned> serials_;
};

// The value is the text read as a decimal number, 0 when it is none (an
// emptied field). The validator keeps most values outside the limits from
// being typed, but not all: one with no more digits than the limit (11 with
// a maximum of 10, 0 with a minimum of 1) or an emptied field passes it. So
// OK is enabled only while the value is within the limits: an accepted run
// never returns a value outside them.
class cfgxDialogEditNumber : public DialogEditNumber {
  Q_OBJECT
 public:
  cfgxDialogEditNumber(KyXmlAttributeNumber* attribute, QWidget* parent, const char* name,
                       bool modal, Qt::WindowFlags flags);
  int GetValue() const;
  QString GetText() const;
 public slots:
  void LineEditAttNum_textChanged(const QString& text) override;

 private:
  KyXmlAttributeNumber* attribute_;
  QIntValidator* validator_;
};

class cfgxDialogEditString : public DialogEditString {
  Q_OBJECT
 public:
  cfgxDialogEditString(KyXmlAttributeString* attribute, QWidget* parent, const char* name,
                       bool modal, Qt::WindowFlags flags);
  QString GetText() const;
 public slots:
  void LineEditAttStr_textChanged(const QString& text) override;

 private:
  KyXmlAttributeString* attribute_;
};

class cfgxDialogEditText : public DialogEditText {
  Q_OBJECT
 public:
  cfgxDialogEditText(KyXmlAttributeString* attribute, QWidget* parent, const char* name,
                     bool modal, Qt::WindowFlags flags);
  QString GetText() const;
 public slots:
  void TextAttValue_textChanged() override;

 private:
  KyXmlAttributeString* attribute_;
};

// The OK / Cancel row of the editor's dialogs: a horizontal layout (spacing
// 6, no margins) holding both buttons (children of `owner`, auto-default, OK
// the default button) and an expanding spacer after them.
QHBoxLayout* MakeOkCancelLayout(QWidget* owner, QPushButton** ok, QPushButton** cancel);
