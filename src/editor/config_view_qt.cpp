#include "editor/config_view_qt.hpp"

#include <QFileInfo>
#include <QIcon>
#include <QScrollBar>
#include <QTextEdit>
#include <QTreeWidget>

const char kMaskedValue[] = "********";

QqIconViewItem::QqIconViewItem(QListWidget* view, const QString& text, const QPixmap& pixmap)
    : QListWidgetItem(QIcon(pixmap), text, view, 0) {}

QString Latin1Of(const KyString* text) {
  const char* bytes = text != nullptr ? text->GetUcs1() : nullptr;
  return bytes != nullptr ? QString::fromLatin1(bytes) : QString();
}

KyXmlConfigViewQt::KyXmlConfigViewQt(const QString& tagToSelect) : tagToSelect_(tagToSelect) {}

static QString IconFile(const QString& directory, const char* kind, unsigned id) {
  return QString("%1/%2%3_%4_fc.png")
      .arg(directory)
      .arg(QLatin1String(kind))
      .arg(id, 3, 10, QLatin1Char('0'))
      .arg(16, 2, 10, QLatin1Char('0'));
}

QString KyXmlConfigViewQt::GetTagIconFile(unsigned id) const {
  return IconFile(tagIcons_, "tag", id);
}

QString KyXmlConfigViewQt::GetAttributeIconFile(unsigned id) const {
  return IconFile(attributeIcons_, "att", id);
}

void KyXmlConfigViewQt::AddRow(const char* name, void* attribute, unsigned id,
                               const QString& value) {
  if (list_ == nullptr) return;
  auto* row = new QqListViewItem(list_);
  row->SetXmlObject(attribute);
  row->setText(0, QString::fromLatin1(name != nullptr ? name : ""));
  const QString icon = GetAttributeIconFile(id);
  if (QFileInfo::exists(icon)) row->setIcon(0, QIcon(icon));
  row->setText(1, value);
}

void KyXmlConfigViewQt::DrawAttributeFkey(void*, const char* name, KyXmlConfig* config,
                                          KyXmlAttributeNumber* attribute) {
  AddRow(name, attribute, attribute->GetId(), Latin1Of(attribute->GetFkeyString(config)));
}

void KyXmlConfigViewQt::DrawAttributeBool(void*, const char* name,
                                          KyXmlAttributeNumber* attribute) {
  if (attribute->IsHidden()) return;
  // The legacy encryption level is retired: switched off whenever its tag is
  // shown, so the next save stores it off.
  if (attribute->GetId() == kCompatibleAttributeId) {
    attribute->SetValue(0);
    return;
  }
  AddRow(name, attribute, attribute->GetId(),
         attribute->GetValue() != 0 ? QStringLiteral("Enabled") : QStringLiteral("Disabled"));
}

void KyXmlConfigViewQt::DrawAttributeNumber(void*, const char* name,
                                            KyXmlAttributeNumber* attribute) {
  AddRow(name, attribute, attribute->GetId(), QString::number(attribute->GetValue()));
}

void KyXmlConfigViewQt::DrawAttributeEnum(void*, const char* name, const char* enumNames,
                                          KyXmlAttributeNumber* attribute) {
  const char* value = KyXml::GetString(static_cast<int>(attribute->GetEnumValue()), enumNames);
  AddRow(name, attribute, attribute->GetId(), QString::fromLatin1(value != nullptr ? value : ""));
}

void KyXmlConfigViewQt::DrawAttributeString(void*, const char* name,
                                            KyXmlAttributeString* attribute) {
  AddRow(name, attribute, attribute->GetId(),
         attribute->HasPasswordBehaviour() ? QString::fromLatin1(kMaskedValue)
                                           : Latin1Of(attribute->GetValue()));
}

void* KyXmlConfigViewQt::DrawTag(void* parentItem, const char* label,
                                 KyXmlTagInstance* instance) {
  if (tree_ == nullptr || instance == nullptr ||
      (instance->GetSyntax() != nullptr && instance->GetSyntax()->IsHidden()))
    return nullptr;
  auto* parent = static_cast<QTreeWidgetItem*>(parentItem);
  QqListViewItem* row;
  if (parent != nullptr) {
    QTreeWidgetItem* last = parent->childCount() > 0 ? parent->child(parent->childCount() - 1)
                                                     : nullptr;
    row = new QqListViewItem(parent, last);
  } else {
    row = new QqListViewItem(tree_);
  }
  row->SetXmlObject(instance);
  const QString text = QString::fromLatin1(label != nullptr ? label : "");
  row->setText(0, text);
  const QString icon = GetTagIconFile(instance->GetId());
  if (QFileInfo::exists(icon)) row->setIcon(0, QIcon(icon));
  int depth = 0;
  for (QTreeWidgetItem* up = row->parent(); up != nullptr; up = up->parent()) ++depth;
  if (!tagToSelect_.isEmpty()) {
    if (tagToSelect_ == text) tree_->setCurrentItem(row);
  } else if (depth <= 3) {
    row->setExpanded(true);
  }
  return row;
}

void cfgxMessageHandler::HandleMessage(const char* text) {
  if (area_ == nullptr) return;
  area_->setPlainText(area_->toPlainText() + QString::fromUtf8(text != nullptr ? text : "") +
                      "\n");
  area_->verticalScrollBar()->setValue(area_->verticalScrollBar()->maximum());
}
