#include "editor/editor_dialogs.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QtDebug>

#include "editor/config_view_qt.hpp"

namespace {

const char kIconResource[] = ":/cfgpanel2.png";

// The OK / Cancel row used by every small form: a holder widget at a fixed
// place with a horizontal layout and a spacer after the buttons.
QWidget* MakeButtonRow(QDialog* dialog, const char* holderName, QRect geometry,
                       QHBoxLayout** layout, QPushButton** ok, QPushButton** cancel,
                       bool clearShortcuts) {
  auto* holder = new QWidget(dialog);
  holder->setObjectName(holderName);
  holder->setGeometry(geometry);
  *layout = MakeOkCancelLayout(holder, ok, cancel);
  holder->setLayout(*layout);
  if (clearShortcuts) {
    (*ok)->setShortcut(QKeySequence());
    (*cancel)->setShortcut(QKeySequence());
  }
  QObject::connect(*ok, &QPushButton::clicked, dialog, &QDialog::accept);
  QObject::connect(*cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  return holder;
}

void SetBackground(QLabel* label, const QColor& colour) {
  QPalette palette = label->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
    palette.setBrush(group, label->backgroundRole(), QBrush(colour, Qt::SolidPattern));
  label->setPalette(palette);
  label->setAutoFillBackground(true);
}

}  // namespace

QHBoxLayout* MakeOkCancelLayout(QWidget* owner, QPushButton** ok, QPushButton** cancel) {
  auto* layout = new QHBoxLayout();
  layout->setObjectName("hboxLayout");
  layout->setSpacing(6);
  layout->setContentsMargins(0, 0, 0, 0);
  *ok = new QPushButton(owner);
  (*ok)->setObjectName("buttonOk");
  (*ok)->setAutoDefault(true);
  (*ok)->setDefault(true);
  *cancel = new QPushButton(owner);
  (*cancel)->setObjectName("buttonCancel");
  (*cancel)->setAutoDefault(true);
  layout->addWidget(*ok);
  layout->addWidget(*cancel);
  layout->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  return layout;
}

bool ParseNumberWithin(const QString& text, bool hasMinimum, int minimum, bool hasMaximum,
                       int maximum, int* value) {
  bool ok = false;
  const int number = text.trimmed().toInt(&ok, 10);
  if (!ok || text.trimmed().isEmpty()) return false;
  if (hasMinimum && number < minimum) return false;
  if (hasMaximum && number > maximum) return false;
  *value = number;
  return true;
}

// ---------------------------------------------------------------------------
// Login

dialogloginBase::dialogloginBase(QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags) {
  if (objectName().isEmpty()) setObjectName("dialogloginBase");
  resize(408, 280);
  setWindowIcon(QIcon(QPixmap(kIconResource)));
  setSizeGripEnabled(true);
  Layout2 = MakeButtonRow(this, "Layout2", QRect(10, 240, 380, 29), &hboxLayout, &buttonOk,
                          &buttonCancel, false);
  TextLabel3 = new QLabel(this);
  TextLabel3->setObjectName("TextLabel3");
  TextLabel3->setGeometry(20, 160, 101, 21);
  TextLabel2 = new QLabel(this);
  TextLabel2->setObjectName("TextLabel2");
  TextLabel2->setGeometry(20, 110, 101, 21);
  LineEditPassword = new QLineEdit(this);
  LineEditPassword->setObjectName("LineEditPassword");
  LineEditPassword->setGeometry(130, 160, 251, 21);
  LineEditPassword->setEchoMode(QLineEdit::Password);
  LineEditUsername = new QLineEdit(this);
  LineEditUsername->setObjectName("LineEditUsername");
  LineEditUsername->setGeometry(130, 110, 251, 21);
  TextLabel1 = new QLabel(this);
  TextLabel1->setObjectName("TextLabel1");
  TextLabel1->setGeometry(20, 30, 361, 51);
  setTabOrder(LineEditUsername, LineEditPassword);
  setTabOrder(LineEditPassword, buttonOk);
  setTabOrder(buttonOk, buttonCancel);
  retranslateUi();
}

void dialogloginBase::retranslateUi() {
  setWindowTitle(tr("Zelvo Host Configuration - Login"));
  buttonOk->setText(tr("&OK"));
  buttonCancel->setText(tr("&Cancel"));
  TextLabel3->setText(tr("Password"));
  TextLabel2->setText(tr("Username"));
  TextLabel1->setText(tr("Select account for changing configuration"));
  LineEditUsername->setText(QString());
}

void dialogloginBase::languageChange() {
  retranslateUi();
}

dialoglogin::dialoglogin(QWidget* parent, const char*, bool, Qt::WindowFlags flags)
    : dialogloginBase(parent, flags) {
  LineEditUsername->setText(QString::fromUtf8(qgetenv("USER")));
  LineEditUsername->setFocus(Qt::OtherFocusReason);
}

// ---------------------------------------------------------------------------
// Maintenance password

DialogEnterMaintenancePassword::DialogEnterMaintenancePassword(QWidget* parent, const char*, bool,
                                                               Qt::WindowFlags flags)
    : QDialog(parent, flags) {
  if (objectName().isEmpty()) setObjectName("DialogEnterMaintenancePassword");
  resize(392, 279);
  setWindowIcon(QIcon(QPixmap("image0")));
  setSizeGripEnabled(true);
  Layout5 = MakeButtonRow(this, "Layout5", QRect(20, 240, 350, 27), &hboxLayout, &buttonOk,
                          &buttonCancel, true);
  TextLabel = new QLabel(this);
  TextLabel->setObjectName("TextLabel");
  TextLabel->setGeometry(20, 50, 350, 30);
  TextLabel->setAlignment(Qt::AlignVCenter);
  TextLabel_2 = new QLabel(this);
  TextLabel_2->setObjectName("TextLabel_2");
  TextLabel_2->setGeometry(20, 90, 350, 30);
  TextLabel_2->setAlignment(Qt::AlignVCenter);
  LineEditMaintenancePassword = new QLineEdit(this);
  LineEditMaintenancePassword->setObjectName("LineEditMaintenancePassword");
  LineEditMaintenancePassword->setGeometry(20, 150, 350, 21);
  LineEditMaintenancePassword->setEchoMode(QLineEdit::Password);
  retranslateUi();
}

void DialogEnterMaintenancePassword::retranslateUi() {
  setWindowTitle(tr("Maintenance Password"));
  buttonOk->setText(tr("OK"));
  buttonCancel->setText(tr("Cancel"));
  TextLabel->setText(tr("This configuration is protected."));
  TextLabel_2->setText(tr("Please enter the maintenance password"));
}

void DialogEnterMaintenancePassword::languageChange() {
  retranslateUi();
}

// ---------------------------------------------------------------------------
// Attribute editor forms

DialogEditCommon::DialogEditCommon(QWidget* parent, Qt::WindowFlags flags, const char* name)
    : QDialog(parent, flags) {
  if (objectName().isEmpty()) setObjectName(name);
  resize(383, 279);
  setWindowIcon(QIcon(QPixmap("image0")));
  setSizeGripEnabled(true);
  Layout5 = MakeButtonRow(this, "Layout5", QRect(20, 240, 350, 27), &hboxLayout, &buttonOk,
                          &buttonCancel, true);
}

QLabel* DialogEditCommon::MakeLabel(const char* name, int x, int y, int w, int h) {
  auto* label = new QLabel(this);
  label->setObjectName(name);
  label->setGeometry(x, y, w, h);
  label->setWordWrap(false);
  return label;
}

QLineEdit* DialogEditCommon::MakeLineEdit(const char* name, int x, int y, int w, int h) {
  auto* edit = new QLineEdit(this);
  edit->setObjectName(name);
  edit->setGeometry(x, y, w, h);
  return edit;
}

DialogEditBool::DialogEditBool(QWidget* parent, Qt::WindowFlags flags)
    : DialogEditCommon(parent, flags, "DialogEditBool") {
  TextLabelAttName = MakeLabel("TextLabelAttName", 20, 50, 481, 21);
  CheckBoxBool = new QCheckBox(this);
  CheckBoxBool->setObjectName("CheckBoxBool");
  CheckBoxBool->setGeometry(20, 120, 341, 31);
  retranslateUi();
}

void DialogEditBool::retranslateUi() {
  setWindowTitle(tr("Edit boolean attribute"));
  buttonOk->setText(tr("OK"));
  buttonCancel->setText(tr("Cancel"));
  TextLabelAttName->setText(tr("Name"));
  CheckBoxBool->setText(tr("CheckBox1"));
}

void DialogEditBool::LineEditAttNum_textChanged(const QString&) {
  qWarning("DialogEditBool::LineEditAttNum_textChanged( const QString &): Not implemented yet");
}

DialogEditEnum::DialogEditEnum(QWidget* parent, Qt::WindowFlags flags)
    : DialogEditCommon(parent, flags, "DialogEditEnum") {
  TextLabelAttName = MakeLabel("TextLabelAttName", 20, 50, 481, 21);
  ComboBoxEnum = new QComboBox(this);
  ComboBoxEnum->setObjectName("ComboBoxEnum");
  ComboBoxEnum->setGeometry(20, 100, 340, 21);
  retranslateUi();
}

void DialogEditEnum::retranslateUi() {
  setWindowTitle(tr("Edit enumerate attribute"));
  buttonOk->setText(tr("OK"));
  buttonCancel->setText(tr("Cancel"));
  TextLabelAttName->setText(tr("Name"));
}

void DialogEditEnum::LineEditAttNum_textChanged(const QString&) {
  qWarning("DialogEditEnum::LineEditAttNum_textChanged( const QString &): Not implemented yet");
}

DialogEditFkey::DialogEditFkey(QWidget* parent, Qt::WindowFlags flags)
    : DialogEditCommon(parent, flags, "DialogEditFkey") {
  TextLabelAttName = MakeLabel("TextLabelAttName", 20, 50, 481, 21);
  ComboBoxFkey = new QComboBox(this);
  ComboBoxFkey->setObjectName("ComboBoxFkey");
  ComboBoxFkey->setGeometry(20, 100, 340, 21);
  retranslateUi();
}

void DialogEditFkey::retranslateUi() {
  setWindowTitle(tr("Edit foreign key string attribute"));
  buttonOk->setText(tr("OK"));
  buttonCancel->setText(tr("Cancel"));
  TextLabelAttName->setText(tr("Name"));
}

void DialogEditFkey::LineEditAttNum_textChanged(const QString&) {
  qWarning("DialogEditFkey::LineEditAttNum_textChanged( const QString &): Not implemented yet");
}

DialogEditNumber::DialogEditNumber(QWidget* parent, Qt::WindowFlags flags)
    : DialogEditCommon(parent, flags, "DialogEditNumber") {
  TextLabelAttMin = MakeLabel("TextLabelAttMin", 20, 150, 150, 21);
  TextLabelAttName = MakeLabel("TextLabelAttName", 20, 50, 481, 21);
  TextLabelAttMax = MakeLabel("TextLabelAttMax", 20, 190, 150, 21);
  LineEditAttMax = MakeLineEdit("LineEditAttMax", 180, 190, 190, 21);
  LineEditAttMax->setEnabled(false);
  LineEditAttMin = MakeLineEdit("LineEditAttMin", 180, 150, 190, 21);
  LineEditAttMin->setEnabled(false);
  LineEditAttNum = MakeLineEdit("LineEditAttNum", 20, 110, 350, 21);
  connect(LineEditAttNum, &QLineEdit::textChanged, this,
          &DialogEditNumber::LineEditAttNum_textChanged);
  retranslateUi();
}

void DialogEditNumber::retranslateUi() {
  setWindowTitle(tr("Edit numeric attribute"));
  buttonOk->setText(tr("OK"));
  buttonCancel->setText(tr("Cancel"));
  TextLabelAttMin->setText(tr("Minimum"));
  TextLabelAttName->setText(tr("Name"));
  TextLabelAttMax->setText(tr("Maximum"));
}

DialogEditString::DialogEditString(QWidget* parent, Qt::WindowFlags flags)
    : DialogEditCommon(parent, flags, "DialogEditString") {
  LineEditAttMax = MakeLineEdit("LineEditAttMax", 180, 190, 190, 21);
  LineEditAttMax->setEnabled(false);
  LineEditAttMin = MakeLineEdit("LineEditAttMin", 180, 150, 190, 21);
  LineEditAttMin->setEnabled(false);
  TextLabelAttName = MakeLabel("TextLabelAttName", 20, 50, 481, 21);
  TextLabelAttMin = MakeLabel("TextLabelAttMin", 20, 150, 150, 21);
  TextLabelAttMax = MakeLabel("TextLabelAttMax", 20, 190, 150, 21);
  LineEditAttStr = MakeLineEdit("LineEditAttStr", 20, 110, 350, 21);
  connect(LineEditAttStr, &QLineEdit::textChanged, this,
          &DialogEditString::LineEditAttStr_textChanged);
  retranslateUi();
}

void DialogEditString::retranslateUi() {
  setWindowTitle(tr("Edit string attribute"));
  buttonOk->setText(tr("OK"));
  buttonCancel->setText(tr("Cancel"));
  TextLabelAttName->setText(tr("Name"));
  TextLabelAttMin->setText(tr("Minimum length"));
  TextLabelAttMax->setText(tr("Maximum length"));
}

DialogEditText::DialogEditText(QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags) {
  if (objectName().isEmpty()) setObjectName("DialogEditText");
  resize(600, 300);
  setWindowIcon(QIcon(QPixmap("image0")));
  setSizeGripEnabled(true);
  auto* grid = new QGridLayout(this);
  grid->setObjectName("gridLayout");
  grid->setSpacing(6);
  grid->setContentsMargins(11, 11, 11, 11);
  QHBoxLayout* row = MakeOkCancelLayout(this, &buttonOk, &buttonCancel);
  TextAttName = new QLabel(this);
  TextAttName->setObjectName("TextAttName");
  TextAttValue = new QPlainTextEdit(this);
  TextAttValue->setObjectName("TextAttValue");
  grid->addWidget(TextAttName, 0, 0, 1, 1);
  grid->addWidget(TextAttValue, 1, 0, 1, 1);
  grid->addLayout(row, 2, 0, 1, 1);
  connect(buttonOk, &QPushButton::clicked, this, &DialogEditText::TextAttValue_accept);
  connect(buttonCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(TextAttValue, &QPlainTextEdit::textChanged, this,
          &DialogEditText::TextAttValue_textChanged);
  retranslateUi();
}

void DialogEditText::retranslateUi() {
  setWindowTitle(tr("Edit text attribute"));
  buttonOk->setText(tr("OK"));
  buttonOk->setShortcut(QKeySequence());
  buttonCancel->setText(tr("Cancel"));
  buttonCancel->setShortcut(QKeySequence());
  TextAttName->setText(tr("Name"));
}

void DialogEditText::TextAttValue_accept() {
  TextAttValue->setPlainText(TextAttValue->toPlainText().trimmed());
  accept();
}

// ---------------------------------------------------------------------------
// Attribute editors

cfgxDialogEditBool::cfgxDialogEditBool(KyXmlAttributeNumber* attribute, QWidget* parent,
                                       const char* name, bool, Qt::WindowFlags flags)
    : DialogEditBool(parent, flags), attribute_(attribute) {
  const QString label = QString::fromLatin1(name != nullptr ? name : "");
  TextLabelAttName->setText(label);
  CheckBoxBool->setText(label);
  CheckBoxBool->setChecked(attribute_->GetValue() != 0);
  CheckBoxBool->setFocus();
}

bool cfgxDialogEditBool::GetValue() const {
  return CheckBoxBool->isChecked();
}

cfgxDialogEditEnum::cfgxDialogEditEnum(KyXmlAttributeNumber* attribute, const char* enumNames,
                                       QWidget* parent, const char* name, bool,
                                       Qt::WindowFlags flags)
    : DialogEditEnum(parent, flags), attribute_(attribute), enumNames_(enumNames) {
  TextLabelAttName->setText(QString::fromLatin1(name != nullptr ? name : ""));
  KyXmlAttributeSyntax* syntax = attribute_->GetSyntax();
  const unsigned count = syntax != nullptr ? syntax->GetNumEnumValues() : 0;
  for (unsigned i = 0; i < count; ++i) {
    const unsigned value = syntax->GetEnumValue(i);
    const char* text = KyXml::GetString(static_cast<int>(value), enumNames_);
    ComboBoxEnum->addItem(QString::fromUtf8(text != nullptr ? text : ""));
    if (value == attribute_->GetEnumValue()) ComboBoxEnum->setCurrentIndex(static_cast<int>(i));
  }
  ComboBoxEnum->setFocus();
}

unsigned cfgxDialogEditEnum::GetValue() const {
  KyXmlAttributeSyntax* syntax = attribute_->GetSyntax();
  const int index = ComboBoxEnum->currentIndex();
  return syntax != nullptr && index >= 0 ? syntax->GetEnumValue(static_cast<unsigned>(index)) : 0;
}

QString cfgxDialogEditEnum::GetValueName() const {
  const char* text = KyXml::GetString(static_cast<int>(GetValue()), enumNames_);
  return QString::fromLatin1(text != nullptr ? text : "");
}

cfgxDialogEditFkey::cfgxDialogEditFkey(KyXmlAttributeNumber* attribute, KyXmlConfig* config,
                                       QWidget* parent, const char* name, bool,
                                       Qt::WindowFlags flags)
    : DialogEditFkey(parent, flags), attribute_(attribute), config_(config) {
  TextLabelAttName->setText(QString::fromLatin1(name != nullptr ? name : ""));
  serials_.clear();
  const unsigned count = attribute_->GetNumFkeyValues(config_);
  for (unsigned i = 0; i < count; ++i) {
    const unsigned serial = attribute_->GetFkeySerial(static_cast<int>(i), config_);
    serials_.push_back(serial);
    ComboBoxFkey->addItem(Latin1Of(attribute_->GetFkeyString(serial, config_)));
    if (serial == attribute_->GetFkeySerial()) ComboBoxFkey->setCurrentIndex(static_cast<int>(i));
  }
  ComboBoxFkey->setFocus();
}

unsigned cfgxDialogEditFkey::GetSerial() const {
  const int index = ComboBoxFkey->currentIndex();
  return index >= 0 && static_cast<size_t>(index) < serials_.size() ? serials_[index] : 0;
}

QString cfgxDialogEditFkey::GetText() const {
  return ComboBoxFkey->currentText();
}

cfgxDialogEditNumber::cfgxDialogEditNumber(KyXmlAttributeNumber* attribute, QWidget* parent,
                                           const char* name, bool, Qt::WindowFlags flags)
    : DialogEditNumber(parent, flags), attribute_(attribute) {
  validator_ = new QIntValidator(this);
  LineEditAttNum->setValidator(validator_);
  TextLabelAttName->setText(QString::fromLatin1(name != nullptr ? name : ""));
  if (attribute_->HasMinimum()) {
    LineEditAttMin->setText(QString::number(attribute_->GetMinimum()));
    validator_->setBottom(attribute_->GetMinimum());
  }
  if (attribute_->HasMaximum()) {
    LineEditAttMax->setText(QString::number(attribute_->GetMaximum()));
    validator_->setTop(attribute_->GetMaximum());
  }
  LineEditAttNum->setText(QString::number(attribute_->GetValue()));
  LineEditAttNum_textChanged(LineEditAttNum->text());
  LineEditAttNum->setFocus();
}

void cfgxDialogEditNumber::LineEditAttNum_textChanged(const QString& text) {
  int value = 0;
  buttonOk->setEnabled(ParseNumberWithin(text, attribute_->HasMinimum(), attribute_->GetMinimum(),
                                         attribute_->HasMaximum(), attribute_->GetMaximum(),
                                         &value));
}

int cfgxDialogEditNumber::GetValue() const {
  int value = 0;
  if (!ParseNumberWithin(LineEditAttNum->text(), attribute_->HasMinimum(),
                         attribute_->GetMinimum(), attribute_->HasMaximum(),
                         attribute_->GetMaximum(), &value))
    return 0;
  return value;
}

QString cfgxDialogEditNumber::GetText() const {
  return LineEditAttNum->text();
}

cfgxDialogEditString::cfgxDialogEditString(KyXmlAttributeString* attribute, QWidget* parent,
                                           const char* name, bool, Qt::WindowFlags flags)
    : DialogEditString(parent, flags), attribute_(attribute) {
  TextLabelAttName->setText(QString::fromLatin1(name != nullptr ? name : ""));
  if (attribute_->HasPasswordBehaviour()) LineEditAttStr->setEchoMode(QLineEdit::Password);
  const KyString* value = attribute_->GetValue();
  if (value != nullptr && value->GetUcs1() != nullptr) {
    KyXmlAttributeSyntax* syntax = attribute_->GetSyntax();
    LineEditAttStr->setText(syntax != nullptr && syntax->IsHashed() ? QStringLiteral("***")
                                                                     : Latin1Of(value));
  }
  buttonOk->setEnabled(false);
  if (attribute_->HasMinimum()) LineEditAttMin->setText(QString::number(attribute_->GetMinimum()));
  if (attribute_->HasMaximum()) LineEditAttMax->setText(QString::number(attribute_->GetMaximum()));
  LineEditAttStr->setFocus();
}

void cfgxDialogEditString::LineEditAttStr_textChanged(const QString& text) {
  buttonOk->setEnabled(true);
  colour_ = QColor(0x00, 0xCC, 0x00);
  SetBackground(TextLabelAttMax, colour_);
  SetBackground(TextLabelAttMin, colour_);
  const QColor refused(0xFF, 0x88, 0x88);
  if (attribute_->HasMinimum() && text.length() < attribute_->GetMinimum()) {
    buttonOk->setEnabled(false);
    SetBackground(TextLabelAttMin, refused);
  }
  if (attribute_->HasMaximum() && text.length() > attribute_->GetMaximum()) {
    buttonOk->setEnabled(false);
    SetBackground(TextLabelAttMax, refused);
  }
}

QString cfgxDialogEditString::GetText() const {
  return LineEditAttStr->text();
}

cfgxDialogEditText::cfgxDialogEditText(KyXmlAttributeString* attribute, QWidget* parent,
                                       const char* name, bool, Qt::WindowFlags flags)
    : DialogEditText(parent, flags), attribute_(attribute) {
  TextAttName->setText(QString::fromLatin1(name != nullptr ? name : ""));
  const KyString* value = attribute_->GetValue();
  if (value != nullptr && value->GetUcs1() != nullptr) TextAttValue->setPlainText(Latin1Of(value));
  buttonOk->setEnabled(false);
  TextAttValue->setFocus();
  KyXmlAttributeSyntax* syntax = attribute_->GetSyntax();
  if (syntax != nullptr && syntax->IsReadOnly()) TextAttValue->setReadOnly(true);
}

void cfgxDialogEditText::TextAttValue_textChanged() {
  buttonOk->setEnabled(true);
}

QString cfgxDialogEditText::GetText() const {
  return TextAttValue->toPlainText();
}
