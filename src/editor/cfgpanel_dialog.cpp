#include "editor/cfgpanel_dialog.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QSplitter>
#include <QTextEdit>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "auth/authenticator.hpp"
#include "auth/host_password.hpp"
#include "editor/editor_dialogs.hpp"
#include "editor/editor_file.hpp"
#include "editor/import_dialog.hpp"
#include "platform/paths.hpp"

namespace {

std::string Bytes(const QString& text) {
  return text.toLatin1().toStdString();
}

}  // namespace

QString EditorWindowTitle(const QString& docType) {
  const QString lower = docType.toLower();
  if (docType.isEmpty() || lower == "zelvohost")
    return QCoreApplication::translate("cfgpanel", "Zelvo Host Manager");
  if (lower == "zelvostudent") return QCoreApplication::translate("cfgpanel", "Zelvo Student Manager");
  return QCoreApplication::translate("cfgpanel", "Zelvo XML editor - unknown XSD");
}

// ---------------------------------------------------------------------------
// Form

cfgpanelDialogBase::cfgpanelDialogBase(QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags) {
  if (objectName().isEmpty()) setObjectName("cfgpanelDialogBase");
  resize(800, 600);
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  policy.setHeightForWidth(sizePolicy().hasHeightForWidth());
  setSizePolicy(policy);
  setWindowIcon(EditorIcon());
  setSizeGripEnabled(true);

  vboxLayout = new QVBoxLayout(this);
  vboxLayout->setObjectName("vboxLayout");
  vboxLayout->setSpacing(6);
  vboxLayout->setContentsMargins(11, 11, 11, 11);
  vboxLayout1 = new QVBoxLayout();
  vboxLayout1->setObjectName("vboxLayout1");
  vboxLayout1->setSpacing(6);
  vboxLayout1->setContentsMargins(0, 0, 0, 0);
  Splitter3 = new QSplitter(this);
  Splitter3->setObjectName("Splitter3");
  Splitter3->setOrientation(Qt::Vertical);
  Splitter3->setMinimumSize(596, 98);
  Splitter3->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Expanding);
  Splitter1 = new QSplitter(Splitter3);
  Splitter1->setObjectName("Splitter1");
  Splitter1->setOrientation(Qt::Horizontal);
  Splitter1->setMinimumSize(596, 60);
  QSizePolicy splitPolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  splitPolicy.setVerticalStretch(2);
  Splitter1->setSizePolicy(splitPolicy);
  TreeView = new QTreeWidget(Splitter1);
  TreeView->setObjectName("TreeView");
  TreeView->headerItem()->setText(0, "1");
  TreeView->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Expanding);
  TreeView->setMinimumWidth(110);
  TreeView->setContextMenuPolicy(Qt::CustomContextMenu);
  ListView = new QTreeWidget(Splitter1);
  ListView->setObjectName("ListView");
  ListView->setColumnCount(2);
  ListView->headerItem()->setText(0, "1");
  ListView->headerItem()->setText(1, "2");
  ListView->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Expanding);
  ListView->setMinimumWidth(240);
  ListView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  ListView->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  ListView->setRootIsDecorated(false);
  ListView->setWordWrap(false);
  MessageArea = new QTextEdit(Splitter3);
  MessageArea->setObjectName("MessageArea");
  MessageArea->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  MessageArea->setMinimumHeight(40);
  vboxLayout1->addWidget(Splitter3);
  hboxLayout = MakeOkCancelLayout(this, &buttonOk, &buttonCancel);
  buttonOk->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  buttonCancel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  vboxLayout1->addLayout(hboxLayout);
  vboxLayout->addLayout(vboxLayout1);
  retranslateUi();

  connect(buttonOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(buttonCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(TreeView, &QTreeWidget::customContextMenuRequested, this,
          &cfgpanelDialogBase::TreeView_contextMenuRequested);
  connect(TreeView, &QTreeWidget::itemSelectionChanged, this,
          &cfgpanelDialogBase::TreeView_selectionChanged);
  connect(ListView, &QTreeWidget::itemDoubleClicked, this,
          &cfgpanelDialogBase::ListView_doubleClicked);
}

void cfgpanelDialogBase::retranslateUi() {
  setWindowTitle(tr("cfgpanel"));
  buttonOk->setText(tr("&OK"));
  buttonCancel->setText(tr("&Cancel"));
}

// ---------------------------------------------------------------------------
// Window

cfgpanelDialog::cfgpanelDialog(const QString& tag, QWidget* parent, const char*, bool,
                               Qt::WindowFlags flags)
    : cfgpanelDialogBase(parent, flags), view_(tag) {
  qRegisterMetaType<_SlotTagNewParam>("_SlotTagNewParam");
  qRegisterMetaType<_SlotTagImportParam>("_SlotTagImportParam");
  TreeView->resize(200, 400);
}

cfgpanelDialog::~cfgpanelDialog() {
  // Rows point into the configuration: they go first.
  TreeView->clear();
  ListView->clear();
}

QString cfgpanelDialog::GetTagIconFile(int tagId) const {
  return view_.GetTagIconFile(static_cast<unsigned>(tagId));
}

void cfgpanelDialog::Refuse(const QString& title, const QString& text, int status) {
  // The reason also goes to standard error for whoever started the editor.
  std::fprintf(stderr, "cfgpanel: %s: %s\n", title.toUtf8().constData(), text.toUtf8().constData());
  QMessageBox::critical(this, title, text, QMessageBox::Ok);
  std::exit(status);
}

void cfgpanelDialog::Login(const QString& fileName) {
  // Bring the editor to the front before and while asking.
  raise();
  activateWindow();
  std::string user, password;
  {
    dialoglogin login(nullptr, "Login", true, Qt::WindowFlags());
    login.show();
    login.raise();
    login.activateWindow();
    if (login.exec() != QDialog::Accepted) std::exit(0);
    user = Bytes(login.LineEditUsername->text());
    password = Bytes(login.LineEditPassword->text());
    login.LineEditPassword->clear();
  }
  KyAuthenticator authenticator;
  const bool valid = authenticator.Validate(user.c_str(), password.c_str()) == KyAuthenticator::kValid;
  std::fill(password.begin(), password.end(), '\0');
  if (!valid) Refuse(tr("Zelvo Configuration"), tr("Invalid username and/or password"), 1);

  // The account that logged in must itself be allowed to write the file;
  // the editor runs with more rights than the account.
  const std::string path = Bytes(fileName);
  if (!editor::AccountMayWriteFile(user, path, editor::AdminGroup()))
    Refuse(tr("Zelvo Configuration"), tr("Insufficient rights to file"), 1);
  FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) Refuse(tr("Zelvo Configuration"), tr("Insufficient rights to file"), 1);
  const bool seeked = std::fseek(file, 0, SEEK_END) == 0;
  const long size = seeked ? std::ftell(file) : -1;
  std::fclose(file);
  if (!seeked || size <= 0) std::remove(path.c_str());
}

void cfgpanelDialog::AskMaintenancePassword() {
  KyString* stored = config_->GetMaintenancePassword();
  const char* storedText = stored != nullptr && stored->GetUcs1() != nullptr ? stored->GetUcs1() : "";
  if (passwordcrypt::isEncodedPasswordEmpty(storedText, config_.get())) return;
  const std::string storedCopy = storedText;
  DialogEnterMaintenancePassword dialog(nullptr, nullptr, false, Qt::WindowFlags());
  dialog.LineEditMaintenancePassword->setFocus(Qt::OtherFocusReason);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (dialog.exec() != QDialog::Accepted) std::exit(0);
    const std::string typed = Bytes(dialog.LineEditMaintenancePassword->text());
    if (passwordcrypt::verifyPassword(typed.c_str(), storedCopy.c_str(), config_.get(),
                                      passwordcrypt::PASSWORD_VERIFY_CASE_SENSITIVE)) {
      std::string encoded;
      if (!passwordcrypt::encodePasswordNonReversible(typed.c_str(), encoded)) {
        KyString auth(encoded.c_str(), false);
        config_->SetMaintenancePasswordAuth(auth);
      }
      return;
    }
  }
  Refuse(tr("Security Check"), tr("3 invalid passwords entered. Exiting."), 0);
}

void cfgpanelDialog::ShowDefaults() {
  TreeView->setHeaderLabel("ZelvoHost");
  TreeView->header()->resizeSection(0, 305);
  TreeView->header()->setSectionResizeMode(0, QHeaderView::Fixed);
  config_ = std::make_unique<KyXmlConfigZelvoHost>();
  config_->LoadDefault();
  config_->SetLanguage(1);
}

void cfgpanelDialog::LoadConfiguration(const QString& fileName, QString& docType) {
  fileName_ = fileName;
  TreeView->setRootIsDecorated(true);
  TreeView->setSortingEnabled(false);
  ListView->setSortingEnabled(false);
  Splitter3->setSizes({400, 32});
  Splitter1->setSizes({300, 500});
  ListView->setHeaderLabels({tr("Attribute"), tr("Value")});
  ListView->header()->resizeSection(0, 185);
  ListView->header()->setSectionResizeMode(0, QHeaderView::Interactive);
  ListView->header()->setStretchLastSection(true);
  messages_.SetTextEdit(MessageArea);

  if (docType.isEmpty() || docType.toLower() == "zelvohost") docType = "ZelvoHost";
  if (docType != "ZelvoHost")
    Refuse(tr("Invalid document type %1").arg(QString::fromLatin1(docType.toLatin1())),
           tr("Supported is 'ZelvoHost'"), 0);

  bool loaded = false;
  if (!fileName.isEmpty()) {
    Login(fileName);
    const std::string path = Bytes(fileName);
    if (FILE* probe = std::fopen(path.c_str(), "rb")) {
      std::fclose(probe);
      TreeView->setHeaderLabel("ZelvoHost");
      TreeView->header()->resizeSection(0, 305);
      TreeView->header()->setSectionResizeMode(0, QHeaderView::Fixed);
      config_ = std::make_unique<KyXmlConfigZelvoHost>();
      config_->SetMessageHandler(&messages_);
      config_->SetLanguage(0);
      if (config_->LoadFile(path.c_str()) != 0)
        Refuse(tr("Invalid configuration file"),
               tr("Content was altered in an unauthorized manner"), 0);
      // The file is brought up to date once its reader is known to be
      // allowed to write it.
      config_->upgradeXML();
      if (editor::StoreHostFile(*config_, path) != 0)
        Refuse(tr("Zelvo Configuration"), tr("Error storing the configuration file"), 1);
      config_->SetLanguage(1);
      loaded = true;
    }
  }
  if (loaded) {
    if (config_->HasMaintenancePassword()) AskMaintenancePassword();
  } else {
    ShowDefaults();
  }

  view_.SetTreeWidget(TreeView);
  view_.SetListWidget(ListView);
  ListView->setSortingEnabled(true);
  config_->Draw(nullptr, &view_);
}

unsigned cfgpanelDialog::SaveConfiguration(const QString& fileName) {
  if (!config_) return 65538;
  return editor::StoreHostFile(*config_, Bytes(fileName));
}

void cfgpanelDialog::TreeView_selectionChanged() {
  ListView->clear();
  const QList<QTreeWidgetItem*> selected = TreeView->selectedItems();
  if (selected.isEmpty() || !config_) return;
  auto* row = static_cast<QqListViewItem*>(selected.first());
  auto* instance = static_cast<KyXmlTagInstance*>(row->GetXmlObject());
  if (instance != nullptr) instance->DrawAttributes(row, config_.get(), &view_);
}

// ---------------------------------------------------------------------------
// Editing actions

void cfgpanelDialog::TreeView_contextMenuRequested(const QPoint& pos) {
  QTreeWidgetItem* row = TreeView->itemAt(pos);
  if (row == nullptr || !config_) return;
  auto* instance = static_cast<KyXmlTagInstance*>(static_cast<QqListViewItem*>(row)->GetXmlObject());
  KyXmlTagSyntax* syntax = instance != nullptr ? instance->GetSyntax() : nullptr;
  if (syntax == nullptr) return;

  QMenu top;
  QMenu create;
  QMenu import;
  if (syntax->CanHaveChildren()) {
    for (unsigned i = 0; i < syntax->GetNumChildren(); ++i) {
      KyXmlTagSyntax* child = syntax->GetChild(i);
      if (child == nullptr || child->IsHidden()) continue;
      if ((child->IsSingleton() || child->IsRequired()) &&
          instance->GetFirstChildTagOfType(child->GetId()) != nullptr)
        continue;
      QAction* action = create.addAction(QIcon(GetTagIconFile(static_cast<int>(child->GetId()))),
                                         QString::fromLatin1(config_->GetTagName(child->GetId())));
      action->setData(QVariant::fromValue(_SlotTagNewParam{instance, child, row}));
      connect(action, &QAction::triggered, this, &cfgpanelDialog::SlotTagNew);
    }
    for (unsigned i = 0; i < syntax->GetNumChildren(); ++i) {
      KyXmlTagSyntax* child = syntax->GetChild(i);
      if (child == nullptr || child->IsHidden() || !child->AllowsImport()) continue;
      QAction* action = import.addAction(QIcon(GetTagIconFile(static_cast<int>(child->GetId()))),
                                         QString::fromLatin1(config_->GetTagName(child->GetId())));
      action->setData(
          QVariant::fromValue(_SlotTagImportParam{instance, child, row, config_.get()}));
      connect(action, &QAction::triggered, this, &cfgpanelDialog::SlotTagImport);
    }
    if (!create.isEmpty()) {
      create.setTitle(tr("New"));
      create.setIcon(QIcon("new.png"));
      top.addMenu(&create);
    }
    if (!import.isEmpty()) {
      import.setTitle(tr("Import"));
      import.setIcon(QIcon("import.png"));
      top.addMenu(&import);
    }
  }
  if (syntax->IsRequired()) {
    if (top.isEmpty()) return;
  } else {
    QAction* remove = top.addAction(QIcon("delete.png"), tr("Delete"));
    remove->setData(QVariant::fromValue(_SlotTagNewParam{instance, syntax, row}));
    connect(remove, &QAction::triggered, this, &cfgpanelDialog::SlotTagDelete);
  }
  top.exec(TreeView->viewport()->mapToGlobal(pos));
}

void cfgpanelDialog::SlotTagNew(bool) {
  auto* action = qobject_cast<QAction*>(sender());
  if (action == nullptr || !action->data().canConvert<_SlotTagNewParam>()) return;
  const auto param = action->data().value<_SlotTagNewParam>();
  if (param.instance == nullptr || param.syntax == nullptr || param.item == nullptr) return;
  auto* child = new KyXmlTagInstance(param.syntax);
  child->CompleteAttributes();
  if (param.instance->AddChild(child) == 0) {
    delete child;
    return;
  }
  ListView->clear();
  param.instance->DrawNewChild(param.item, child, config_.get(), &view_);
  param.item->setExpanded(true);
}

void cfgpanelDialog::SlotTagImport(bool) {
  auto* action = qobject_cast<QAction*>(sender());
  if (action == nullptr || !action->data().canConvert<_SlotTagImportParam>()) return;
  const auto param = action->data().value<_SlotTagImportParam>();
  if (param.parent == nullptr || param.syntax == nullptr || param.item == nullptr) return;
  const QString file = QFileDialog::getOpenFileName(
      this, tr("Choose a file to open"),
      QString::fromStdString(platform::SystemPath(platform::kImportFolder)), tr("XML files (*.xml)"),
      nullptr, QFileDialog::DontUseNativeDialog);
  if (file.isEmpty()) return;
  const char* docType = config_->GetTagName(1);
  dialogimport dialog(
      file, param.syntax, docType != nullptr ? docType : "", param.parent, config_.get(),
      [this](unsigned id) { return GetTagIconFile(static_cast<int>(id)); }, this, "Import", true,
      Qt::WindowFlags());
  if (dialog.exec() != QDialog::Accepted) return;
  for (KyXmlTagInstance* copy : dialog.GetImported())
    param.parent->DrawNewChild(param.item, copy, config_.get(), &view_);
  dialog.ReleaseConfig();
  param.item->setExpanded(true);
}

void cfgpanelDialog::SlotTagDelete(bool) {
  auto* action = qobject_cast<QAction*>(sender());
  if (action == nullptr || !action->data().canConvert<_SlotTagNewParam>()) return;
  const auto param = action->data().value<_SlotTagNewParam>();
  if (param.instance == nullptr) return;
  // The attribute rows may show the instance's attributes: they go first.
  ListView->clear();
  delete param.instance;
  delete param.item;
}

void cfgpanelDialog::EditString(QTreeWidgetItem* row, KyXmlAttributeString* attribute,
                                const char* name) {
  cfgxDialogEditString dialog(attribute, this, name, true, Qt::WindowFlags());
  if (dialog.exec() != QDialog::Accepted) return;
  const std::string text = Bytes(dialog.GetText());
  KyXmlAttributeSyntax* syntax = attribute->GetSyntax();
  if (syntax != nullptr && syntax->IsHashed()) {
    std::string encoded;
    const auto error = syntax->IsHashedCaseSensitive()
                           ? passwordcrypt::encodePasswordNonReversible(text.c_str(), encoded)
                           : passwordcrypt::encodePasswordNonReversibleBothCases(text.c_str(),
                                                                                 encoded);
    if (error)
      QMessageBox::warning(this, tr("Password Error"), tr("Error storing the password !"));
    else
      attribute->SetValue(encoded.c_str(), false);
  } else {
    attribute->SetValue(text.c_str(), false);
  }
  row->setText(1, attribute->HasPasswordBehaviour() ? QString::fromLatin1(kMaskedValue)
                                                    : dialog.GetText());
  if (syntax != nullptr && syntax->IsUnique()) {
    QTreeWidgetItem* current = TreeView->currentItem();
    if (current != nullptr && current->parent() != nullptr) {
      QTreeWidgetItem* parent = current->parent();
      ListView->clear();  // the rows of the redrawn tag are stale
      delete current;
      auto* instance = static_cast<KyXmlTagInstance*>(attribute->GetParent());
      instance->Draw(parent, config_.get(), &view_);
    }
  }
}

void cfgpanelDialog::ListView_doubleClicked(QTreeWidgetItem* item, int) {
  if (item == nullptr || !config_) return;
  auto* row = static_cast<QqListViewItem*>(item);
  auto* attribute = static_cast<KyXmlAttribute*>(row->GetXmlObject());
  if (attribute == nullptr) return;
  const std::string name = Bytes(row->text(0));
  switch (attribute->GetType()) {
    case KYXML_TYPE_NUMBER: {
      auto* number = static_cast<KyXmlAttributeNumber*>(attribute);
      cfgxDialogEditNumber dialog(number, this, name.c_str(), true, Qt::WindowFlags());
      if (dialog.exec() != QDialog::Accepted) return;
      number->SetValue(dialog.GetValue());
      row->setText(1, dialog.GetText());
      break;
    }
    case KYXML_TYPE_STRING:
      EditString(row, static_cast<KyXmlAttributeString*>(attribute), name.c_str());
      break;
    case KYXML_TYPE_ENUM: {
      auto* number = static_cast<KyXmlAttributeNumber*>(attribute);
      cfgxDialogEditEnum dialog(number, config_->GetEnums(), this, name.c_str(), true,
                                Qt::WindowFlags());
      if (dialog.exec() != QDialog::Accepted) return;
      number->SetEnumValue(dialog.GetValue());
      row->setText(1, dialog.GetValueName());
      break;
    }
    case KYXML_TYPE_BOOLEAN: {
      auto* number = static_cast<KyXmlAttributeNumber*>(attribute);
      cfgxDialogEditBool dialog(number, this, name.c_str(), true, Qt::WindowFlags());
      if (dialog.exec() != QDialog::Accepted) return;
      number->SetValue(dialog.GetValue() ? 1 : 0);
      row->setText(1, dialog.GetValue() ? tr("Enabled") : tr("Disabled"));
      break;
    }
    case KYXML_TYPE_FKEY: {
      auto* number = static_cast<KyXmlAttributeNumber*>(attribute);
      cfgxDialogEditFkey dialog(number, config_.get(), this, name.c_str(), true,
                                Qt::WindowFlags());
      if (dialog.exec() != QDialog::Accepted) return;
      number->SetValue(static_cast<int>(dialog.GetSerial()));
      row->setText(1, dialog.GetText());
      break;
    }
    case KYXML_TYPE_TEXT: {
      auto* text = static_cast<KyXmlAttributeString*>(attribute);
      cfgxDialogEditText dialog(text, this, name.c_str(), true, Qt::WindowFlags());
      if (dialog.exec() != QDialog::Accepted) return;
      text->SetValue(Bytes(dialog.GetText()).c_str(), false);
      row->setText(1, dialog.GetText());
      break;
    }
    default:
      break;
  }
}
