// The main window's range and element operations.
#include "shell/MainForm.h"

#include "image/ComboDigEdit.h"

#include <algorithm>

void TfrmMain::ConnectRangeCommands() {}
void TfrmMain::ClickEditAction(QObject*) {}
void TfrmMain::DoFill(int) {}
void TfrmMain::DoAnd(int) {}
void TfrmMain::DoOr(int) {}
void TfrmMain::DoXor(int) {}
void TfrmMain::DoSub(int) {}
void TfrmMain::DoAdd(int) {}
void TfrmMain::DoMul(int) {}
void TfrmMain::DoDiv(int) {}
void TfrmMain::ApplyToAll() {}
void TfrmMain::ApplyToSelection() {}
void TfrmMain::ApplyToRange() {}
void TfrmMain::edExit(QObject*) {}
void TfrmMain::edKeyPress(QObject*, QChar&) {}
void TfrmMain::sbUpdateGridRangeClick() {}

void TfrmMain::ResetRangeFields() {
    // In word mode an odd last byte is not counted: 5 bytes give 2 elements.
    const int n = CurrentGrid->DataSize() == dsByte ? CurrentGrid->DataCount() : CurrentGrid->DataCount() / 2;
    const int64_t beg = CurrentGrid->BegAddr();
    // The end is inclusive, so an empty image gives beg - 1.
    const int64_t end = beg + n - 1;
    edBegin->SetValue(static_cast<int>(std::min<int64_t>(beg, INT32_MAX)));
    edEnd->SetValue(static_cast<int>(std::clamp<int64_t>(end, INT32_MIN, INT32_MAX)));
    // Taken from the two fields rather than from n, and in 64 bits because 0 to INT32_MAX is 2^31
    // elements, one more than an int holds. A result of zero or less leaves edCount as it was.
    const int64_t count = int64_t(edEnd->Value()) - edBegin->Value() + 1;
    if (count > 0) edCount->SetValue(static_cast<int>(std::min<int64_t>(count, INT32_MAX)));
    if (DevicePanel && CurrentGrid->objectName() == QLatin1String("HexGrid_Code")) ResetDevicePanelFields(n);
}
