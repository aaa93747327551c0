// The editor's main window: the gate that opens a configuration (document
// type, local login, write rights, load, maintenance password), the tag tree
// with the attribute list of the selected tag, and the editing actions
// (context menu New / Import / Delete, double-click editing of attributes).
#pragma once

#include <QDialog>
#include <QString>
#include <memory>

#include "config/host/kyxml_config_zelvo_host.hpp"
#include "editor/config_view_qt.hpp"

class QHBoxLayout;
class QPushButton;
class QSplitter;
class QTextEdit;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;

class cfgpanelDialogBase : public QDialog {
  Q_OBJECT
 public:
  explicit cfgpanelDialogBase(QWidget* parent = nullptr,
                              Qt::WindowFlags flags = Qt::WindowFlags());
  QVBoxLayout* vboxLayout;
  QVBoxLayout* vboxLayout1;
  QSplitter* Splitter3;
  QSplitter* Splitter1;
  QTreeWidget* TreeView;
  QTreeWidget* ListView;
  QTextEdit* MessageArea;
  QHBoxLayout* hboxLayout;
  QPushButton* buttonOk;
  QPushButton* buttonCancel;

 public slots:
  virtual void ListView_doubleClicked(QTreeWidgetItem*, int) {}
  virtual void TreeView_selectionChanged() {}
  virtual void TreeView_contextMenuRequested(const QPoint&) {}
  virtual void SlotTagDelete(bool) {}
  virtual void SlotTagNew(bool) {}
  virtual void SlotTagImport(bool) {}
  virtual void languageChange() { retranslateUi(); }

 protected:
  void retranslateUi();
};

// Action data of the context menu's entries (plain pointers, nothing owned).
struct _SlotTagNewParam {
  KyXmlTagInstance* instance = nullptr;
  KyXmlTagSyntax* syntax = nullptr;
  QTreeWidgetItem* item = nullptr;
};
struct _SlotTagImportParam {
  KyXmlTagInstance* parent = nullptr;
  KyXmlTagSyntax* syntax = nullptr;
  QTreeWidgetItem* item = nullptr;
  KyXmlConfig* config = nullptr;
};
Q_DECLARE_METATYPE(_SlotTagNewParam)
Q_DECLARE_METATYPE(_SlotTagImportParam)

class cfgpanelDialog : public cfgpanelDialogBase {
  Q_OBJECT
 public:
  cfgpanelDialog(const QString& tag, QWidget* parent, const char* name, bool modal,
                 Qt::WindowFlags flags);
  ~cfgpanelDialog() override;

  // Returns only when the configuration is shown; every refusal ends the
  // process with its message and exit status.
  void LoadConfiguration(const QString& fileName, QString& docType);
  // 0 when the document was written.
  unsigned SaveConfiguration(const QString& fileName);
  QString GetTagIconFile(int tagId) const;

  KyXmlConfigViewQt& View() { return view_; }
  KyXmlConfigZelvoHost* Configuration() const { return config_.get(); }

 public slots:
  void ListView_doubleClicked(QTreeWidgetItem* item, int column) override;
  void TreeView_selectionChanged() override;
  void TreeView_contextMenuRequested(const QPoint& pos) override;
  void SlotTagDelete(bool) override;
  void SlotTagNew(bool) override;
  void SlotTagImport(bool) override;

 private:
  // A critical box with one OK button, then the end of the process.
  [[noreturn]] void Refuse(const QString& title, const QString& text, int status);
  void Login(const QString& fileName);
  void AskMaintenancePassword();
  void ShowDefaults();
  void EditString(QTreeWidgetItem* row, KyXmlAttributeString* attribute, const char* name);

  std::unique_ptr<KyXmlConfigZelvoHost> config_;
  KyXmlConfigViewQt view_;
  cfgxMessageHandler messages_;
  QString fileName_;
};

// The title of the main window for a document type.
QString EditorWindowTitle(const QString& docType);
