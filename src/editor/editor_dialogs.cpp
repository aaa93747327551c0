#include "editor/editor_dialogs.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QImage>
#include <QImageReader>
#include <QSpacerItem>
#include <QtDebug>

#include "editor/config_view_qt.hpp"

// The compiled-in picture lives in a static library: registered once, by the
// first look-up.
static void RegisterEditorImages() {
  static const bool registered = [] {
    Q_INIT_RESOURCE(editor_images);
    return true;
  }();
  (void)registered;
}

QIcon EditorIcon() {
  RegisterEditorImages();
  QIcon icon;
  // Each size drawn from the vector picture, none a scaled copy of another.
  for (const int side : {16, 22, 24, 32, 48, 64, 128, 256}) {
    QImageReader reader(":/cfgpanel.svg");
    reader.setScaledSize(QSize(side, side));
    const QImage image = reader.read();
    if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

namespace {
// The forms' own icon: a plain file name, looked up in the working directory
// (no icon when there is no such file).
const char kFormIcon[] = "image0";

// The settings every form shares: its object name unless it already has
// one, its size, the window icon and the size grip.
void SetUpForm(QDialog* dialog, const char* name, int width, int height, const char* icon) {
  if (dialog->objectName().isEmpty()) dialog->setObjectName(name);
  dialog->resize(width, height);
  if (icon != nullptr) dialog->setWindowIcon(QIcon(QPixmap(icon)));
  dialog->setSizeGripEnabled(true);
}

// A widget of the form at its fixed place.
template <class Widget>
Widget* Place(QWidget* parent, const char* name, QRect geometry) {
  auto* widget = new Widget(parent);
  widget->setObjectName(name);
  widget->setGeometry(geometry);
  return widget;
}

// Places of the attribute forms: the name above, the value, and the limits
// (a label and a field each that only shows the limit) below it.
const QRect kNameLabel(20, 50, 481, 21);
const QRect kValueField(20, 110, 350, 21);
const QRect kMinimumLabel(20, 150, 150, 21);
const QRect kMaximumLabel(20, 190, 150, 21);
const QRect kMinimumField(180, 150, 190, 21);
const QRect kMaximumField(180, 190, 190, 21);

// A field that only shows a limit.
QLineEdit* LimitField(QWidget* parent, const char* name, QRect geometry) {
  auto* field = Place<QLineEdit>(parent, name, geometry);
  field->setEnabled(false);
  return field;
}

// The OK / Cancel row used by every small form: a holder widget at a fixed
// place with a horizontal layout and a spacer after the buttons.
QWidget* MakeButtonRow(QDialog* dialog, const char* holderName, QRect geometry,
                       QHBoxLayout** layout, QPushButton** ok, QPushButton** cancel,
                       bool clearShortcuts) {
  auto* holder = Place<QWidget>(dialog, holderName, geometry);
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

// The label back in the style's own colours, as its parent has them.
void ClearBackground(QLabel* label) {
  label->setAutoFillBackground(false);
  label->setPalette(QPalette());
}

// The attribute's display name as the editors show it.
QString NameText(const char* name) {
  return QString::fromLatin1(name != nullptr ? name : "");
}

// The attribute's limits in the two fields that show them; a field stays
// empty where there is no limit.
void ShowLimits(const KyXmlAttribute* attribute, QLineEdit* minimum, QLineEdit* maximum) {
  if (attribute->HasMinimum()) minimum->setText(QString::number(attribute->GetMinimum()));
  if (attribute->HasMaximum()) maximum->setText(QString::number(attribute->GetMaximum()));
}

bool WithinLimits(const KyXmlAttribute* attribute, int value) {
  return (!attribute->HasMinimum() || value >= attribute->GetMinimum()) &&
         (!attribute->HasMaximum() || value <= attribute->GetMaximum());
}

// The attribute's value when it has a single-byte form, else null.
const KyString* StoredValue(const KyXmlAttributeString* attribute) {
  const KyString* value = attribute->GetValue();
  return value != nullptr && value->GetUcs1() != nullptr ? value : nullptr;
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

// ---------------------------------------------------------------------------
// Login

dialogloginBase::dialogloginBase(QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags) {
  SetUpForm(this, "dialogloginBase", 408, 280, nullptr);
  setWindowIcon(EditorIcon());
  Layout2 = MakeButtonRow(this, "Layout2", QRect(10, 240, 380, 29), &hboxLayout, &buttonOk,
                          &buttonCancel, false);
  TextLabel3 = Place<QLabel>(this, "TextLabel3", QRect(20, 160, 101, 21));
  TextLabel2 = Place<QLabel>(this, "TextLabel2", QRect(20, 110, 101, 21));
  LineEditPassword = Place<QLineEdit>(this, "LineEditPassword", QRect(130, 160, 251, 21));
  LineEditPassword->setEchoMode(QLineEdit::Password);
  LineEditUsername = Place<QLineEdit>(this, "LineEditUsername", QRect(130, 110, 251, 21));
  TextLabel1 = Place<QLabel>(this, "TextLabel1", QRect(20, 30, 361, 51));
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
  SetUpForm(this, "DialogEnterMaintenancePassword", 392, 279, kFormIcon);
  Layout5 = MakeButtonRow(this, "Layout5", QRect(20, 240, 350, 27), &hboxLayout, &buttonOk,
                          &buttonCancel, true);
  TextLabel = Place<QLabel>(this, "TextLabel", QRect(20, 50, 350, 30));
  TextLabel->setAlignment(Qt::AlignVCenter);
  TextLabel_2 = Place<QLabel>(this, "TextLabel_2", QRect(20, 90, 350, 30));
  TextLabel_2->setAlignment(Qt::AlignVCenter);
  LineEditMaintenancePassword =
      Place<QLineEdit>(this, "LineEditMaintenancePassword", QRect(20, 150, 350, 21));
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

// ---------------------------------------------------------------------------
// Attribute editor forms

DialogEditCommon::DialogEditCommon(QWidget* parent, Qt::WindowFlags flags, const char* form,
                                   const char* title)
    : QDialog(parent, flags), form_(form), title_(title) {
  SetUpForm(this, form, 383, 279, kFormIcon);
  Layout5 = MakeButtonRow(this, "Layout5", QRect(20, 240, 350, 27), &hboxLayout, &buttonOk,
                          &buttonCancel, true);
}

void DialogEditCommon::retranslateUi() {
  const auto text = [this](const char* source) {
    return QCoreApplication::translate(form_, source);
  };
  setWindowTitle(text(title_));
  buttonOk->setText(text("OK"));
  buttonCancel->setText(text("Cancel"));
  TextLabelAttName->setText(text("Name"));
}

DialogEditBool::DialogEditBool(QWidget* parent, Qt::WindowFlags flags)
    : DialogEditCommon(parent, flags, "DialogEditBool", "Edit boolean attribute") {
  TextLabelAttName = Place<QLabel>(this, "TextLabelAttName", kNameLabel);
  CheckBoxBool = Place<QCheckBox>(this, "CheckBoxBool", QRect(20, 120, 341, 31));
  retranslateUi();
}

void DialogEditBool::retranslateUi() {
  DialogEditCommon::retranslateUi();
  CheckBoxBool->setText(tr("CheckBox1"));
}

void DialogEditBool::LineEditAttNum_textChanged(const QString&) {
  qWarning("DialogEditBool::LineEditAttNum_textChanged( const QString &): Not implemented yet");
}

DialogEditEnum::DialogEditEnum(QWidget* parent, Qt::WindowFlags flags)
    : DialogEditCommon(parent, flags, "DialogEditEnum", "Edit enumerate attribute") {
  TextLabelAttName = Place<QLabel>(this, "TextLabelAttName", kNameLabel);
  ComboBoxEnum = Place<QComboBox>(this, "ComboBoxEnum", QRect(20, 100, 340, 21));
  retranslateUi();
}

void DialogEditEnum::LineEditAttNum_textChanged(const QString&) {
  qWarning("DialogEditEnum::LineEditAttNum_textChanged( const QString &): Not implemented yet");
}

DialogEditFkey::DialogEditFkey(QWidget* parent, Qt::WindowFlags flags)
    : DialogEditCommon(parent, flags, "DialogEditFkey", "Edit foreign key string attribute") {
  TextLabelAttName = Place<QLabel>(this, "TextLabelAttName", kNameLabel);
  ComboBoxFkey = Place<QComboBox>(this, "ComboBoxFkey", QRect(20, 100, 340, 21));
  retranslateUi();
}

void DialogEditFkey::LineEditAttNum_textChanged(const QString&) {
  qWarning("DialogEditFkey::LineEditAttNum_textChanged( const QString &): Not implemented yet");
}

DialogEditNumber::DialogEditNumber(QWidget* parent, Qt::WindowFlags flags)
    : DialogEditCommon(parent, flags, "DialogEditNumber", "Edit numeric attribute") {
  TextLabelAttMin = Place<QLabel>(this, "TextLabelAttMin", kMinimumLabel);
  TextLabelAttName = Place<QLabel>(this, "TextLabelAttName", kNameLabel);
  TextLabelAttMax = Place<QLabel>(this, "TextLabelAttMax", kMaximumLabel);
  LineEditAttMax = LimitField(this, "LineEditAttMax", kMaximumField);
  LineEditAttMin = LimitField(this, "LineEditAttMin", kMinimumField);
  LineEditAttNum = Place<QLineEdit>(this, "LineEditAttNum", kValueField);
  connect(LineEditAttNum, &QLineEdit::textChanged, this,
          &DialogEditNumber::LineEditAttNum_textChanged);
  retranslateUi();
}

void DialogEditNumber::retranslateUi() {
  DialogEditCommon::retranslateUi();
  TextLabelAttMin->setText(tr("Minimum"));
  TextLabelAttMax->setText(tr("Maximum"));
}

DialogEditString::DialogEditString(QWidget* parent, Qt::WindowFlags flags)
    : DialogEditCommon(parent, flags, "DialogEditString", "Edit string attribute") {
  LineEditAttMax = LimitField(this, "LineEditAttMax", kMaximumField);
  LineEditAttMin = LimitField(this, "LineEditAttMin", kMinimumField);
  TextLabelAttName = Place<QLabel>(this, "TextLabelAttName", kNameLabel);
  TextLabelAttMin = Place<QLabel>(this, "TextLabelAttMin", kMinimumLabel);
  TextLabelAttMax = Place<QLabel>(this, "TextLabelAttMax", kMaximumLabel);
  LineEditAttStr = Place<QLineEdit>(this, "LineEditAttStr", kValueField);
  connect(LineEditAttStr, &QLineEdit::textChanged, this,
          &DialogEditString::LineEditAttStr_textChanged);
  retranslateUi();
}

void DialogEditString::retranslateUi() {
  DialogEditCommon::retranslateUi();
  TextLabelAttMin->setText(tr("Minimum length"));
  TextLabelAttMax->setText(tr("Maximum length"));
}

DialogEditText::DialogEditText(QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags) {
  SetUpForm(this, "DialogEditText", 600, 300, kFormIcon);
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
  const QString label = NameText(name);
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
  TextLabelAttName->setText(NameText(name));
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
  TextLabelAttName->setText(NameText(name));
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
  TextLabelAttName->setText(NameText(name));
  ShowLimits(attribute_, LineEditAttMin, LineEditAttMax);
  if (attribute_->HasMinimum()) validator_->setBottom(attribute_->GetMinimum());
  if (attribute_->HasMaximum()) validator_->setTop(attribute_->GetMaximum());
  LineEditAttNum->setText(QString::number(attribute_->GetValue()));
  LineEditAttNum_textChanged(LineEditAttNum->text());
  LineEditAttNum->setFocus();
}

void cfgxDialogEditNumber::LineEditAttNum_textChanged(const QString&) {
  buttonOk->setEnabled(WithinLimits(attribute_, GetValue()));
}

int cfgxDialogEditNumber::GetValue() const {
  bool ok = false;
  const int value = LineEditAttNum->text().toInt(&ok, 10);
  return ok ? value : 0;
}

QString cfgxDialogEditNumber::GetText() const {
  return LineEditAttNum->text();
}

cfgxDialogEditString::cfgxDialogEditString(KyXmlAttributeString* attribute, QWidget* parent,
                                           const char* name, bool, Qt::WindowFlags flags)
    : DialogEditString(parent, flags), attribute_(attribute) {
  TextLabelAttName->setText(NameText(name));
  if (attribute_->HasPasswordBehaviour()) LineEditAttStr->setEchoMode(QLineEdit::Password);
  if (const KyString* value = StoredValue(attribute_)) {
    KyXmlAttributeSyntax* syntax = attribute_->GetSyntax();
    LineEditAttStr->setText(syntax != nullptr && syntax->IsHashed() ? QStringLiteral("***")
                                                                     : Latin1Of(value));
  }
  buttonOk->setEnabled(false);
  ShowLimits(attribute_, LineEditAttMin, LineEditAttMax);
  LineEditAttStr->setFocus();
}

void cfgxDialogEditString::LineEditAttStr_textChanged(const QString& text) {
  buttonOk->setEnabled(true);
  // Only a limit the text breaks is marked; the others keep the style's
  // colours.
  ClearBackground(TextLabelAttMax);
  ClearBackground(TextLabelAttMin);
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
  TextAttName->setText(NameText(name));
  if (const KyString* value = StoredValue(attribute_)) TextAttValue->setPlainText(Latin1Of(value));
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
