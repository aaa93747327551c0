#include "agent/agent_window.hpp"

#include "agent/agent_icons.hpp"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRadialGradient>
#include <QSpacerItem>
#include <QStatusBar>
#include <QTabWidget>
#include <QTextStream>
#include <QTime>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// Process-wide objects shared by every main window.
LED* g_StatusLed = nullptr;
QMessageBox* g_PortalWarningBox = nullptr;
bool g_PortalWarningShown = false;

QString TrWindow(const char* text) {
  return QCoreApplication::translate("ZelvoHostWindow", text);
}

QString FromUtf8(const KyCommString& text) {
  return QString::fromUtf8(text.str());
}

// Text of a lookup list at a code; empty where the list has no entry.
QString Lookup(QListWidget* list, int code) {
  QListWidgetItem* item = list->item(code);
  return item == nullptr ? QString() : item->text();
}

QVBoxLayout* Column(QWidget* parent, const char* name, int spacing, int margin) {
  auto* layout = new QVBoxLayout(parent);
  layout->setObjectName(name);
  layout->setSpacing(spacing);
  layout->setContentsMargins(margin, margin, margin, margin);
  return layout;
}

QGroupBox* Group(QWidget* page, QVBoxLayout* pageLayout, const char* name, const char* layoutName,
                 QVBoxLayout** inner) {
  auto* box = new QGroupBox(page);
  box->setObjectName(name);
  *inner = Column(box, layoutName, 6, 11);
  pageLayout->addWidget(box);
  return box;
}

QTreeWidget* View(QGroupBox* box, QVBoxLayout* layout, const char* name, int columns,
                  bool wideSections) {
  auto* view = new QTreeWidget(box);
  view->setObjectName(name);
  view->setColumnCount(columns);
  view->setSelectionMode(QAbstractItemView::NoSelection);
  view->setSortingEnabled(true);
  view->setAllColumnsShowFocus(true);
  view->setRootIsDecorated(false);
  view->setProperty("showSortIndicator", true);
  if (wideSections) {
    view->header()->setDefaultSectionSize(150);
    view->header()->setMinimumSectionSize(150);
  }
  layout->addWidget(view);
  return view;
}

QListWidget* LookupList(QFrame* frame, const char* name, int count) {
  auto* list = new QListWidget(frame);
  list->setObjectName(name);
  list->setEnabled(false);
  for (int i = 0; i < count; ++i) list->addItem(QString());
  return list;
}

QLabel* IconLabel(QFrame* frame, const char* name, const char* themed, const char* image) {
  auto* label = new QLabel(frame);
  label->setObjectName(name);
  label->setPixmap(AgentPixmap(themed, image));
  label->setScaledContents(true);
  label->setWordWrap(false);
  return label;
}

void SetItems(QListWidget* list, std::initializer_list<std::pair<int, const char*>> items) {
  for (const auto& entry : items) list->item(entry.first)->setText(TrWindow(entry.second));
}

QIcon RowIcon(QLabel* label) {
  return QIcon(label->pixmap(Qt::ReturnByValue));
}

}  // namespace

// ---------------------------------------------------------------- LED

LED::LED(QWidget* parent) : QAbstractButton(parent) {
  setMinimumSize(22, 22);
  update();
}

void LED::setColor(const QColor& color) {
  m_Color = color;
  update();
}

void LED::setOn(bool on) {
  m_bOn = on;
  update();
}

void LED::paintEvent(QPaintEvent*) {
  const int W = width();
  const int H = height();
  const int w = m_LedSize.width();
  const int h = m_LedSize.height();
  int x = 0;
  if (m_Alignment & Qt::AlignLeft)
    x = 0;
  else if (m_Alignment & Qt::AlignRight)
    x = W - w;
  else if (m_Alignment & Qt::AlignHCenter)
    x = (W - w) / 2;
  int y = 0;
  if (m_Alignment & Qt::AlignTop)
    y = 0;
  else if (m_Alignment & Qt::AlignBottom)
    y = H - h;
  else if (m_Alignment & Qt::AlignVCenter)
    y = (H - h) / 2;
  QRadialGradient gradient(QPointF(x + w / 2, y + h / 2), 0.4 * w, QPointF(0.4 * w, 0.4 * h));
  gradient.setColorAt(0.0, Qt::white);
  gradient.setColorAt(1.0, m_bOn ? m_Color : QColor(Qt::black));
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(m_Color);
  painter.setBrush(gradient);
  painter.drawEllipse(QRect(x, y, w - 1, h - 1));
}

// ---------------------------------------------------------------- main window form

void Ui::ZelvoHostWindow::setupUi(QMainWindow* window) {
  if (window->objectName().isEmpty()) window->setObjectName("ZelvoHostWindow");
  window->resize(383, 302);
  window->setWindowIcon(AgentLogo());
  window->setProperty("icon", QPixmap::fromImage(BundledImage(":/logo.svg", QSize())));

  // Each action's icon: its freedesktop name, then the bundled image.
  const auto action = [](QObject* parent, const char* name, const char* themed = nullptr,
                         const char* bundled = nullptr) {
    auto* a = new QAction(parent);
    a->setObjectName(name);
    a->setProperty("name", name);
    if (themed != nullptr) a->setIcon(AgentIcon(themed, bundled));
    return a;
  };
  ActionExit = action(window, "ActionExit", "application-exit", ":/close.svg");
  ActionStart = action(window, "ActionStart", "media-playback-start", ":/start.svg");
  ActionBreak = action(window, "ActionBreak", "call-stop", ":/break.svg");
  ActionStop = action(window, "ActionStop", "media-playback-stop", ":/stop.svg");
  ActionChat = action(window, "ActionChat", "chat-message-new", ":/chat.svg");
  ActionOptions = action(window, "ActionOptions", "preferences-system", ":/config.svg");
  ActionAbout = action(window, "ActionAbout", "help-about", ":/about.svg");
  ActionRestart = action(window, "ActionRestart", "view-refresh", ":/restart.svg");
  ActionAudio = action(window, "ActionAudio", "audio-input-microphone", ":/audio.svg");
  ActionRequest = action(window, "ActionRequest", "help-faq", ":/request.svg");
  ActionHelp = action(window, "ActionHelp", "help-browser", ":/help.svg");
  ActionToolbar = action(window, "ActionToolbar");
  ActionToolbar->setCheckable(true);
  ActionHide = action(window, "ActionHide", "window-minimize", ":/hide.svg");
  ActionDebug = action(window, "ActionDebug", "utilities-terminal", ":/duck.svg");
  ActionRequestCancel = action(window, "ActionRequestCancel", "process-stop", ":/requestcancel.svg");
  ActionModem = action(window, "ActionModem", "call-start", ":/telephone.svg");
  ActionDelete = new QActionGroup(window);
  ActionDelete->setObjectName("ActionDelete");
  ActionDelete->setProperty("name", "ActionDelete");
  ActionDeleteHistory = action(ActionDelete, "ActionDeleteHistory", "edit-clear", ":/information.svg");
  ActionSave = new QActionGroup(window);
  ActionSave->setObjectName("ActionSave");
  ActionSave->setProperty("name", "ActionSave");
  ActionSaveHistory = action(ActionSave, "ActionSaveHistory", "document-save", ":/information.svg");
  for (QAction* history : {ActionDeleteHistory, ActionSaveHistory}) {
    history->setCheckable(false);
    history->setEnabled(false);
    history->setVisible(false);
  }

  layoutWidget = new QWidget(window);
  layoutWidget->setObjectName("layoutWidget");
  vboxLayout = Column(layoutWidget, "vboxLayout", 0, 1);
  TabWidget = new QTabWidget(layoutWidget);
  TabWidget->setObjectName("TabWidget");
  TabWidget->setEnabled(true);

  const auto page = [this](const char* name, const char* layoutName, QVBoxLayout** layout) {
    auto* widget = new QWidget(TabWidget);
    widget->setObjectName(name);
    *layout = Column(widget, layoutName, 6, 11);
    return widget;
  };
  const auto lineEdit = [](QGroupBox* box, QVBoxLayout* layout, const char* name) {
    auto* edit = new QLineEdit(box);
    edit->setObjectName(name);
    edit->setEnabled(true);
    edit->setReadOnly(true);
    layout->addWidget(edit);
    return edit;
  };
  QVBoxLayout* pageLayout = nullptr;
  QVBoxLayout* inner = nullptr;
  TabGeneral = page("TabGeneral", "vboxLayout1", &pageLayout);
  GroupBoxState = Group(TabGeneral, pageLayout, "GroupBoxState", "vboxLayout2", &inner);
  LineEditState = lineEdit(GroupBoxState, inner, "LineEditState");
  GroupBoxHostID = Group(TabGeneral, pageLayout, "GroupBoxHostID", "vboxLayout3", &inner);
  LineEditHostID = lineEdit(GroupBoxHostID, inner, "LineEditHostID");
  GroupBoxHostUUID = Group(TabGeneral, pageLayout, "GroupBoxHostUUID", "vboxLayout4", &inner);
  LineEditHostUUID = lineEdit(GroupBoxHostUUID, inner, "LineEditHostUUID");
  GroupBoxAddresses = Group(TabGeneral, pageLayout, "GroupBoxAddresses", "vboxLayout5", &inner);
  LineEditAddresses = lineEdit(GroupBoxAddresses, inner, "LineEditAddresses");
  pageLayout->addItem(new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Expanding));
  TabWidget->addTab(TabGeneral, QString());

  TabHistory = page("TabHistory", "vboxLayout6", &pageLayout);
  GroupBoxHistory = Group(TabHistory, pageLayout, "GroupBoxHistory", "vboxLayout7", &inner);
  ListViewHistory = View(GroupBoxHistory, inner, "ListViewHistory", 2, true);
  ListViewHistory->header()->setStretchLastSection(true);
  TabWidget->addTab(TabHistory, QString());

  TabServices = page("TabServices", "vboxLayout8", &pageLayout);
  GroupBoxServices = Group(TabServices, pageLayout, "GroupBoxServices", "vboxLayout9", &inner);
  ListViewServices = View(GroupBoxServices, inner, "ListViewServices", 2, true);
  ListViewServices->header()->setProperty("showSortIndicator", true);
  TabWidget->addTab(TabServices, QString());

  TabCommunication = page("TabCommunication", "vboxLayout10", &pageLayout);
  GroupBoxCommunication =
      Group(TabCommunication, pageLayout, "GroupBoxCommunication", "vboxLayout11", &inner);
  ListViewCommunication = View(GroupBoxCommunication, inner, "ListViewCommunication", 3, false);
  TabWidget->addTab(TabCommunication, QString());

  TabNames = page("TabNames", "vboxLayout12", &pageLayout);
  GroupBoxNames = Group(TabNames, pageLayout, "GroupBoxNames", "vboxLayout13", &inner);
  ListViewNames = View(GroupBoxNames, inner, "ListViewNames", 2, true);
  TabWidget->addTab(TabNames, QString());
  vboxLayout->addWidget(TabWidget);

  // Lookup texts and row icons; the frame takes no room and is never seen.
  Resources = new QFrame(layoutWidget);
  Resources->setObjectName("Resources");
  Resources->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
  Resources->setMaximumSize(0, 0);
  ListBoxStates = LookupList(Resources, "ListBoxStates", 9);
  ListBoxEvents = LookupList(Resources, "ListBoxEvents", 4);
  ListBoxServices = LookupList(Resources, "ListBoxServices", 4);
  ListBoxEncryptions = LookupList(Resources, "ListBoxEncryptions", 9);
  ListBoxDevices = LookupList(Resources, "ListBoxDevices", 12);
  ListBoxDeviceDetails = LookupList(Resources, "ListBoxDeviceDetails", 12);
  ListBoxNameTypes = LookupList(Resources, "ListBoxNameTypes", 9);
  PixmapLabelInformation = IconLabel(Resources, "PixmapLabelInformation", "dialog-information", ":/information.svg");
  PixmapLabelError = IconLabel(Resources, "PixmapLabelError", "dialog-error", ":/error.svg");
  PixmapLabelService = IconLabel(Resources, "PixmapLabelService", "network-server", ":/service.svg");
  PixmapLabelProtocol = IconLabel(Resources, "PixmapLabelProtocol", "network-transmit-receive", ":/protocol.svg");
  PixmapLabelShare = IconLabel(Resources, "PixmapLabelShare", "folder-remote", ":/share.svg");
  vboxLayout->addWidget(Resources);
  window->setCentralWidget(layoutWidget);

  ToolBar = new QToolBar(window);
  ToolBar->setObjectName("ToolBar");
  window->addToolBar(Qt::TopToolBarArea, ToolBar);

  MenuBar = new QMenuBar(window);
  MenuBar->setObjectName("MenuBar");
  const auto menu = [this](const char* name) {
    auto* m = new QMenu(MenuBar);
    m->setObjectName(name);
    MenuBar->addAction(m->menuAction());
    return m;
  };
  MenuFile = menu("MenuFile");
  MenuView = menu("MenuView");
  MenuAction = menu("MenuAction");
  MenuSession = menu("MenuSession");
  MenuTools = menu("MenuTools");
  MenuHelp = menu("MenuHelp");
  window->setMenuBar(MenuBar);

  ToolBar->addAction(ActionStart);
  ToolBar->addAction(ActionStop);
  ToolBar->addAction(ActionRestart);
  ToolBar->addSeparator();
  ToolBar->addAction(ActionBreak);
  ToolBar->addAction(ActionChat);
  ToolBar->addAction(ActionAudio);
  ToolBar->addAction(ActionRequest);
  ToolBar->addAction(ActionRequestCancel);
  ToolBar->addSeparator();
  ToolBar->addAction(ActionOptions);
  MenuFile->addAction(ActionSaveHistory);
  MenuFile->addAction(ActionDeleteHistory);
  MenuFile->addSeparator();
  MenuFile->addAction(ActionExit);
  MenuView->addAction(ActionToolbar);
  MenuView->addSeparator();
  MenuView->addAction(ActionModem);
  MenuAction->addAction(ActionStart);
  MenuAction->addAction(ActionStop);
  MenuAction->addAction(ActionRestart);
  MenuAction->addSeparator();
  MenuAction->addAction(ActionHide);
  MenuSession->addAction(ActionBreak);
  MenuSession->addAction(ActionChat);
  MenuSession->addAction(ActionAudio);
  MenuSession->addAction(ActionRequest);
  MenuSession->addAction(ActionRequestCancel);
  MenuTools->addAction(ActionOptions);
  MenuTools->addSeparator();
  MenuTools->addAction(ActionDebug);
  MenuHelp->addAction(ActionHelp);
  MenuHelp->addSeparator();
  MenuHelp->addAction(ActionAbout);

  retranslateUi(window);

  auto* host = static_cast<::ZelvoHostWindow*>(window);
  QObject::connect(ActionToolbar, SIGNAL(toggled(bool)), host, SLOT(OnToolbarToggled(bool)));
  QObject::connect(ToolBar, SIGNAL(actionTriggered(QAction*)), host,
                   SLOT(OnToolBarChanged(QAction*)));
  const std::pair<QAction*, const char*> triggers[] = {
      {ActionExit, SLOT(OnExit())},       {ActionHide, SLOT(OnHide())},
      {ActionAbout, SLOT(OnAbout())},     {ActionRestart, SLOT(OnRestart())},
      {ActionChat, SLOT(OnChat())},       {ActionStop, SLOT(OnStop())},
      {ActionStart, SLOT(OnStart())},     {ActionBreak, SLOT(OnBreak())},
      {ActionOptions, SLOT(OnConfig())},  {ActionDeleteHistory, SLOT(OnHistoryClear())},
      {ActionSaveHistory, SLOT(OnHistorySave())}, {ActionDebug, SLOT(OnDebug())},
      {ActionModem, SLOT(OnModem())}};
  for (const auto& trigger : triggers)
    QObject::connect(trigger.first, SIGNAL(triggered()), host, trigger.second);
  TabWidget->setCurrentIndex(0);
  // Every tab shows in full: the tab row never scrolls, and the window's
  // first width is at least what the row needs in the desktop's font (its
  // height stays; the window system grows it to what the pages need).
  TabWidget->setUsesScrollButtons(false);
  window->resize(qMax(window->width(), window->minimumSizeHint().width()), window->height());
}

void Ui::ZelvoHostWindow::retranslateUi(QMainWindow* window) {
  window->setWindowTitle(TrWindow("Zelvo Host"));
  window->setWindowIconText(TrWindow("Zelvo Host"));
  struct Texts {
    QAction* action;
    const char* text;
    const char* iconText;
    const char* toolTip;
    const char* statusTip;
  };
  const Texts texts[] = {
      {ActionExit, "E&xit", "Exit", "Exit", "Exit program"},
      {ActionStart, "St&art", "Start", "Start", "Start the host"},
      {ActionBreak, "&Disconnect", "Disconnect", "Disconnect",
       "End the current remote control session"},
      {ActionStop, "&Stop", "Stop", "Stop", "Stop the host"},
      {ActionChat, "&Chat", "Chat", "Chat", "Chat with connected user"},
      {ActionOptions, "&Options...", "Options", "Options", "Start the configuration editor"},
      {ActionAbout, "&About...", "About...", "About...", "About the Zelvo Host..."},
      {ActionRestart, "&Restart", "Restart", nullptr, "Restart the host"},
      {ActionAudio, "&Audio Chat", "Audio Chat", nullptr, "Audio chat with connected user"},
      {ActionRequest, "&Request Help", "Request Help", nullptr,
       "Request help from a help provider"},
      {ActionHelp, "&Contents...", "Contents...", "Help contents...", nullptr},
      {ActionToolbar, "&Toolbar", "Toolbar", "Show or hide the toolbar", nullptr},
      {ActionHide, "&Hide", "Hide", "Hide this window", nullptr},
      {ActionDebug, "&Debug Trace...", "Debug Trace...", "Save a debug trace", nullptr},
      {ActionRequestCancel, "Ca&ncel Request Help", "Cancel Request Help", nullptr,
       "Cancel request for help from a help provider"},
      {ActionModem, "&Modem Dialog...", "Modem Dialog", "Show the modem dialog", nullptr},
      {ActionDeleteHistory, "&History", "History", "New history", nullptr},
      {ActionSaveHistory, "&History", "History", "Save history as a file...", nullptr},
  };
  for (const Texts& t : texts) {
    if (t.action == nullptr) continue;  // taken out by the window
    t.action->setText(TrWindow(t.text));
    t.action->setIconText(TrWindow(t.iconText));
    if (t.toolTip != nullptr) t.action->setToolTip(TrWindow(t.toolTip));
    if (t.statusTip != nullptr) t.action->setStatusTip(TrWindow(t.statusTip));
  }
  GroupBoxState->setTitle(TrWindow("Status"));
  LineEditState->setText(TrWindow("Stopped"));
  GroupBoxHostID->setTitle(TrWindow("Host ID"));
  GroupBoxHostUUID->setTitle(TrWindow("Host UUID"));
  GroupBoxAddresses->setTitle(TrWindow("Address"));
  const std::pair<QWidget*, const char*> tabs[] = {{TabGeneral, "General"},
                                                    {TabHistory, "History"},
                                                    {TabServices, "Services"},
                                                    {TabCommunication, "Communication"},
                                                    {TabNames, "Names"}};
  for (const auto& tab : tabs) {
    const int index = TabWidget->indexOf(tab.first);
    if (index >= 0) TabWidget->setTabText(index, TrWindow(tab.second));
  }
  ListViewHistory->setHeaderLabels({TrWindow("Time"), TrWindow("Event")});
  ListViewServices->setHeaderLabels({TrWindow("Name"), TrWindow("Details")});
  ListViewCommunication->setHeaderLabels(
      {TrWindow("Profile"), TrWindow("Device"), TrWindow("Details")});
  ListViewNames->setHeaderLabels({TrWindow("Name"), TrWindow("Type")});
  SetItems(ListBoxStates, {{1, "Stopped"},
                           {2, "Stopping"},
                           {3, "Running"},
                           {4, "Starting"},
                           {5, "Authenticating"},
                           {6, "Connecting"},
                           {7, "Connected"},
                           {8, "Disconnecting"}});
  SetItems(ListBoxEvents, {{1, "%1 connected"}, {2, "%1 disconnected"}, {3, "%1 was rejected"}});
  SetItems(ListBoxServices, {{1, "Zelvo Encryption Services"},
                             {2, "Zelvo Name Server"},
                             {3, "Zelvo Security Server"}});
  SetItems(ListBoxEncryptions, {{1, "None"},
                                {2, "Zelvo 6.x/5.x Compatible"},
                                {3, "Data Integrity"},
                                {4, "Keyboard"},
                                {5, "Data Integrity and Keyboard"},
                                {6, "High"},
                                {7, "Very High"},
                                {8, "Extra High"}});
  SetItems(ListBoxDevices, {{1, "NetBIOS"},
                            {2, "IPX"},
                            {3, "CAPI"},
                            {4, "Serial"},
                            {5, "TAPI"},
                            {6, "UDP"},
                            {7, "TCP"},
                            {8, "RemPCIPX"},
                            {9, "Gateway"},
                            {10, "IrDA"},
                            {11, "Zelvo Portal"}});
  SetItems(ListBoxDeviceDetails, {{4, "Port %1, Phone No.: %2"},
                                  {6, "Ports %1/%2"},
                                  {7, "Ports %1/%2"},
                                  {11, "%1"}});
  SetItems(ListBoxNameTypes, {{1, "Zelvo name"},
                              {2, "MAC address"},
                              {3, "IP address"},
                              {4, "DNS name"},
                              {5, "LAN workstation"},
                              {6, "LAN user"},
                              {7, "LAN workstation (full name)"},
                              {8, "LAN user (full name)"}});
  ToolBar->setProperty("label", TrWindow("Zelvo Host - Toolbar"));
  MenuFile->setTitle(TrWindow("&File"));
  MenuView->setTitle(TrWindow("&View"));
  MenuAction->setTitle(TrWindow("&Action"));
  MenuSession->setTitle(TrWindow("&Session"));
  MenuTools->setTitle(TrWindow("&Tools"));
  MenuHelp->setTitle(TrWindow("&Help"));
}

// ---------------------------------------------------------------- main window

LED* ZelvoHostWindow::statusLed() {
  return g_StatusLed;
}

QMessageBox* ZelvoHostWindow::portalWarningBox() {
  return g_PortalWarningBox;
}

bool ZelvoHostWindow::portalWarningShown() {
  return g_PortalWarningShown;
}

ZelvoHostWindow::ZelvoHostWindow(QWidget* parent, Qt::WindowFlags flags)
    : QMainWindow(parent, flags) {
  setupUi(this);
  statusBar();
  init();
}

ZelvoHostWindow::~ZelvoHostWindow() {
  if (g_StatusLed != nullptr && isAncestorOf(g_StatusLed)) g_StatusLed->setParent(nullptr);
  if (g_PortalWarningBox != nullptr && g_PortalWarningBox->parent() == this)
    g_PortalWarningBox = nullptr;
}

void ZelvoHostWindow::init() {
  ActionToolbar->setChecked(true);
  m_bToolbarToggling = false;
  m_bAboutBoxOpen = false;
  m_bLedConnected = false;
  for (bool& present : m_bTabPresent) present = true;
  if (g_StatusLed == nullptr) {
    g_StatusLed = new LED(nullptr);
    g_StatusLed->setColor(QColor("green"));
    g_StatusLed->setOn(false);
    g_StatusLed->setToolTip(TrWindow("Zelvo Portal is offline."));
  }
  statusBar()->addPermanentWidget(g_StatusLed, 0);
  g_StatusLed->hide();
  if (g_PortalWarningBox == nullptr) {
    g_PortalWarningBox = new QMessageBox(QMessageBox::Warning, TrWindow("Warning"), QString(),
                                         QMessageBox::Ok, this, Qt::Dialog);
    g_PortalWarningBox->setWindowTitle(TrWindow("Error"));
    g_PortalWarningBox->setIcon(QMessageBox::Critical);
    g_PortalWarningBox->setWindowModality(Qt::NonModal);
    connect(g_PortalWarningBox, &QMessageBox::buttonClicked, this,
            &ZelvoHostWindow::msgBoxClosed);
  }
  for (QAction** removed : {&ActionChat, &ActionAudio, &ActionRequest, &ActionRequestCancel}) {
    delete *removed;
    *removed = nullptr;
  }
}

void ZelvoHostWindow::languageChange() {
  retranslateUi(this);
}

void ZelvoHostWindow::msgBoxClosed(QAbstractButton*) {
  g_PortalWarningShown = false;
}

void ZelvoHostWindow::OnStart() { emit Start(); }
void ZelvoHostWindow::OnBreak() { emit Break(); }
void ZelvoHostWindow::OnChat() { emit Chat(); }
void ZelvoHostWindow::OnConfig() { emit Config(); }
void ZelvoHostWindow::OnConfigCertificate() { emit ConfigCertificate(); }
void ZelvoHostWindow::OnAbout() { emit About(); }
void ZelvoHostWindow::OnDebug() { emit Debug(); }
void ZelvoHostWindow::OnHistoryClear() { emit HistoryClear(); }
void ZelvoHostWindow::OnModem() { emit ModemShow(); }
void ZelvoHostWindow::OnExit() { emit Exit(); }
void ZelvoHostWindow::OnHide() { emit Hide(); }

void ZelvoHostWindow::LightOff() {
  OnDisconnectedFromPortal(true, false, QString());
  g_StatusLed->setOn(false);
  g_StatusLed->hide();
}

void ZelvoHostWindow::OnStop() {
  emit Stop();
  LightOff();
}

void ZelvoHostWindow::OnRestart() {
  emit Restart();
  LightOff();
}

void ZelvoHostWindow::closeEvent(QCloseEvent* E) {
  emit Exit();
  E->accept();
}

void ZelvoHostWindow::OnToolbarToggled(bool Visible) {
  m_bToolbarToggling = true;
  ToolBar->setVisible(Visible);
  m_bToolbarToggling = false;
}

void ZelvoHostWindow::OnToolBarChanged(QAction* action) {
  if (!m_bToolbarToggling) ActionToolbar->setChecked(action->isVisible());
}

void ZelvoHostWindow::GetWindowOptions(bool& OptionDebug) {
  OptionDebug = ActionDebug->isEnabled();
}

void ZelvoHostWindow::SetWindowOptions(bool OptionDebug, bool& Reload) {
  Reload = false;
  if (OptionDebug && !ActionDebug->isEnabled()) {
    ActionDebug->setEnabled(true);
    ActionDebug->setVisible(true);
    MenuTools->addAction(ActionDebug);
    MenuBar->insertMenu(MenuHelp->menuAction(), MenuTools);
  } else if (!OptionDebug && ActionDebug->isEnabled()) {
    ActionDebug->setEnabled(false);
    for (int i = 0; i < 2 && MenuTools->actions().size() > 1; ++i)
      MenuTools->removeAction(MenuTools->actions().at(1));
    MenuTools->hide();
    MenuBar->removeAction(MenuTools->menuAction());
  }
}

void ZelvoHostWindow::connectLed() {
  if (m_bLedConnected) return;
  m_bLedConnected = true;
  connect(g_StatusLed, &LED::clicked, this, &ZelvoHostWindow::ConfigCertificate);
}

void ZelvoHostWindow::disconnectLed() {
  m_bLedConnected = false;
  g_StatusLed->disconnect();
}

void ZelvoHostWindow::closing() {
  g_StatusLed->setParent(nullptr);
  g_PortalWarningBox = nullptr;
}

void ZelvoHostWindow::OnPortalEnabled() {
  g_StatusLed->show();
}

void ZelvoHostWindow::OnPortalDisabled() {
  g_StatusLed->hide();
}

void ZelvoHostWindow::OnConnectedToPortal(bool sslVerified, bool isNewCM, bool showMessage,
                                          QString message) {
  if (!g_StatusLed->isOn()) g_PortalWarningShown = false;
  if (g_PortalWarningBox != nullptr) {
    if (!message.isEmpty() && showMessage) {
      g_PortalWarningBox->setWindowTitle(TrWindow("Warning"));
      g_PortalWarningBox->setIcon(QMessageBox::Warning);
      // The same decoding as the tool tip's: the engine sends UTF-8.
      g_PortalWarningBox->setText(message);
      if (!g_PortalWarningShown) {
        g_PortalWarningShown = true;
        g_PortalWarningBox->show();
      }
    } else if (!showMessage) {
      g_PortalWarningBox->hide();
    }
  }
  g_StatusLed->setOn(true);
  QString tip;
  if (!sslVerified || !message.isEmpty()) {
    g_StatusLed->setColor(QColor("orange"));
    if (!message.isEmpty()) tip = message + " ";
    tip += TrWindow("Zelvo Portal is online");
  } else {
    g_StatusLed->setColor(QColor("green"));
    tip = TrWindow("Zelvo Portal is online");
  }
  if (isNewCM) tip += TrWindow(" - using Zelvo Portal access rights");
  g_StatusLed->setToolTip(tip);
}

void ZelvoHostWindow::OnDisconnectedFromPortal(bool, bool, QString message) {
  g_StatusLed->setOn(true);
  g_StatusLed->setColor(QColor("red"));
  QString tip = TrWindow("Zelvo Portal is offline");
  if (!message.isEmpty()) tip += " - " + message + " ";
  g_StatusLed->setToolTip(tip);
}

void ZelvoHostWindow::ApplyOptions(KyCommWindowOptions& options, bool& Reload) {
  QWidget* const pages[5] = {TabGeneral, TabHistory, TabServices, TabCommunication, TabNames};
  for (int i = 0; i < 5; ++i) {
    const bool option = options.Get(i);
    if (option == m_bTabPresent[i]) continue;
    if (option)
      Reload = true;  // a tab cannot come back in this window
    else
      TabWidget->removeTab(TabWidget->indexOf(pages[i]));
    m_bTabPresent[i] = option;
  }
  const std::pair<int, QObject*> enabling[] = {
      {5, ActionExit},     {6, ActionStart},   {7, ActionStop},          {8, ActionRestart},
      {9, ActionHide},     {10, ActionBreak},  {11, ActionChat},         {12, ActionAudio},
      {13, ActionRequest}, {14, ActionRequestCancel}, {15, ActionOptions}, {17, ActionAbout},
      {18, ActionSave},    {19, ActionDelete}, {20, ActionModem}};
  for (const auto& entry : enabling) {
    const bool on = options.Get(entry.first);
    if (auto* action = qobject_cast<QAction*>(entry.second)) {
      if (action->isEnabled() != on) action->setEnabled(on);
    } else if (auto* group = qobject_cast<QActionGroup*>(entry.second)) {
      if (group->isEnabled() != on) group->setEnabled(on);
    }
  }
  if (ActionHelp->isEnabled()) ActionHelp->setEnabled(false);
  options.CommChangedClear();
}

void ZelvoHostWindow::SetWindowState(KyCommWindowState& State, bool Force, bool& Reload) {
  Reload = false;
  if (!State.CommChanged() && !Force) return;
  if (Force || State.Options().CommChanged()) ApplyOptions(State.Options(), Reload);
  KyCommGeneral& general = State.General();
  if (general.State() == 0) {
    for (QAction* action :
         {ActionStart, ActionStop, ActionRestart, ActionOptions, ActionHide, ActionAbout}) {
      if (action->isEnabled()) action->setEnabled(false);
    }
  }
  if (Force || general.CommChanged()) {
    LineEditState->setText(Lookup(ListBoxStates, general.State()));
    LineEditHostID->setText(FromUtf8(general.HostId()));
    LineEditHostUUID->setText(FromUtf8(general.HostUuid()));
    LineEditAddresses->setText(FromUtf8(general.Address()));
    general.CommChangedClear();
  }
  KyCommHistoryList& history = State.History();
  if (Force || history.CommChanged()) {
    m_HistoryTimes.clear();
    m_HistoryEvents.clear();
    ListViewHistory->clear();
    for (int i = 0; i < history.GetCount(); ++i) {
      const KyCommHistoryItem& item = *history.GetAt(i);
      const KyCommDateTime& t = item.Time();
      const QDateTime when(QDate(t.Year(), t.Month(), t.Day()),
                           QTime(t.Hour(), t.Minute(), t.Second(), 0), Qt::LocalTime);
      const QString time = when.toString("yyyy-MM-dd hh:mm:ss");
      const QString event =
          item.Kind() >= 4 ? QString() : Lookup(ListBoxEvents, item.Kind()).arg(FromUtf8(item.Text()));
      auto* row = new QTreeWidgetItem(ListViewHistory, {time, event});
      row->setIcon(0, RowIcon(item.Kind() == 3 ? PixmapLabelError : PixmapLabelInformation));
      m_HistoryTimes.append(time);
      m_HistoryEvents.append(event);
    }
    history.CommChangedClear();
  }
  KyCommServiceList& services = State.Services();
  if (Force || services.CommChanged()) {
    ListViewServices->clear();
    for (int i = 0; i < services.GetCount(); ++i) {
      const KyCommServiceItem& item = *services.GetAt(i);
      QString details;
      if (item.Kind() == 3 || item.Kind() == 2)
        details = TrWindow("Available: %1").arg(item.Port());
      else if (item.Kind() == 1)
        details = Lookup(ListBoxEncryptions, item.Extra());
      else
        details = FromUtf8(item.Name());
      auto* row = new QTreeWidgetItem(ListViewServices,
                                      {Lookup(ListBoxServices, item.Kind()), details});
      row->setIcon(0, RowIcon(PixmapLabelService));
    }
    services.CommChangedClear();
  }
  KyCommProfileList& profiles = State.Profiles();
  if (Force || profiles.CommChanged()) {
    ListViewCommunication->clear();
    for (int i = 0; i < profiles.GetCount(); ++i) {
      const KyCommProfileItem& item = *profiles.GetAt(i);
      const KyCommValue* d = item.Details();
      QString details;
      if (d != nullptr) {
        const QString format = Lookup(ListBoxDeviceDetails, item.Kind());
        if (item.Kind() == 4) {
          const auto& serial = static_cast<const KyCommProfileDetails_Serial&>(*d);
          details = format.arg(FromUtf8(serial.Port()), FromUtf8(serial.Phone()));
        } else if (item.Kind() == 6) {
          const auto& ip = static_cast<const KyCommProfileDetails_UDP&>(*d);
          details = format.arg(ip.ReceivePort()).arg(ip.SendPort());
        } else if (item.Kind() == 7) {
          const auto& ip = static_cast<const KyCommProfileDetails_TCP&>(*d);
          details = format.arg(ip.ReceivePort()).arg(ip.SendPort());
        } else if (item.Kind() == 11) {
          const auto& portal = static_cast<const KyCommProfileDetails_ZelvoPortal&>(*d);
          details = format.arg(FromUtf8(portal.Url()));
        }
      }
      auto* row = new QTreeWidgetItem(
          ListViewCommunication,
          {FromUtf8(item.Name()), Lookup(ListBoxDevices, item.Kind()), details});
      row->setIcon(0, RowIcon(PixmapLabelProtocol));
    }
    profiles.CommChangedClear();
  }
  KyCommNameList& names = State.Names();
  if (Force || names.CommChanged()) {
    ListViewNames->clear();
    for (int i = 0; i < names.GetCount(); ++i) {
      const KyCommNameItem& item = *names.GetAt(i);
      const QString type =
          item.Type() != 0 ? Lookup(ListBoxNameTypes, item.Type()) : FromUtf8(item.Label());
      auto* row = new QTreeWidgetItem(ListViewNames, {FromUtf8(item.Name()), type});
      row->setIcon(0, RowIcon(PixmapLabelShare));
    }
    names.CommChangedClear();
  }
  KyCommStringList& modem = State.ModemLines();
  if (Force || modem.CommChanged()) {
    m_ModemLines.clear();
    for (int i = 0; i < modem.GetCount(); ++i) m_ModemLines.append(FromUtf8(*modem.GetAt(i)));
    modem.CommChangedClear();
    emit ModemData(m_ModemLines);
  }
  State.CommChangedClear();
}

void ZelvoHostWindow::ShowAboutBox(KyCommKG_AboutShow& About) {
  // Not modal and not run in a loop of its own: the engine's messages (a
  // guest's access question, a chat) go on being carried out and answered
  // while the box is open. One box at a time; a second request brings it
  // to the front.
  if (m_bAboutBoxOpen) {
    if (m_AboutBox != nullptr) {
      m_AboutBox->raise();
      m_AboutBox->activateWindow();
    }
    return;
  }
  m_bAboutBoxOpen = true;
  auto* box = new ZelvoHostAbout(this, Qt::WindowTitleHint | Qt::MSWindowsFixedSizeDialogHint);
  m_AboutBox = box;
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->SetInfo(FromUtf8(About.Version()), FromUtf8(About.Year()));
  connect(box, &QDialog::finished, this, [this, box] { OnAboutClosed(box->GetDebugToggle()); });
  box->show();
  box->raise();
  box->activateWindow();
}

void ZelvoHostWindow::OnAboutClosed(bool debugToggle) {
  m_bAboutBoxOpen = false;
  if (!debugToggle) return;
  bool debug = false;
  GetWindowOptions(debug);
  bool reload = false;
  SetWindowOptions(!debug, reload);
  if (reload) emit Reload();
}

void ZelvoHostWindow::OnHistorySave() {
  // Not modal either: a guest's question can be answered while the user
  // picks the file. One dialog at a time.
  if (m_HistoryDialog != nullptr && m_HistoryDialog->isVisible()) {
    m_HistoryDialog->raise();
    m_HistoryDialog->activateWindow();
    return;
  }
  auto* dialog = new QFileDialog(this, TrWindow("Zelvo Host - Save History"));
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::NonModal);
  connect(dialog, &QFileDialog::fileSelected, this, &ZelvoHostWindow::SaveHistory);
  m_HistoryDialog = dialog;
  dialog->show();
}

void ZelvoHostWindow::SaveHistory(const QString& name) {
  if (name.isEmpty()) return;
  QFile file(name);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    auto* box = new QMessageBox(QMessageBox::Critical, TrWindow("Zelvo Host - Error"),
                                TrWindow("File could not be saved"), QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);  // a message box is modal unless told
    box->show();
    return;
  }
  QTextStream stream(&file);
  for (int i = 0; i < m_HistoryTimes.size() && i < m_HistoryEvents.size(); ++i)
    stream << m_HistoryTimes.at(i) << " - " << m_HistoryEvents.at(i) << "\n" << Qt::flush;
  file.close();
}

// ---------------------------------------------------------------- about box

void Ui::ZelvoHostAbout::setupUi(QDialog* dialog) {
  dialog->setObjectName("ZelvoHostAbout");
  dialog->resize(447, 384);
  dialog->setWindowIcon(AgentLogo());
  vboxLayout = Column(dialog, "vboxLayout", 6, 11);
  FrameAbout1 = new QFrame(dialog);
  FrameAbout1->setObjectName("FrameAbout1");
  FrameAbout1->setFrameShape(QFrame::Box);
  FrameAbout1->setFrameShadow(QFrame::Sunken);
  FrameAbout1->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Maximum);
  vboxLayout1 = Column(FrameAbout1, "vboxLayout1", 6, 2);
  PixmapLabelAbout = new QLabel(FrameAbout1);
  PixmapLabelAbout->setObjectName("PixmapLabelAbout");
  PixmapLabelAbout->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  PixmapLabelAbout->setPixmap(QPixmap::fromImage(BundledImage(":/aboutbox.svg", QSize())));
  PixmapLabelAbout->setScaledContents(true);
  vboxLayout1->addWidget(PixmapLabelAbout);
  vboxLayout->addWidget(FrameAbout1);
  FrameAbout2 = new QFrame(dialog);
  FrameAbout2->setObjectName("FrameAbout2");
  FrameAbout2->setFrameShape(QFrame::Box);
  FrameAbout2->setFrameShadow(QFrame::Sunken);
  FrameAbout2->setMinimumWidth(425);
  FrameAbout2->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
  vboxLayout2 = Column(FrameAbout2, "vboxLayout2", 6, 11);
  TextLabelAbout = new QLabel(FrameAbout2);
  TextLabelAbout->setObjectName("TextLabelAbout");
  TextLabelAbout->setTextFormat(Qt::PlainText);
  TextLabelAbout->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  vboxLayout2->addWidget(TextLabelAbout);
  vboxLayout->addWidget(FrameAbout2);
  vboxLayout3 = Column(nullptr, "vboxLayout3", 0, 0);
  vboxLayout3->addItem(new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Expanding));
  hboxLayout1 = new QHBoxLayout();
  hboxLayout1->setObjectName("hboxLayout1");
  hboxLayout1->setSpacing(6);
  hboxLayout1->setContentsMargins(0, 0, 0, 0);
  hboxLayout1->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  PushButtonAboutOK_2 = new QPushButton(dialog);
  PushButtonAboutOK_2->setObjectName("PushButtonAboutOK_2");
  PushButtonAboutOK_2->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  PushButtonAboutOK_2->setMinimumSize(80, 30);
  PushButtonAboutOK_2->setDefault(true);
  hboxLayout1->addWidget(PushButtonAboutOK_2);
  hboxLayout1->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  vboxLayout3->addLayout(hboxLayout1);
  vboxLayout->addLayout(vboxLayout3);
  retranslateUi(dialog);
  QObject::connect(PushButtonAboutOK_2, SIGNAL(clicked()), dialog,
                   SLOT(PushButtonAboutOK_clicked()));
}

void Ui::ZelvoHostAbout::retranslateUi(QDialog* dialog) {
  const auto tr = [](const char* text) {
    return QCoreApplication::translate("ZelvoHostAbout", text);
  };
  dialog->setWindowTitle(tr("About Zelvo Host"));
  TextLabelAbout->setText(
      tr("Zelvo\nVersion %1\nCopyright (c) %2 Zelvo Software. All rights reserved.\n"
         "Zelvo is a trademark of Zelvo Software."));
  PushButtonAboutOK_2->setText(tr("OK"));
}

ZelvoHostAbout::ZelvoHostAbout(QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags) {
  setupUi(this);
  init();
}

void ZelvoHostAbout::init() {
  m_AboutTemplate = TextLabelAbout->text();
  m_bDebugToggle = false;
  TextLabelAbout->setText(m_AboutTemplate.arg("-").arg("-"));
  TextLabelAbout->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  TextLabelAbout->setWordWrap(true);
}

void ZelvoHostAbout::languageChange() {
  retranslateUi(this);
}

void ZelvoHostAbout::SetInfo(QString Version, QString Year) {
  TextLabelAbout->setText(m_AboutTemplate.arg(Version).arg(Year));
}

void ZelvoHostAbout::keyPressEvent(QKeyEvent* e) {
  // Only the hidden Alt+Z; no other key reaches the dialog, so neither
  // Escape nor Return closes it.
  if (e->key() == Qt::Key_Z && (e->modifiers() & Qt::AltModifier)) m_bDebugToggle = true;
}

void ZelvoHostAbout::PushButtonAboutOK_clicked() {
  close();
}

// ---------------------------------------------------------------- modem dialog

void Ui::ZelvoHostModem::setupUi(QDialog* dialog) {
  dialog->setObjectName("ZelvoHostModem");
  dialog->resize(355, 273);
  vboxLayout = Column(dialog, "vboxLayout", 6, 11);
  GroupBoxModemCommands = new QGroupBox(dialog);
  GroupBoxModemCommands->setObjectName("GroupBoxModemCommands");
  vboxLayout1 = Column(GroupBoxModemCommands, "vboxLayout1", 6, 11);
  ListBoxModemCommands = new QListWidget(GroupBoxModemCommands);
  ListBoxModemCommands->setObjectName("ListBoxModemCommands");
  vboxLayout1->addWidget(ListBoxModemCommands);
  vboxLayout->addWidget(GroupBoxModemCommands);
  hboxLayout = new QHBoxLayout();
  hboxLayout->setObjectName("hboxLayout");
  hboxLayout->setSpacing(6);
  hboxLayout->setContentsMargins(0, 0, 0, 0);
  hboxLayout->addItem(new QSpacerItem(120, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  ModemPushButtonClose = new QPushButton(dialog);
  ModemPushButtonClose->setObjectName("ModemPushButtonClose");
  ModemPushButtonClose->setMinimumWidth(80);
  ModemPushButtonClose->setDefault(true);
  hboxLayout->addWidget(ModemPushButtonClose);
  hboxLayout->addItem(new QSpacerItem(91, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  vboxLayout->addLayout(hboxLayout);
  retranslateUi(dialog);
  QObject::connect(ModemPushButtonClose, SIGNAL(clicked()), dialog, SLOT(OnAccept()));
}

void Ui::ZelvoHostModem::retranslateUi(QDialog* dialog) {
  dialog->setWindowTitle(QCoreApplication::translate("ZelvoHostModem", "Zelvo Host - Modem Dialog"));
  ModemPushButtonClose->setText(QCoreApplication::translate("ZelvoHostModem", "&Close"));
}

ZelvoHostModem::ZelvoHostModem(QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags) {
  setupUi(this);
  init();
}

ZelvoHostModem::~ZelvoHostModem() {
  destroy();
}

void ZelvoHostModem::init() {
  m_Keyboard.AttachTarget(this);
  m_Keyboard.AddKey(Qt::Key_Escape, true);
  connect(&m_Keyboard, &ZelvoHostKeyboard::KeyUp, this, &ZelvoHostModem::OnKeyUp);
}

void ZelvoHostModem::destroy() {
  m_Keyboard.ReleaseTarget();
}

void ZelvoHostModem::languageChange() {
  retranslateUi(this);
}

void ZelvoHostModem::SetModemData(QStringList& List) {
  ListBoxModemCommands->clear();
  ListBoxModemCommands->addItems(List);
  if (List.isEmpty()) return;
  QListWidgetItem* last = ListBoxModemCommands->item(ListBoxModemCommands->count() - 1);
  ListBoxModemCommands->setCurrentItem(last);
  ListBoxModemCommands->scrollToItem(last, QAbstractItemView::PositionAtBottom);
}

void ZelvoHostModem::OnKeyUp(int, int) {
  emit Accept();
}

void ZelvoHostModem::OnAccept() {
  emit Accept();
}

void ZelvoHostModem::closeEvent(QCloseEvent* e) {
  e->ignore();
}
