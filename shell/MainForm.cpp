/*
 * Builds the main window of a hex editor with a device side: actions, tool bar, two image pages,
 * editing and device tabs, menus, status bar and a serial log dock. File work is forwarded to
 * Files and edit commands to Edits, while this code keeps the shared view state, above all
 * CurrentGrid. Changing the page switches CurrentGrid and then refreshes what is derived from it:
 * the tool bar, status line, range fields and Undo/Redo. Commands from NewAction, the tool buttons
 * and the recent files run inside RunCommand. Settings are read at the first show and written at
 * close, or else at destruction.
 */
#include "shell/MainForm.h"

#include "common/ui/Command.h"
#include "common/ui/Dialogs.h"
#include "common/FileName.h"
#include "common/ui/FormScale.h"
#include "common/SysUtils.h"
#include "device/ui/Device_template.h"
#include "files/ui/FileCommands.h"
#include "shell/About.h"
#include "shell/FormStorage.h"
#include "ini/IniFile.h"
#include "shell/MRUManager.h"
#include "shell/SerialLog.h"
#include "tools/ui/CRCCommands.h"
#include "tools/ui/RangeCommands.h"
#include "tools/ui/SearchCommands.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QSplitter>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// Small tool-bar images of our own, drawn once.
QIcon TextIcon(const QString& text, const QColor& color) {
    // The half-pixel inset lets the 1-pixel outline cover whole pixels: the rectangle runs from
    // 0.5 to 15.5, so its border fills 0 to 16 without blur. Two characters, as in "16", get the
    // 8-pixel font because 11 pixels suits only a single letter in this width.
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color.darker(150), 1));
    p.setBrush(color);
    p.drawRoundedRect(QRectF(0.5, 0.5, 15, 15), 3, 3);
    QFont f;
    f.setPixelSize(text.size() > 1 ? 8 : 11);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRect(0, 0, 16, 16), Qt::AlignCenter, text);
    return QIcon(pm);
}

} // namespace

// Only the last suffix of the program name is dropped, so "tool.v2.bin" gives "tool.v2.INI". A
// name with nothing before its only dot leaves an empty base, and "kelvora.INI" is used instead.
QString TfrmMain::DefaultSettingsPath() {
    // Named like the program file plus ".INI".
    QString dir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    // Without a configuration directory the file goes straight into the home directory.
    if (dir.isEmpty()) dir = QDir::homePath();
    const QString exe = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    return QDir(dir).filePath((exe.isEmpty() ? QStringLiteral("kelvora") : exe) + QStringLiteral(".INI"));
}

// Members are initialised in the order the class declares them, so Files has to be declared before
// the three names taken from it. Files and Edits receive the window while it has no actions, pages
// or menus yet.
TfrmMain::TfrmMain(const QString& settingsPath, QWidget* parent)
    : QMainWindow(parent), Files(*this), Edits(*this), CurrentFile(Files.CurrentFile),
      OpenDialogFileName(Files.OpenDialogFileName), SaveDialogFileName(Files.SaveDialogFileName),
      settingsPath_(settingsPath.isEmpty() ? DefaultSettingsPath() : settingsPath) {
    setObjectName(QStringLiteral("frmMain"));
    resize(FormScaleX(636), FormScaleY(451));
    // The order of these calls is fixed by what each one uses. The tool bar takes captions and
    // icons from the actions, the pages take over the finished tool bar, the menus attach a popup
    // to the grids, and the serial log adds its entry to the Settings menu. TSearchCommands is
    // handed three of the actions. FormCreate comes last because it picks the current grid and
    // updates the caption and actions.
    CreateActions();
    CreateToolBar();
    CreatePages();
    CreateMenus();
    CreateStatusBar();
    CreateSerialLog();
    Files.AcceptDrops();
    SearchCommands = std::make_unique<TSearchCommands>(*this, DoGoToAddr, DoSearch, DoSearchNext);
    ConnectDeviceCommands();
    FormCreate();
}

TfrmMain::~TfrmMain() {
    // Written at destruction too, unless the close just did it.
    if (settingsRead_ && !settingsJustWritten_) {
        // An exception leaving a destructor would end the program, so a failed write is dropped
        // here and the device is still closed below.
        try {
            SaveSettings();
        } catch (...) {
        }
    }
    // Must run while the port and the images still exist, since members are destroyed only after
    // this body.
    FormDestroy();
}

// Creates an action owned by the window. An empty key leaves it without a shortcut, and a null
// handler leaves it unconnected. The handler is a pointer to a TfrmMain member, which is why
// commands implemented in Files or Edits still have a forwarding method here.
QAction* TfrmMain::NewAction(const QString& caption, const QKeySequence& key,
                             void (TfrmMain::*handler)()) {
    auto* a = new QAction(caption, this);
    if (!key.isEmpty()) {
        a->setShortcut(key);
        a->setShortcutContext(Qt::WindowShortcut);
    }
    addAction(a); // the shortcut works anywhere in the window
    if (handler) connect(a, &QAction::triggered, this, [this, handler] { RunCommand([&] { (this->*handler)(); }); });
    return a;
}

void TfrmMain::CreateActions() {
    OpenFile = NewAction(QStringLiteral("&Open file"), QKeySequence(Qt::Key_F3), &TfrmMain::OpenFileExecute);
    SaveFile = NewAction(QStringLiteral("Save &file"), QKeySequence(Qt::Key_F9), &TfrmMain::SaveFileExecute);
    Exit = NewAction(QStringLiteral("E&xit"), QKeySequence(Qt::CTRL | Qt::Key_Q), &TfrmMain::ExitExecute);
    Edit = NewAction(QStringLiteral("Edit"), QKeySequence(Qt::Key_F4), &TfrmMain::EditExecute);
    GridSettings = NewAction(QStringLiteral("&Grid settings"), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_G), &TfrmMain::GridSettingsExecute);
    CommPortSettings =
        NewAction(QStringLiteral("&Comm port settings "), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_P), &TfrmMain::CommPortSettingsExecute);
    OpenDallas = NewAction(QStringLiteral("Dallas DS2250T"), QKeySequence(), &TfrmMain::OpenDallasExecute);
    OpenPhilips = NewAction(QStringLiteral("Philips 89C51RC+/RD+"), QKeySequence(), &TfrmMain::OpenPhilipsExecute);
    OpenAT90S2313 = NewAction(QStringLiteral("&Atmel AT90S2313"), QKeySequence(), &TfrmMain::OpenAT90S2313Execute);
    DeviceClose = NewAction(QStringLiteral("Device &close"), QKeySequence(Qt::Key_F10), &TfrmMain::DeviceCloseExecute);
    GotoAddr = NewAction(QStringLiteral("Go &to"), QKeySequence(Qt::CTRL | Qt::Key_G), &TfrmMain::GotoAddrExecute);
    DoGoToAddr = NewAction(QStringLiteral("Go to"), QKeySequence(), &TfrmMain::DoGoToAddrExecute);
    Search = NewAction(QStringLiteral("&Search"), QKeySequence(Qt::CTRL | Qt::Key_F), &TfrmMain::SearchExecute);
    DoSearch = NewAction(QStringLiteral("DoSearch"), QKeySequence(), &TfrmMain::DoSearchExecute);
    DoSearchNext = NewAction(QStringLiteral("DoSearchNext"), QKeySequence(), &TfrmMain::DoSearchNextExecute);
    About = NewAction(QStringLiteral("&About"), QKeySequence(), &TfrmMain::AboutExecute);
    UpdateToolBar = NewAction(QStringLiteral("Update ToolBar"), QKeySequence(), &TfrmMain::UpdateToolBarExecute);
    Undo = NewAction(QStringLiteral("&Undo"), QKeySequence(Qt::CTRL | Qt::Key_Z), &TfrmMain::UndoExecute);
    Redo = NewAction(QStringLiteral("&Redo"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), &TfrmMain::RedoExecute);
    // setShortcuts replaces the key given to NewAction, so that key is repeated. The first one in
    // the list is what shortcut() returns and what a menu shows.
    Redo->setShortcuts({QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), QKeySequence(Qt::CTRL | Qt::Key_Y)});
    // The desktop's usual keys, besides the function keys.
    OpenFile->setShortcuts({QKeySequence(Qt::Key_F3), QKeySequence(Qt::CTRL | Qt::Key_O)});
    SaveFile->setShortcuts({QKeySequence(Qt::Key_F9), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S)});
    Save = NewAction(QStringLiteral("&Save"), QKeySequence(Qt::CTRL | Qt::Key_S), &TfrmMain::SaveExecute);
    // These are window-wide keys, but a Qt text field that has the focus claims select all, copy
    // and paste for its own text first.
    SelectAll = NewAction(QStringLiteral("Select &all"), QKeySequence(Qt::CTRL | Qt::Key_A), &TfrmMain::SelectAllExecute);
    Copy = NewAction(QStringLiteral("&Copy"), QKeySequence(Qt::CTRL | Qt::Key_C), &TfrmMain::CopyExecute);
    Paste = NewAction(QStringLiteral("&Paste"), QKeySequence(Qt::CTRL | Qt::Key_V), &TfrmMain::PasteExecute);

    // Set before the tool bar is built: tbEdit copies its icon from Edit at that moment and would
    // not follow a later change.
    OpenFile->setIcon(TextIcon(QStringLiteral("O"), QColor(0x2e, 0x7d, 0x32)));
    SaveFile->setIcon(TextIcon(QStringLiteral("S"), QColor(0x15, 0x65, 0xc0)));
    Edit->setIcon(TextIcon(QStringLiteral("E"), QColor(0xef, 0x6c, 0x00)));
    GotoAddr->setIcon(TextIcon(QStringLiteral("G"), QColor(0x6a, 0x1b, 0x9a)));
    Search->setIcon(TextIcon(QStringLiteral("F"), QColor(0x00, 0x83, 0x8f)));
}

void TfrmMain::CreateMenus() {
    QMenuBar* mb = menuBar();
    mnFile = mb->addMenu(QStringLiteral("&File"));
    mnFile->addAction(OpenFile);
    mnFile->addAction(Save);
    mnFile->addAction(SaveFile);
    mnFile->addSeparator();
    mnFile->addAction(Exit);
    // The manager appends its separator and entries to the end of the menu, so recent files appear
    // below Exit only because the fixed items were added first.
    MRUManager = new TMRUManager(mnFile, this);
    MRUManager->OnClick = [this](const QString& name) { RunCommand([&] { MRUManagerClick(name); }); };

    mnEdit = mb->addMenu(QStringLiteral("&Edit"));
    mnEdit->addAction(Undo);
    mnEdit->addAction(Redo);
    mnEdit->addSeparator();
    mnEdit->addAction(Copy);
    mnEdit->addAction(Paste);
    mnEdit->addSeparator();
    mnEdit->addAction(SelectAll);

    mnSettings = mb->addMenu(QStringLiteral("&Settings"));
    mnSettings->addAction(GridSettings);
    mnSettings->addAction(CommPortSettings);

    // Items that give their own caption run the action they are bound to.
    auto item = [this](QMenu* m, const QString& caption, QAction* bound) {
        // The entry gets its own caption but no handler. Choosing it triggers the bound action, so
        // the command takes the same path through RunCommand as when that action is used directly.
        QAction* a = m->addAction(caption);
        a->setShortcut(bound->shortcut());
        a->setShortcutContext(Qt::WidgetShortcut); // the bound action owns the key
        connect(a, &QAction::triggered, bound, &QAction::trigger);
        return a;
    };
    mnDevice = mb->addMenu(QStringLiteral("&Device selection"));
    item(mnDevice, QStringLiteral("&Dallas DS2250"), OpenDallas);
    item(mnDevice, QStringLiteral("&Philips 89C51RA+/RD+"), OpenPhilips);
    mnDevice->addAction(OpenAT90S2313);
    mnDevice->addAction(DeviceClose);

    mb->addAction(About);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->addAction(GridSettings);
    PopupMenu1->addAction(GotoAddr);
    PopupMenu1->addAction(Search);
    // Both grids share one popup, and its actions are the same objects used elsewhere in the
    // window, so state such as enabled or disabled needs no separate upkeep. The grids must
    // already exist here.
    for (THexGrid* g : {HexGrid_Code, HexGrid_EE}) {
        g->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(g, &QWidget::customContextMenuRequested, this,
                [this, g](const QPoint& pos) { PopupMenu1->popup(g->mapToGlobal(pos)); });
    }
}

void TfrmMain::CreateToolBar() {
    // A plain widget with two rows of buttons. The window is only its first parent; CreatePages
    // moves it into the central widget, above the splitter.
    ToolBar1 = new QWidget(this);
    ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
    auto* rows = new QVBoxLayout(ToolBar1);
    rows->setContentsMargins(2, 2, 2, 2);
    rows->setSpacing(1);
    auto* row1 = new QHBoxLayout;
    auto* row2 = new QHBoxLayout;
    row1->setSpacing(1);
    row2->setSpacing(1);
    rows->addLayout(row1);
    rows->addLayout(row2);

    auto button = [this](QHBoxLayout* row, const QString& name, const QString& caption, bool check) {
        auto* b = new QToolButton(ToolBar1);
        b->setObjectName(name);
        b->setText(caption);
        b->setAutoRaise(true); // flat
        b->setCheckable(check);
        b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        b->setMinimumWidth(FormScaleX(61)); // grows where a caption needs more room
        // A click leaves the keyboard focus where it was, for example in the grid.
        b->setFocusPolicy(Qt::NoFocus);
        row->addWidget(b);
        return b;
    };
    tbBIN = button(row1, "tbBIN", "BIN", true);
    tbHEX = button(row1, "tbHEX", "HEX", true);
    tbDEC = button(row1, "tbDEC", "DEC", true);
    tbASCII = button(row1, "tbASCII", "ASCII", true);
    auto* sep = new QFrame(ToolBar1);
    sep->setFrameShape(QFrame::VLine);
    sep->setFrameShadow(QFrame::Sunken);
    row1->addWidget(sep);
    tb8 = button(row1, "tb8", "8 bit", true);
    tb16 = button(row1, "tb16", "16 bit", true);
    row1->addStretch();

    tbBIN->setIcon(TextIcon("B", QColor(0x55, 0x55, 0x55)));
    tbHEX->setIcon(TextIcon("H", QColor(0x55, 0x55, 0x55)));
    tbDEC->setIcon(TextIcon("D", QColor(0x55, 0x55, 0x55)));
    tbASCII->setIcon(TextIcon("A", QColor(0x55, 0x55, 0x55)));
    tb8->setIcon(TextIcon("8", QColor(0x79, 0x55, 0x48)));
    tb16->setIcon(TextIcon("16", QColor(0x79, 0x55, 0x48)));

    // Each group allows one checked button, so checking one releases the others.
    // UpdateToolBarExecute relies on this and only ever checks the button that applies.
    auto* notation = new QButtonGroup(this);
    notation->setExclusive(true);
    for (QToolButton* b : {tbBIN, tbHEX, tbDEC, tbASCII}) notation->addButton(b);
    auto* width = new QButtonGroup(this);
    width->setExclusive(true);
    for (QToolButton* b : {tb8, tb16}) width->addButton(b);
    // Start values only. They are replaced by the grid's real mode and size when
    // UpdateToolBarExecute runs after the settings are read.
    tbHEX->setChecked(true);
    tb8->setChecked(true);

    // Uses clicked, which setChecked does not emit. UpdateToolBarExecute can therefore set the
    // buttons from the grid without sending the same mode back to it.
    auto onClick = [this](QToolButton* b, auto fn) {
        connect(b, &QToolButton::clicked, this, [this, fn] { RunCommand([&] { fn(); }); });
    };
    // CurrentGrid is looked up at the time of the click, not when the handler is connected, so one
    // set of buttons serves both pages. It is still unset while the tool bar is being built.
    onClick(tbHEX, [this] { CurrentGrid->SetViewMode(vmHEX); });
    onClick(tbBIN, [this] { CurrentGrid->SetViewMode(vmBIN); });
    onClick(tbDEC, [this] { CurrentGrid->SetViewMode(vmDEC); });
    onClick(tbASCII, [this] { CurrentGrid->SetViewMode(vmASCII); });
    onClick(tb8, [this] { CurrentGrid->SetDataSize(dsByte); });
    onClick(tb16, [this] { CurrentGrid->SetDataSize(dsWord); });

    ToolButton1 = button(row2, "ToolButton1", "To fit", false);
    ToolButton1->setIcon(TextIcon("\u2194", QColor(0x45, 0x5a, 0x64)));
    onClick(ToolButton1, [this] { ToolButton1Click(); });
    // A click toggles the button itself and runs the action; F4 runs only the action.
    tbEdit = button(row2, "tbEdit", Edit->iconText(), true);
    tbEdit->setIcon(Edit->icon());
    onClick(tbEdit, [this] { EditExecute(); });
    ToolButton4 = button(row2, "ToolButton4", GotoAddr->iconText(), false);
    // The default action supplies text, icon and enabled state and is triggered by a click, so
    // this button needs no onClick; adding one would run a second command per click.
    ToolButton4->setDefaultAction(GotoAddr);
    ToolButton5 = button(row2, "ToolButton5", Search->iconText(), false);
    ToolButton5->setDefaultAction(Search);
    row2->addStretch();
}

// Builds the central area: tool bar on top, and below it a splitter with the image pages on the
// left and the editing and device tabs on the right.
void TfrmMain::CreatePages() {
    auto* central = new QWidget(this);
    auto* v = new QVBoxLayout(central);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    ToolBar1->setParent(central);
    v->addWidget(ToolBar1);

    Splitter1 = new QSplitter(Qt::Horizontal, central);
    Splitter1->setObjectName(QStringLiteral("Splitter1"));
    Splitter1->setChildrenCollapsible(false);
    v->addWidget(Splitter1, 1);

    Panel1 = new QWidget(Splitter1);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    auto* pl = new QVBoxLayout(Panel1);
    pl->setContentsMargins(0, 0, 0, 0);
    PageControl1 = new QTabWidget(Panel1);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    pl->addWidget(PageControl1);

    // The grid is returned through the reference to the pointer, so the form's member is set as
    // soon as the page is made. The page starts without a parent, and addTab gives it one.
    auto makeGridPage = [this](const QString& pageName, const QString& caption, const QString& gridName,
                               THexGrid*& grid) {
        auto* page = new QWidget;
        page->setObjectName(pageName);
        auto* l = new QVBoxLayout(page);
        l->setContentsMargins(0, 0, 0, 0);
        grid = new THexGrid(page);
        grid->setObjectName(gridName);
        ApplyFormDefaults(*grid);
        l->addWidget(grid);
        PageControl1->addTab(page, caption);
        return page;
    };
    // The order of these two calls fixes the tab positions: 0 for the code image, 1 for EEPROM.
    // PageChanged, ShowEEPROMPage and SetCodePageCaption use those numbers directly.
    TabSheet1 = makeGridPage("TabSheet1", "Data", "HexGrid_Code", HexGrid_Code);
    TabSheet2 = makeGridPage("TabSheet2", "EEPROM memory", "HexGrid_EE", HexGrid_EE);
    HexGrid_EE->Document().SetUnnamedName(QStringLiteral("EEPROM memory"));
    // The caption and Undo/Redo follow both images, whichever is shown.
    for (THexGrid* g : {HexGrid_Code, HexGrid_EE})
        connect(&g->Document(), &TImageDocument::StateChanged, this, [this] {
            UpdateCaption();
            UpdateUndoActions();
        });
    // The EEPROM tab stays hidden until ShowEEPROMPage gets a caption.
    PageControl1->setTabVisible(1, false);
    // Connected only after the tabs are in place. Adding the first tab already changes the current
    // page, and the handler would then reach status labels that CreateStatusBar has not made yet.
    connect(PageControl1, &QTabWidget::currentChanged, this, &TfrmMain::PageChanged);

    PageControl = new QTabWidget(Splitter1);
    PageControl->setObjectName(QStringLiteral("PageControl"));
    PageControl->tabBar()->setAttribute(Qt::WA_Hover); // tabs highlight under the mouse

    tsEditing = new QWidget;
    tsEditing->setObjectName(QStringLiteral("tsEditing"));
    auto* el = new QVBoxLayout(tsEditing);
    el->setContentsMargins(6, 6, 6, 6);

    // TRangeCommands builds its controls into tsEditing, and the form copies the pointers so that
    // its own members name the same controls. It has to exist before TCRCCommands, which takes a
    // reference to it; the shared layout also places the CRC controls below the range controls.
    RangeCommands = std::make_unique<TRangeCommands>(*this, tsEditing, el);
    edConstant = RangeCommands->edConstant;
    std::copy(std::begin(RangeCommands->SpeedButtons), std::end(RangeCommands->SpeedButtons), SpeedButtons);
    rgRange = RangeCommands->rgRange;
    std::copy(std::begin(RangeCommands->rgRangeItems), std::end(RangeCommands->rgRangeItems), rgRangeItems);
    GroupBox1 = RangeCommands->GroupBox1;
    edBegin = RangeCommands->edBegin;
    edEnd = RangeCommands->edEnd;
    edCount = RangeCommands->edCount;
    sbUpdateGridRange = RangeCommands->sbUpdateGridRange;
    CRCCommands = std::make_unique<TCRCCommands>(*this, *RangeCommands, tsEditing, el);
    gbCRC = CRCCommands->gbCRC;
    cbCRC = CRCCommands->cbCRC;
    edCRC = CRCCommands->edCRC;
    sbCalculateCRC = CRCCommands->sbCalculateCRC;
    el->addStretch();
    PageControl->addTab(tsEditing, QStringLiteral("Data edit"));

    tsDevice = new QWidget;
    tsDevice->setObjectName(QStringLiteral("tsDevice"));
    auto* dl = new QVBoxLayout(tsDevice);
    dl->setContentsMargins(0, 0, 0, 0);
    pnDevice = new QWidget(tsDevice);
    pnDevice->setObjectName(QStringLiteral("pnDevice"));
    dl->addWidget(pnDevice);
    PageControl->addTab(tsDevice, QStringLiteral("Device"));
    PageControl->setCurrentIndex(0);

    // Both panes were created as children of the splitter; adding them explicitly settles the
    // order. Index 0 is the grid side and index 1 the editing side, as the stretch factors and
    // sizes below assume.
    Splitter1->addWidget(Panel1);
    Splitter1->addWidget(PageControl);
    // A wider window widens the grid; the editing page keeps its width.
    Splitter1->setStretchFactor(0, 1);
    Splitter1->setStretchFactor(1, 0);
    Panel1->resize(FormScaleX(389), Panel1->height());
    // The design width of 636 is divided into 389 for the grid and 247 for the editing side, each
    // scaled. The splitter treats these as proportions if the real width differs.
    Splitter1->setSizes({FormScaleX(389), FormScaleX(636 - 389)});
    setCentralWidget(central);
}

void TfrmMain::CreateStatusBar() {
    StatusPanel0 = new QLabel(QStringLiteral("Size: "), this);
    StatusPanel0->setFixedWidth(FormScaleX(150));
    StatusPanel1 = new QLabel(QStringLiteral("Port:"), this);
    // The port name is a settings value: shown as it is, never as markup.
    StatusPanel0->setTextFormat(Qt::PlainText);
    StatusPanel1->setTextFormat(Qt::PlainText);
    statusBar()->addWidget(StatusPanel0);
    statusBar()->addWidget(StatusPanel1, 1);
    // A permanent widget sits at the right end and is not covered by temporary status bar
    // messages, so the last result stays readable.
    StatusResult = new QLabel(this);
    StatusResult->setObjectName(QStringLiteral("StatusResult"));
    StatusResult->setTextFormat(Qt::PlainText);
    statusBar()->addPermanentWidget(StatusResult);
}

// Records the name as the most recent file. The title is built from CurrentFile, not from the
// argument, so CurrentFile has to be set before this call for the new name to show.
void TfrmMain::FileNamed(const QString& name) {
    MRUManager->Add(name);
    UpdateCaption();
}

void TfrmMain::OpenFileExecute() {
    Files.OpenFileExecute();
}
void TfrmMain::SaveFileExecute() {
    Files.SaveFileExecute();
}
void TfrmMain::SaveExecute() {
    Files.SaveExecute();
}
void TfrmMain::OpenImage(const QString& name) {
    Files.OpenImage(name);
}
void TfrmMain::OpenFiles(const QStringList& names) {
    Files.OpenFiles(names);
}
void TfrmMain::LoadBinFile(const QString& name, THexGrid* grid) {
    Files.LoadBinFile(name, grid);
}
uint64_t TfrmMain::LoadHexFile(const QString& name, THexGrid* grid) {
    return Files.LoadHexFile(name, grid);
}
void TfrmMain::SaveWithDialog() {
    Files.SaveWithDialog();
}
bool TfrmMain::SaveGridWithDialog(THexGrid* grid) {
    return Files.SaveGridWithDialog(grid);
}
void TfrmMain::SaveGridToFile(const QString& name, THexGrid* grid) {
    Files.SaveGridToFile(name, grid);
}
void TfrmMain::SaveBinFile(const QString& name, THexGrid* grid) {
    Files.SaveBinFile(name, grid);
}
void TfrmMain::SaveHexFile(const QString& name, THexGrid* grid) {
    Files.SaveHexFile(name, grid);
}

// Selects the Device tab before returning its container, so what the caller places in pnDevice is
// in view.
QWidget* TfrmMain::ShowDevicePage() {
    PageControl->setCurrentWidget(tsDevice);
    return pnDevice;
}

void TfrmMain::SetCodePageCaption(const QString& caption) {
    PageControl1->setTabText(0, caption);
}

// An empty caption hides the EEPROM tab and leaves its old text alone. A non-empty one shows and
// renames the tab but does not switch to it.
void TfrmMain::ShowEEPROMPage(const QString& caption) {
    // Hiding the current page shows the code page, whose show handler makes
    // the code grid current again.
    PageControl1->setTabVisible(1, !caption.isEmpty());
    if (!caption.isEmpty()) PageControl1->setTabText(1, caption);
}

void TfrmMain::ShowOperationResult(const QString& text) {
    StatusResult->setText(text);
}

// Below the pages, hidden until Settings > Serial log shows it.
void TfrmMain::CreateSerialLog() {
    SerialLog = new TSerialLogPane(this, &CommPort);
    addDockWidget(Qt::BottomDockWidgetArea, SerialLog);
    // Hidden before the user sees the window. The menu entry is the dock's own toggle action, so
    // its check mark follows the pane even when the pane is closed by its title bar.
    SerialLog->hide();
    SerialLog->toggleViewAction()->setText(QStringLiteral("Serial &log")); // the pane's title, with its access key
    mnSettings->addAction(SerialLog->toggleViewAction());
}

// Makes the code image current. Until this point CurrentGrid refers to no grid, so nothing that
// needs it may run earlier in the construction.
void TfrmMain::FormCreate() {
    CurrentGrid = HexGrid_Code;
    UpdateCaption();
    UpdateUndoActions();
}

void TfrmMain::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    if (!settingsRead_) {
        // Raised before the reading starts, so a further show event, even one caused by restoring
        // the window itself, does not read the file again and undo the user's changes.
        settingsRead_ = true;
        RunCommand([this] { RestoreSettings(); });
    }
}

void TfrmMain::closeEvent(QCloseEvent* e) {
    // Stays false unless CanClose runs to its end with a yes, so a command that breaks off leaves
    // the window open.
    bool close = false;
    RunCommand([&] { close = CanClose(); });
    if (!close) {
        e->ignore();
        return;
    }
    // Never written before it was read: that would replace the user's settings by defaults.
    if (settingsRead_) RunCommand([this] { SaveSettings(); });
    // Tells the destructor not to write a second time. It is also set when the write was skipped
    // because nothing had been read.
    settingsJustWritten_ = true;
    e->accept();
}

// Reads the file, applies it, then corrects column widths and refreshes the controls that show the
// applied values. The leading :: selects the free function from FormStorage; without it the member
// of the same name would be found.
void TfrmMain::RestoreSettings() {
    TIniFile ini(settingsPath_);
    ini.Load();
    ::RestoreSettings(*this, ini);
    // Widths stored for another notation, or by an older version, may not
    // hold the restored one's texts.
    HexGrid_Code->WidenToFit();
    HexGrid_EE->WidenToFit();
    FormStorage1RestorePlacement();
}

// Loads the file afresh, replaces the values this program keeps, and writes the whole back.
// Skipping the load would lose the other sections.
void TfrmMain::SaveSettings() {
    TIniFile ini(settingsPath_);
    ini.Load(); // keeps sections that are not ours
    ::SaveSettings(*this, ini);
    ini.Save();
}

// Brings the tool bar, status line and range fields into line with the grid and port properties
// just restored.
void TfrmMain::FormStorage1RestorePlacement() {
    UpdateToolBarExecute();
    UpdateStatusLine();
    ResetRangeFields();
}

// Qt reports -1 when no page is current; that index matches neither case and leaves CurrentGrid as
// it was.
void TfrmMain::PageChanged(int index) {
    RunCommand([&] {
        if (index == 0) TabSheet1Show();
        else if (index == 1) TabSheet2Show();
    });
}

void TfrmMain::TabSheet1Show() {
    // Must come first, because the refresh calls below read CurrentGrid to find their values.
    CurrentGrid = HexGrid_Code;
    UpdateUndoActions();
    UpdateStatusLine();
    ResetRangeFields();
    UpdateToolBarExecute();
}

void TfrmMain::TabSheet2Show() {
    // As for the code page, the switch precedes the refreshes; otherwise size, undo state and
    // buttons would still describe the code image.
    CurrentGrid = HexGrid_EE;
    UpdateUndoActions();
    UpdateStatusLine();
    ResetRangeFields();
    UpdateToolBarExecute();
}

// Shares the width left beside the address column among the columns, keeping 10 pixels spare. With
// a viewport of 400, an address column of 60 and a column count of 17, 330 / 17 is 19.4, cut to
// 19. With a viewport of 40 the result is negative and is raised to 1.
void TfrmMain::ToolButton1Click() {
    const int a = CurrentGrid->ColWidth(0);
    const int w = static_cast<int>(static_cast<double>(CurrentGrid->viewport()->width() - a - 10) /
                                   CurrentGrid->GridColCount());
    // A panel narrower than the address column would give no width at all.
    CurrentGrid->SetDefaultColWidth(std::max(w, 1));
    // Column 0 gets its remembered width back last, so the new default cannot alter the address
    // column.
    CurrentGrid->SetColWidth(0, a);
}

// Switches goEditing and goAlwaysShowEditor together, with goEditing alone deciding the direction.
// If only goEditing is set, both end up cleared; if only goAlwaysShowEditor is set, both end up
// set.
void TfrmMain::EditExecute() {
    TGridOptions o = CurrentGrid->Options();
    if (o & goEditing) o &= ~(goEditing | goAlwaysShowEditor);
    else o |= goEditing | goAlwaysShowEditor;
    CurrentGrid->SetOptions(o);
    CurrentGrid->viewport()->update();
}

// Copies the current grid's state to the buttons. A data size other than dsByte is shown as 16
// bit.
void TfrmMain::UpdateToolBarExecute() {
    (CurrentGrid->DataSize() == dsByte ? tb8 : tb16)->setChecked(true);
    switch (CurrentGrid->ViewMode()) {
    case vmHEX: tbHEX->setChecked(true); break;
    case vmBIN: tbBIN->setChecked(true); break;
    case vmDEC: tbDEC->setChecked(true); break;
    case vmASCII: tbASCII->setChecked(true); break;
    }
    // Taken from EditorMode(), not from the goEditing option that EditExecute switches.
    tbEdit->setChecked(CurrentGrid->EditorMode());
}

void TfrmMain::AboutExecute() { ShowAbout(this); }

// Goes through closeEvent, so the questions about a running operation and unsaved changes are
// asked here as well.
void TfrmMain::ExitExecute() { close(); }

void TfrmMain::FormDestroy() {
    // The device is closed before the wait because closing the port is what lets a worker finish;
    // waiting first could use up the whole limit.
    DeviceCloseExecute();
    // A closed panel's worker ends at once (its port is closed); it may still
    // use this window's port and images until then.
    TSendThread::WaitAll(3000);
}


void TfrmMain::UndoExecute() {
    Edits.UndoExecute();
}
void TfrmMain::RedoExecute() {
    Edits.RedoExecute();
}
void TfrmMain::SelectAllExecute() {
    Edits.SelectAllExecute();
}
void TfrmMain::CopyExecute() {
    Edits.CopyExecute();
}
void TfrmMain::PasteExecute() {
    Edits.PasteExecute();
}
void TfrmMain::GridSettingsExecute() {
    Edits.GridSettingsExecute();
}

// The result of CheckImageFree is not looked at, so it can stop the click only by throwing. The
// name refers to the copy held by the menu entry, which deleteLater keeps alive if opening the
// file rebuilds the list meanwhile.
void TfrmMain::MRUManagerClick(const QString& recentName) {
    CheckImageFree(CurrentGrid);
    if (!AskSaveChanges(CurrentGrid)) return;
    OpenImage(recentName);
}

// One title covers both images: a change in either adds the star, while the name comes from
// CurrentFile alone. With no file and a changed EEPROM image it reads "Kel-Vora: New*".
void TfrmMain::UpdateCaption() {
    const bool modified = HexGrid_Code->Document().Modified() || HexGrid_EE->Document().Modified();
    setWindowTitle(QStringLiteral("Kel-Vora: ") +
                   (CurrentFile.isEmpty() ? QStringLiteral("New") : DisplayFileName(CurrentFile)) +
                   (modified ? QStringLiteral("*") : QString()));
}

void TfrmMain::UpdateUndoActions() {
    // The documents are connected in CreatePages, but a current grid is chosen only in FormCreate;
    // a change reported in between has no grid to describe.
    if (!CurrentGrid) return;
    Undo->setEnabled(CurrentGrid->Document().CanUndo());
    Redo->setEnabled(CurrentGrid->Document().CanRedo());
}

bool TfrmMain::AskSaveChanges(THexGrid* grid) {
    return Files.AskSaveChanges(grid);
}

// Only asks; the device itself is closed later, in FormDestroy. An answer other than Yes to the
// running operation, including dismissing the box, keeps the window open.
bool TfrmMain::CanClose() {
    const QString running = TfrmDevice::RunningOperation();
    if (!running.isEmpty() &&
        MessageDlg(QStringLiteral("The device operation \"") + running +
                       QStringLiteral("\" is still running. Stop it and exit?"),
                   mtConfirmation, mbYes | mbNo) != mrYes)
        return false;
    // The code image is asked about first. If that is refused, the EEPROM question is not shown
    // and the window stays.
    return AskSaveChanges(HexGrid_Code) && AskSaveChanges(HexGrid_EE);
}

void TfrmMain::UpdateStatusLine() {
    // The port name, and the device it opens (or opened) when that is another.
    QString name = CommPort.DeviceName();
    // An open port reports the path it was opened with, even if the setting has changed since; a
    // closed one reports the path it would use. A name "ttyUSB0" with the path "/dev/ttyUSB0" is
    // shown as "ttyUSB0 (/dev/ttyUSB0)", and equal texts appear once.
    const QString path = CommPort.Enabled() ? CommPort.OpenPath() : CommPort.DevicePath();
    if (!path.isEmpty() && path != name) name += QStringLiteral(" (") + path + QLatin1Char(')');
    QString port = name + "/" + BaudRateNames().value(CommPort.BaudRate()) + "/" +
                   ParityNames().value(CommPort.Parity()) + "/" + StopBitsNames().value(CommPort.Stopbits()) +
                   "/" + DataBitsNames().value(CommPort.Databits()) + "  Flow control: " +
                   FlowControlNames().value(CommPort.FlowControl());
    port += CommPort.Enabled() ? QStringLiteral(". Port open") : QStringLiteral(". Port close");
    StatusPanel1->setText(port);
    // The size belongs to the current grid, so the page handlers call this method again after
    // switching.
    StatusPanel0->setText(QStringLiteral("Size: ") + QString::number(CurrentGrid->DataCount()) +
                          QStringLiteral(" bytes"));
}

