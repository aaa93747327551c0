#include "editor/import_dialog.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QtDebug>

#include "editor/config_view_qt.hpp"
#include "editor/editor_dialogs.hpp"
#include "editor/import_source.hpp"

dialogimportBase::dialogimportBase(QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags) {
  if (objectName().isEmpty()) setObjectName("dialogimportBase");
  resize(519, 294);
  setSizeGripEnabled(true);
  gridLayout = new QGridLayout(this);
  gridLayout->setObjectName("gridLayout");
  gridLayout->setSpacing(6);
  gridLayout->setContentsMargins(11, 11, 11, 11);
  vboxLayout = new QVBoxLayout();
  vboxLayout->setObjectName("vboxLayout");
  vboxLayout->setSpacing(6);
  iconView1 = new QListWidget(this);
  iconView1->setObjectName("iconView1");
  iconView1->setSelectionMode(QAbstractItemView::ExtendedSelection);
  iconView1->setFlow(QListView::LeftToRight);
  iconView1->setResizeMode(QListView::Adjust);
  iconView1->setViewMode(QListView::IconMode);
  iconView1->setProperty("gridX", QVariant(250));
  vboxLayout->addWidget(iconView1);
  hboxLayout = MakeOkCancelLayout(this, &buttonOk, &buttonCancel);
  vboxLayout->addLayout(hboxLayout);
  gridLayout->addLayout(vboxLayout, 0, 0, 1, 1);
  retranslateUi();
  connect(buttonOk, &QPushButton::clicked, this, &dialogimportBase::OnAccept);
  connect(buttonCancel, &QPushButton::clicked, this, &dialogimportBase::OnCancel);
}

void dialogimportBase::retranslateUi() {
  setWindowTitle(tr("Import"));
  buttonOk->setText(tr("&OK"));
  buttonCancel->setText(tr("&Cancel"));
  buttonCancel->setShortcut(QKeySequence(tr("Alt+C")));
}

void dialogimportBase::OnCancel() {
  qWarning("dialogimportBase::OnCancel(): Not implemented yet");
}

void dialogimportBase::languageChange() {
  retranslateUi();
}

void dialogimportBase::OnAccept() {
  qWarning("dialogimportBase::OnAccept(): Not implemented yet");
}

dialogimport::dialogimport(const QString& fileName, KyXmlTagSyntax* tagSyntax, const char* docType,
                           KyXmlTagInstance* targetParent, KyXmlConfig* targetConfig,
                           std::function<QString(unsigned)> tagIconFile, QWidget* parent,
                           const char*, bool, Qt::WindowFlags flags)
    : dialogimportBase(parent, flags),
      docType_(QString::fromUtf8(docType != nullptr ? docType : "")),
      tagSyntax_(tagSyntax),
      targetParent_(targetParent),
      targetConfig_(targetConfig) {
  source_ = std::make_unique<editor::ImportSource>(fileName.toLatin1().toStdString(), tagSyntax,
                                                   docType_.toStdString());
  const QPixmap pixmap(tagIconFile && tagSyntax ? tagIconFile(tagSyntax->GetId()) : QString());
  for (const editor::ImportCandidate& candidate : source_->Candidates()) {
    auto* item = new QqIconViewItem(iconView1, QString::fromLatin1(candidate.label.c_str()), pixmap);
    item->SetTagInstance(candidate.instance);
  }
}

dialogimport::~dialogimport() {
  delete iconView1;  // its items point into the loaded file
  iconView1 = nullptr;
}

void dialogimport::ReleaseConfig() {
  if (source_ && source_->Config() != nullptr && docType_ == "ZelvoHost") {
    iconView1->clear();
    source_->Release();
  }
}

void dialogimport::OnCancel() {
  ReleaseConfig();
  reject();
}

void dialogimport::OnAccept() {
  imported_.clear();
  std::vector<KyXmlTagInstance*> selected;
  for (int i = 0; i < iconView1->count(); ++i) {
    auto* item = static_cast<QqIconViewItem*>(iconView1->item(i));
    if (item->isSelected() && item->GetTagInstance() != nullptr)
      selected.push_back(item->GetTagInstance());
  }
  if (!selected.empty() && source_ && source_->Config() != nullptr) {
    for (KyXmlTagInstance* copy : editor::CopyInstances(selected, tagSyntax_, targetParent_,
                                                        source_->Config(), targetConfig_))
      imported_.append(copy);
  }
  accept();
}
