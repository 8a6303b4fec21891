// The window's range, CRC and search handlers: each calls the part that owns it.
#include "shell/MainForm.h"

#include "tools/ui/CRCCommands.h"
#include "tools/ui/RangeCommands.h"
#include "tools/ui/SearchCommands.h"

// The part pointers are dereferenced without a check, here and in the forwards below, so
// RangeCommands, CRCCommands and SearchCommands must be made before a handler can run.
int TfrmMain::rgRangeItemIndex() const { return RangeCommands->rgRangeItemIndex(); }
void TfrmMain::SetRgRangeItemIndex(int i) { RangeCommands->SetRgRangeItemIndex(i); }

void TfrmMain::ClickEditAction(QObject* sender) { RangeCommands->ClickEditAction(sender); }
void TfrmMain::DoFill(int index) { RangeCommands->DoFill(index); }
void TfrmMain::DoAnd(int index) { RangeCommands->DoAnd(index); }
void TfrmMain::DoOr(int index) { RangeCommands->DoOr(index); }
void TfrmMain::DoXor(int index) { RangeCommands->DoXor(index); }
void TfrmMain::DoSub(int index) { RangeCommands->DoSub(index); }
void TfrmMain::DoAdd(int index) { RangeCommands->DoAdd(index); }
void TfrmMain::DoMul(int index) { RangeCommands->DoMul(index); }
void TfrmMain::DoDiv(int index) { RangeCommands->DoDiv(index); }
void TfrmMain::ApplyToAll() { RangeCommands->ApplyToAll(); }
void TfrmMain::ApplyToSelection() { RangeCommands->ApplyToSelection(); }
void TfrmMain::ApplyToRange() { RangeCommands->ApplyToRange(); }
void TfrmMain::edExit(QObject* sender) { RangeCommands->edExit(sender); }
void TfrmMain::edKeyPress(QObject* sender, QChar& key) { RangeCommands->edKeyPress(sender, key); }
void TfrmMain::sbUpdateGridRangeClick() { RangeCommands->sbUpdateGridRangeClick(); }

// The range part resets its own fields first, and its return value is handed on to the chip
// panel's reset. That second step needs an open panel and the code grid as the current one, so a
// reset made on the EEPROM grid leaves the panel's address fields alone.
void TfrmMain::ResetRangeFields() {
    const int n = RangeCommands->ResetRangeFields();
    // DevicePanel is null while no chip is open. The grid is told by its object name, so renaming
    // HexGrid_Code would silently stop the panel from following.
    if (DevicePanel && CurrentGrid->objectName() == QLatin1String("HexGrid_Code"))
        ResetDevicePanelFields(n);
}

void TfrmMain::sbCalculateCRCClick() { CRCCommands->sbCalculateCRCClick(); }

// The tool windows are made on first use; the window's pointers follow.
void TfrmMain::GotoAddrExecute() {
    SearchCommands->GotoAddrExecute();
    // Copied after the call, because the call may have just made the window; copied before, the
    // pointer would still be null after the first use.
    GoToWindow = SearchCommands->GoToWindow;
}
void TfrmMain::DoGoToAddrExecute() { SearchCommands->DoGoToAddrExecute(); }
void TfrmMain::SearchExecute() {
    SearchCommands->SearchExecute();
    SearchWindow = SearchCommands->SearchWindow;
}
void TfrmMain::DoSearchExecute() { SearchCommands->DoSearchExecute(); }
void TfrmMain::DoSearchNextExecute() { SearchCommands->DoSearchNextExecute(); }
void TfrmMain::Searching(int from) { SearchCommands->Searching(from); }
