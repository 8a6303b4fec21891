// The one main window: actions, menus, tool bar, pages, status line and the
// settings kept between runs.
#pragma once

#include "device/Comm.h"
#include "device/ui/DeviceCommands.h"
#include "device/ui/DeviceWindow.h"
#include "files/ui/FileCommands.h"
#include "image/ui/EditCommands.h"
#include "image/ui/HexGrid.h"

#include <QMainWindow>
#include <QString>
#include <cstdint>
#include <memory>

class QAction;
class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QRadioButton;
class QSplitter;
class QTabWidget;
class QToolButton;
class QWidget;
class TComboDigEdit;
class TIniFile;
class TMRUManager;
class TCRCCommands;
class TRangeCommands;
class TSearchCommands;
class TSerialLogPane;
class TfrmDevice;
class TfrmGoTo;
class TfrmSearch;

class TfrmMain : public QMainWindow, public TDeviceWindow {
    Q_OBJECT
public:
    // settingsPath empty: kelvora.INI in the per-user configuration folder.
    explicit TfrmMain(const QString& settingsPath = QString(), QWidget* parent = nullptr);
    ~TfrmMain() override;

    static QString DefaultSettingsPath();
    QString SettingsPath() const { return settingsPath_; }

    // The parts that hold the window's commands. Each works on the images
    // and on the window's narrow interfaces (TImageWindow, TDeviceWindow).
    TFileCommands Files;
    TEditCommands Edits;
    TDeviceCommands DeviceCommands{*this};

    // Members of the window besides its controls.
    THexGrid* CurrentGrid = nullptr;
    QString& CurrentFile; // the file commands'

    TfrmDevice* DevicePanel = nullptr; // the open chip panel
    TfrmGoTo* GoToWindow = nullptr;     // the search part's, once made
    TfrmSearch* SearchWindow = nullptr; // the search part's, once made
    // The editing page's parts (tools/ui); the controls below are theirs.
    std::unique_ptr<TRangeCommands> RangeCommands;
    std::unique_ptr<TCRCCommands> CRCCommands;
    std::unique_ptr<TSearchCommands> SearchCommands;

    // Components. The editing page's controls belong to its parts and are
    // named here as well.
    QWidget* ToolBar1 = nullptr;
    QToolButton *tbBIN = nullptr, *tbHEX = nullptr, *tbDEC = nullptr, *tbASCII = nullptr;
    QToolButton *tb8 = nullptr, *tb16 = nullptr;
    QToolButton *ToolButton1 = nullptr, *tbEdit = nullptr, *ToolButton4 = nullptr, *ToolButton5 = nullptr;
    QSplitter* Splitter1 = nullptr;
    QWidget* Panel1 = nullptr;
    QTabWidget* PageControl1 = nullptr;
    QWidget *TabSheet1 = nullptr, *TabSheet2 = nullptr;
    THexGrid *HexGrid_Code = nullptr, *HexGrid_EE = nullptr;
    QTabWidget* PageControl = nullptr;
    QWidget *tsEditing = nullptr, *tsDevice = nullptr, *pnDevice = nullptr;
    TComboDigEdit* edConstant = nullptr;
    QPushButton* SpeedButtons[8] = {};
    QGroupBox* rgRange = nullptr;
    QRadioButton* rgRangeItems[3] = {};
    QGroupBox* GroupBox1 = nullptr;
    TComboDigEdit *edBegin = nullptr, *edEnd = nullptr, *edCount = nullptr;
    QPushButton* sbUpdateGridRange = nullptr;
    QGroupBox* gbCRC = nullptr;
    QComboBox* cbCRC = nullptr;
    QLineEdit* edCRC = nullptr;
    QPushButton* sbCalculateCRC = nullptr;
    QLabel *StatusPanel0 = nullptr, *StatusPanel1 = nullptr;
    // What the last chip operation that ended well did; empty otherwise.
    QLabel* StatusResult = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QMenu *mnFile = nullptr, *mnSettings = nullptr, *mnDevice = nullptr;
    TMRUManager* MRUManager = nullptr;
    TComm CommPort;
    TSerialLogPane* SerialLog = nullptr; // the port's trace, shown from Settings
    // File names the open and save dialogs remember (the file commands').
    QString &OpenDialogFileName, &SaveDialogFileName;

    // Actions.
    QAction *OpenFile = nullptr, *SaveFile = nullptr, *Exit = nullptr, *Edit = nullptr;
    QAction *GridSettings = nullptr, *CommPortSettings = nullptr;
    QAction *OpenDallas = nullptr, *OpenPhilips = nullptr, *OpenAT90S2313 = nullptr;
    QAction *DeviceClose = nullptr, *GotoAddr = nullptr, *DoGoToAddr = nullptr;
    QAction *Search = nullptr, *DoSearch = nullptr, *DoSearchNext = nullptr;
    QAction *About = nullptr, *UpdateToolBar = nullptr;
    QAction *Undo = nullptr, *Redo = nullptr;
    // The desktop's usual commands besides the function keys.
    QAction *Save = nullptr, *SelectAll = nullptr, *Copy = nullptr, *Paste = nullptr;
    QMenu* mnEdit = nullptr;

    int rgRangeItemIndex() const;
    void SetRgRangeItemIndex(int i);

    // Handlers.
    void FormCreate();
    void FormStorage1RestorePlacement();
    void TabSheet1Show();
    void TabSheet2Show();
    void ToolButton1Click();
    void EditExecute();
    void UpdateToolBarExecute() override;
    void AboutExecute();
    void ExitExecute();
    void FormDestroy();
    void DeviceCloseExecute();
    void MRUManagerClick(const QString& recentName);
    void UpdateStatusLine() override;
    // The result of the last chip operation, kept until the next one starts.
    void ShowOperationResult(const QString& text) override;
    void ResetRangeFields() override;

    // Undo and redo of the current grid's image; refused while a chip
    // operation uses it.
    void UndoExecute();
    void RedoExecute();
    // "Kel-Vora: " and the current file, "*" while an image has unsaved changes.
    void UpdateCaption() override;
    void UpdateUndoActions();
    // "Save changes to NAME?" when grid's image has unsaved changes: false
    // when the user cancels (or the save does not happen), true to go on.
    bool AskSaveChanges(THexGrid* grid) override;
    // Both images, and a running chip operation first: may the window close?
    bool CanClose();

    // File commands (TFileCommands).
    void OpenFileExecute();
    void SaveFileExecute();
    // Ctrl+S: to the file the image came from, without a dialog; an image
    // of no file (new, read from a chip) asks for a name.
    void SaveExecute();
    void OpenImage(const QString& name);
    // Files named on the command line or dropped on the window: the first
    // is opened as "Open file" opens it.
    void OpenFiles(const QStringList& names);
    void LoadBinFile(const QString& name, THexGrid* grid);
    // Returns how many lines were skipped as no record.
    uint64_t LoadHexFile(const QString& name, THexGrid* grid);
    void SaveWithDialog();
    // Saves grid through the save dialog; false when the dialog was cancelled.
    bool SaveGridWithDialog(THexGrid* grid);
    // Writes grid's image to name (HEX or binary by the name) and makes it the current file.
    void SaveGridToFile(const QString& name, THexGrid* grid);
    void SaveBinFile(const QString& name, THexGrid* grid);
    void SaveHexFile(const QString& name, THexGrid* grid);

    // Range and element operations (the range part; shell/MainFormTools.cpp).
    void ClickEditAction(QObject* sender);
    void DoFill(int index);
    void DoAnd(int index);
    void DoOr(int index);
    void DoXor(int index);
    void DoSub(int index);
    void DoAdd(int index);
    void DoMul(int index);
    void DoDiv(int index);
    void ApplyToAll();
    void ApplyToSelection();
    void ApplyToRange();
    void edExit(QObject* sender);
    void edKeyPress(QObject* sender, QChar& key);
    void sbUpdateGridRangeClick();

    // CRC box (the CRC part).
    void sbCalculateCRCClick();

    // Go to and search (the search part).
    void GotoAddrExecute();
    void DoGoToAddrExecute();
    void SearchExecute();
    void DoSearchExecute();
    void DoSearchNextExecute();
    void Searching(int from);

    // Selection and clipboard (TEditCommands).
    void SelectAllExecute();
    // The selected bytes as hex text, and as raw bytes for a paste.
    void CopyExecute();
    // Hex text, raw bytes or other text as its bytes, from the selection's
    // first cell on: one step of the image.
    void PasteExecute();

    // Grid settings (TEditCommands).
    void GridSettingsExecute();

    // Device selection and port settings (shell/MainFormDevice.cpp); the
    // commands are TDeviceCommands'.
    void OpenPhilipsExecute();
    void OpenDallasExecute();
    void OpenAT90S2313Execute();
    void CommPortSettingsExecute();
    // Fills the open panel's address fields (range reset, code grid only).
    void ResetDevicePanelFields(int elementCount);
    // Refuses (information box, then silent abort) a command that would
    // resize or replace grid's image while a chip operation uses it.
    void CheckImageFree(THexGrid* grid) override;

    // The window as its commands and panels see it.
    QWidget* WindowWidget() override { return this; }
    THexGrid* ShownGrid() override { return CurrentGrid; }
    THexGrid* CodeGrid() override { return HexGrid_Code; }
    THexGrid* EEPROMGrid() override { return HexGrid_EE; }
    void FileNamed(const QString& name) override;
    TComm& Port() override { return CommPort; }
    QWidget* ShowDevicePage() override;
    void SetCodePageCaption(const QString& caption) override;
    void ShowEEPROMPage(const QString& caption) override;
    TfrmDevice* OpenPanel() override { return DevicePanel; }
    void SetOpenPanel(TfrmDevice* panel) override { DevicePanel = panel; }

    // Reads or writes the settings file now (what showing and closing do).
    void RestoreSettings();
    void SaveSettings();

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void CreateActions();
    void CreateMenus();
    void CreateToolBar();
    void CreatePages();
    void CreateStatusBar();
    void CreateSerialLog();
    // Each subsystem wires its own buttons and fields, at creation.
    void ConnectDeviceCommands();
    QAction* NewAction(const QString& caption, const QKeySequence& key, void (TfrmMain::*handler)());
    void PageChanged(int index);

    QString settingsPath_;
    bool settingsRead_ = false;
    bool settingsJustWritten_ = false;
};
