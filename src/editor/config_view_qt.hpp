// The editor's drawing of a configuration: rows of the tag tree and of the
// attribute list, each carrying the configuration object it shows, and the
// receiver of parser messages.
#pragma once

#include <QListWidgetItem>
#include <QString>
#include <QTreeWidgetItem>

#include "config/kyxml/kyxml_config.hpp"

class QTextEdit;
class QTreeWidget;

// A tree or list row that carries one configuration object (a tag instance
// in the tag tree, an attribute in the attribute list). Not owned.
class QqListViewItem : public QTreeWidgetItem {
 public:
  explicit QqListViewItem(QTreeWidget* view) : QTreeWidgetItem(view, 0) {}
  QqListViewItem(QTreeWidgetItem* parent, QTreeWidgetItem* preceding)
      : QTreeWidgetItem(parent, preceding, 0) {}
  void SetXmlObject(void* object) { object_ = object; }
  void* GetXmlObject() const { return object_; }

 private:
  void* object_ = nullptr;
};

// An icon of the import list that carries the tag instance it stands for.
class QqIconViewItem : public QListWidgetItem {
 public:
  explicit QqIconViewItem(QListWidget* view) : QListWidgetItem(view, 0) {}
  QqIconViewItem(QListWidget* view, const QString& text, const QPixmap& pixmap);
  void SetTagInstance(KyXmlTagInstance* instance) { instance_ = instance; }
  KyXmlTagInstance* GetTagInstance() const { return instance_; }

 private:
  KyXmlTagInstance* instance_ = nullptr;
};

// The text shown for a hidden value.
extern const char kMaskedValue[];  // "********"
// The attribute id of the legacy "compatible" encryption switch.
constexpr unsigned kCompatibleAttributeId = 133;

class KyXmlConfigViewQt : public KyXmlConfigView {
 public:
  explicit KyXmlConfigViewQt(const QString& tagToSelect);

  void SetTagIconDirectory(const QString& directory) { tagIcons_ = directory; }
  void SetAttributeIconDirectory(const QString& directory) { attributeIcons_ = directory; }
  // "<dir>/tagNNN_16_fc.png" and "<dir>/attNNN_16_fc.png".
  QString GetTagIconFile(unsigned id) const;
  QString GetAttributeIconFile(unsigned id) const;

  void SetTreeWidget(QTreeWidget* tree) { tree_ = tree; }
  void SetListWidget(QTreeWidget* list) { list_ = list; }

  void DrawAttributeFkey(void* parentItem, const char* name, KyXmlConfig* config,
                         KyXmlAttributeNumber* attribute) override;
  void DrawAttributeBool(void* parentItem, const char* name,
                         KyXmlAttributeNumber* attribute) override;
  void DrawAttributeNumber(void* parentItem, const char* name,
                           KyXmlAttributeNumber* attribute) override;
  void DrawAttributeEnum(void* parentItem, const char* name, const char* enumNames,
                         KyXmlAttributeNumber* attribute) override;
  void DrawAttributeString(void* parentItem, const char* name,
                           KyXmlAttributeString* attribute) override;
  void* DrawTag(void* parentItem, const char* label, KyXmlTagInstance* instance) override;

 private:
  void AddRow(const char* name, void* attribute, unsigned id, const QString& value);

  QTreeWidget* list_ = nullptr;
  QTreeWidget* tree_ = nullptr;
  QString attributeIcons_ = ".";
  QString tagIcons_ = ".";
  QString tagToSelect_;
};

// Appends each parser message as a line of the message area.
class cfgxMessageHandler : public KyXmlMessageHandler {
 public:
  void SetTextEdit(QTextEdit* area) { area_ = area; }
  void HandleMessage(const char* text) override;

 private:
  QTextEdit* area_ = nullptr;
};

// Single-byte text of a configuration value as shown (Latin-1); empty for none.
QString Latin1Of(const KyString* text);
