// The import dialog: lists the instances of one tag type found in another
// host configuration file as icons and copies the selected ones under a
// parent of the open configuration.
#pragma once

#include <QDialog>
#include <QList>
#include <QString>
#include <functional>
#include <memory>

#include "config/host/kyxml_config_zelvo_host.hpp"

class QGridLayout;
class QHBoxLayout;
class QListWidget;
class QPushButton;
class QVBoxLayout;
namespace editor {
class ImportSource;
}

class dialogimportBase : public QDialog {
  Q_OBJECT
 public:
  explicit dialogimportBase(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
  QGridLayout* gridLayout;
  QVBoxLayout* vboxLayout;
  QListWidget* iconView1;
  QHBoxLayout* hboxLayout;
  QPushButton* buttonOk;
  QPushButton* buttonCancel;

 public slots:
  virtual void OnCancel();
  virtual void languageChange();
  virtual void OnAccept();

 protected:
  void retranslateUi();
};

class dialogimport : public dialogimportBase {
  Q_OBJECT
 public:
  // tagIconFile gives the tree's icon file of a tag id; targetConfig is the
  // open configuration that owns targetParent (its foreign-key entries are
  // what imported references are mapped to).
  dialogimport(const QString& fileName, KyXmlTagSyntax* tagSyntax, const char* docType,
               KyXmlTagInstance* targetParent, KyXmlConfig* targetConfig,
               std::function<QString(unsigned)> tagIconFile, QWidget* parent, const char* name,
               bool modal, Qt::WindowFlags flags);
  ~dialogimport() override;

  const QList<KyXmlTagInstance*>& GetImported() const { return imported_; }
  void ReleaseConfig();

 public slots:
  void OnCancel() override;
  void OnAccept() override;

 private:
  QList<KyXmlTagInstance*> imported_;
  QString docType_;
  KyXmlTagSyntax* tagSyntax_;
  std::unique_ptr<editor::ImportSource> source_;
  KyXmlTagInstance* targetParent_;
  KyXmlConfig* targetConfig_;
};
