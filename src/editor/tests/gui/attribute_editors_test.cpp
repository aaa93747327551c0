// The attribute editors on their own: limits, masking and what OK returns.
#include <QCheckBox>
#include <QDialog>
#include <QImage>
#include <QPalette>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "editor/editor_dialogs.hpp"
#include "../editor_test_support.hpp"

namespace {

using namespace editor_test;

// The label's background as drawn in its dialog (its top right corner,
// clear of the left-aligned text).
QRgb Background(QDialog& dialog, QLabel* label) {
  const QImage image = dialog.grab(label->geometry()).toImage();
  return image.pixel(image.width() - 2, 1) & 0xFFFFFF;
}

TEST(AttributeEditors, StringLengthLimitsAreInclusive) {
  KyXmlAttributeSyntax syntax(40, KYXML_TYPE_STRING, false, false);
  syntax.SetMinimum(4);
  syntax.SetMaximum(8);
  KyXmlAttributeString attribute("start", &syntax);
  cfgxDialogEditString dialog(&attribute, nullptr, "Name", true, Qt::WindowFlags());
  EXPECT_FALSE(dialog.buttonOk->isEnabled());  // nothing changed yet
  EXPECT_EQ(dialog.LineEditAttMin->text(), "4");
  EXPECT_EQ(dialog.LineEditAttMax->text(), "8");
  // Only the limit a text breaks is marked; a label within its limit keeps
  // the style's own window colour.
  const QRgb normal = dialog.palette().color(QPalette::Window).rgb() & 0xFFFFFF;
  const QRgb refused = 0xFF8888;
  EXPECT_EQ(Background(dialog, dialog.TextLabelAttMin), normal);
  struct Case {
    const char* text;
    bool ok;
    QRgb min, max;
  } cases[] = {
      {"abc", false, refused, normal},
      {"abcd", true, normal, normal},
      {"abcdefgh", true, normal, normal},
      {"abcdefghi", false, normal, refused},
      {"abcde", true, normal, normal},  // the mark goes again
  };
  for (const Case& c : cases) {
    dialog.LineEditAttStr->clear();
    QTest::keyClicks(dialog.LineEditAttStr, c.text);
    EXPECT_EQ(dialog.buttonOk->isEnabled(), c.ok) << c.text;
    EXPECT_EQ(Background(dialog, dialog.TextLabelAttMin), c.min) << c.text;
    EXPECT_EQ(Background(dialog, dialog.TextLabelAttMax), c.max) << c.text;
  }
}

TEST(AttributeEditors, HashedAndPasswordValuesAreNotShown) {
  KyXmlAttributeSyntax hashed(41, KYXML_TYPE_STRING, false, false);
  hashed.SetDefault("", KYXML_ATTR_PASSWORD | KYXML_ATTR_HASHED_BOTH_CASES, false);
  KyXmlAttributeString stored("$stored-hash", &hashed);
  cfgxDialogEditString dialog(&stored, nullptr, "Password", true, Qt::WindowFlags());
  EXPECT_EQ(dialog.LineEditAttStr->text(), "***");
  EXPECT_EQ(dialog.LineEditAttStr->echoMode(), QLineEdit::Password);
  // Without limits OK stays enabled after the first change.
  QTest::keyClicks(dialog.LineEditAttStr, "x");
  QTest::keyClick(dialog.LineEditAttStr, Qt::Key_Backspace);
  EXPECT_TRUE(dialog.buttonOk->isEnabled());
}

// The validator filters typing; what it lets through outside the limits
// (an emptied field, too few digits) keeps OK disabled. The value is the
// text as a decimal number, 0 for an emptied field.
TEST(AttributeEditors, NumberOnlyWithinItsLimits) {
  struct Limits {
    bool hasMinimum;
    int minimum;
    bool hasMaximum;
    int maximum;
  };
  struct Case {
    Limits limits;
    const char* typed;
    QString shown;
    bool ok;
    int value;
  } cases[] = {
      {{true, 1, true, 99}, "", "", false, 0},
      {{true, 1, true, 99}, "0", "0", false, 0},
      {{true, 1, true, 99}, "1", "1", true, 1},
      {{true, 1, true, 99}, "99", "99", true, 99},
      {{true, 1, true, 99}, "999", "99", true, 99},  // a third digit cannot be typed
      {{true, 1, true, 99}, "-5", "5", true, 5},     // no minus sign below a positive minimum
      {{true, 1, true, 10}, "11", "11", false, 11},  // as many digits as the maximum
      {{true, 10, true, 99}, "9", "9", false, 9},    // on the way to a two-digit minimum
      {{true, -50, true, -10}, "-5", "-5", false, -5},
      {{true, -50, true, -10}, "-10", "-10", true, -10},
      {{false, 0, false, 0}, "", "", true, 0},  // without limits an emptied field is 0
  };
  for (const Case& c : cases) {
    KyXmlAttributeSyntax syntax(42, KYXML_TYPE_NUMBER, false, false);
    if (c.limits.hasMinimum) syntax.SetMinimum(c.limits.minimum);
    if (c.limits.hasMaximum) syntax.SetMaximum(c.limits.maximum);
    KyXmlAttributeNumber attribute(c.limits.hasMaximum ? c.limits.maximum : 50, &syntax);
    cfgxDialogEditNumber dialog(&attribute, nullptr, "Count", true, Qt::WindowFlags());
    EXPECT_TRUE(dialog.buttonOk->isEnabled()) << c.typed;  // the stored value is within
    dialog.LineEditAttNum->clear();
    QTest::keyClicks(dialog.LineEditAttNum, c.typed);
    EXPECT_EQ(dialog.LineEditAttNum->text(), c.shown) << c.typed;
    EXPECT_EQ(dialog.buttonOk->isEnabled(), c.ok) << c.typed;
    EXPECT_EQ(dialog.GetValue(), c.value) << c.typed;
    EXPECT_EQ(dialog.GetText(), c.shown) << c.typed;
  }
}

// Every form is named after its class and applies its texts again on a
// language change: the title, the buttons, the name and its own labels.
TEST(AttributeEditors, FormsApplyTheirTextsAgain) {
  DialogEditBool boolean;
  DialogEditEnum enumeration;
  DialogEditFkey foreignKey;
  DialogEditNumber number;
  DialogEditString string;
  const struct {
    DialogEditCommon* form;
    const char* title;
    std::vector<std::pair<QWidget*, const char*>> texts;
  } cases[] = {
      {&boolean, "Edit boolean attribute", {{boolean.CheckBoxBool, "CheckBox1"}}},
      {&enumeration, "Edit enumerate attribute", {}},
      {&foreignKey, "Edit foreign key string attribute", {}},
      {&number,
       "Edit numeric attribute",
       {{number.TextLabelAttMin, "Minimum"}, {number.TextLabelAttMax, "Maximum"}}},
      {&string,
       "Edit string attribute",
       {{string.TextLabelAttMin, "Minimum length"}, {string.TextLabelAttMax, "Maximum length"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.form->objectName().toStdString(), c.form->metaObject()->className());
    auto texts = c.texts;
    texts.insert(texts.end(), {{c.form->buttonOk, "OK"},
                               {c.form->buttonCancel, "Cancel"},
                               {c.form->TextLabelAttName, "Name"}});
    c.form->setWindowTitle("changed");
    for (const auto& text : texts) text.first->setProperty("text", "changed");
    c.form->languageChange();
    EXPECT_EQ(c.form->windowTitle().toStdString(), c.title);
    for (const auto& text : texts)
      EXPECT_EQ(text.first->property("text").toString().toStdString(), text.second)
          << c.title << ": " << text.first->objectName().toStdString();
  }
}

TEST(AttributeEditors, EnumerationForeignKeyBooleanAndText) {
  H config;
  config.LoadDefault();
  config.SetLanguage(1);
  // Enumeration: the syntax's values in order, the current one selected.
  KyXmlTagInstance* udp = config.GetFirstUdpProfile();
  ASSERT_NE(udp, nullptr);
  KyXmlTagInstance* serial = config.JumpLocal({H::TAG_host_computer, H::TAG_communication,
                                               H::TAG_profiles, H::TAG_serial});
  ASSERT_NE(serial, nullptr);
  KyXmlAttributeNumber* flow = serial->GetNumericAttributeValueOf(H::flow_control);
  flow->SetEnumValue(flow->GetSyntax()->GetEnumValue(2));
  {
    cfgxDialogEditEnum dialog(flow, config.GetEnums(), nullptr, "Flow", true, Qt::WindowFlags());
    ASSERT_EQ(dialog.ComboBoxEnum->count(), 3);
    EXPECT_EQ(dialog.ComboBoxEnum->currentIndex(), 2);
    dialog.ComboBoxEnum->setCurrentIndex(0);
    EXPECT_EQ(dialog.GetValue(), flow->GetSyntax()->GetEnumValue(0));
    EXPECT_EQ(dialog.GetValueName(), dialog.ComboBoxEnum->currentText());
  }
  // Foreign key: the candidates in order, the current one selected.
  KyXmlAttributeNumber* modem = serial->GetNumericAttributeValueOf(H::modemdefinition);
  {
    cfgxDialogEditFkey dialog(modem, &config, nullptr, "Modem", true, Qt::WindowFlags());
    ASSERT_EQ(dialog.ComboBoxFkey->count(), 1);
    EXPECT_EQ(dialog.GetText(), "Hayes");
    EXPECT_EQ(dialog.GetSerial(), modem->GetFkeySerial());
  }
  // Boolean: the box is named after the attribute.
  KyXmlAttributeNumber* enable = serial->GetNumericAttributeValueOf(H::profile_enable);
  {
    cfgxDialogEditBool dialog(enable, nullptr, "Enabled profile", true, Qt::WindowFlags());
    EXPECT_EQ(dialog.CheckBoxBool->text(), "Enabled profile");
    EXPECT_EQ(dialog.GetValue(), enable->GetValue() != 0);
  }
  // Text: trimmed on OK; read-only text can only be cancelled.
  KyXmlAttributeSyntax textSyntax(43, KYXML_TYPE_TEXT, false, false);
  KyXmlAttributeString text("old", &textSyntax);
  {
    cfgxDialogEditText dialog(&text, nullptr, "Text", true, Qt::WindowFlags());
    EXPECT_FALSE(dialog.buttonOk->isEnabled());
    dialog.TextAttValue->setPlainText("  two\nlines \n\n");
    EXPECT_TRUE(dialog.buttonOk->isEnabled());
    QTest::mouseClick(dialog.buttonOk, Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.GetText(), "two\nlines");
  }
  KyXmlAttributeSyntax fixedSyntax(44, KYXML_TYPE_TEXT, false, false);
  fixedSyntax.SetDefault("fixed", KYXML_ATTR_READ_ONLY, false);
  KyXmlAttributeString fixed("fixed", &fixedSyntax);
  cfgxDialogEditText dialog(&fixed, nullptr, "Fixed", true, Qt::WindowFlags());
  EXPECT_TRUE(dialog.TextAttValue->isReadOnly());
  EXPECT_FALSE(dialog.buttonOk->isEnabled());
}

}  // namespace
