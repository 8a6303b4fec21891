// The main window's range and element operations.
#include "shell/MainForm.h"

#include "common/ui/Command.h"
#include "common/ui/Dialogs.h"
#include "common/Exceptions.h"
#include "image/ui/ComboDigEdit.h"
#include "tools/ElementOps.h"

#include <QPushButton>
#include <algorithm>

namespace {

// Set while a range field takes the focus back after its error box: the
// field the user was moving to must not run its own check on the way.
bool refocusing = false;

struct OpOf {
    void (TfrmMain::*action)(int);
    TElementOp op;
};

const OpOf kOps[8] = {
    {&TfrmMain::DoFill, eoFill}, {&TfrmMain::DoAnd, eoAnd}, {&TfrmMain::DoOr, eoOr},
    {&TfrmMain::DoXor, eoXor},   {&TfrmMain::DoSub, eoSub}, {&TfrmMain::DoAdd, eoAdd},
    {&TfrmMain::DoMul, eoMul},   {&TfrmMain::DoDiv, eoDiv},
};

// Repaints the grid however the operation ended: what it changed stays changed.
struct RepaintOnExit {
    THexGrid* grid;
    ~RepaintOnExit() { grid->InvalidateEditor(); }
};

// EditAction on the elements [first, end) of the current grid, in ascending
// order; elements past the end of the data are not touched.
void ApplyToElements(TfrmMain& w, int64_t first, int64_t end) {
    THexGrid* g = w.CurrentGrid;
    first = std::max<int64_t>(first, 0);
    end = std::min<int64_t>(end, g->ElementCount());
    if (first >= end || !w.EditAction) return;
    const bool word = g->DataSize() == dsWord;
    const int64_t es = word ? 2 : 1;

    const OpOf* op = nullptr;
    for (const OpOf& o : kOps)
        if (o.action == w.EditAction) op = &o;

    // The last element of an odd word count, and an image without a block,
    // go through the element operation itself.
    int64_t whole = end;
    if (word && end * 2 > g->DataCount()) whole = end - 1;
    // Division by zero changes nothing, so it is no step either.
    if (op && op->op == eoDiv && (word ? w.EditConstant : w.EditConstant & 0xFF) == 0) return;
    if (op && g->Data() && whole > first) {
        const size_t bytes = size_t((whole - first) * es);
        // The document keeps what the run held (a Fill never reads it).
        uint8_t* run = g->Document().BeginWrite(int(first * es), int(bytes), op->op != eoFill);
        const size_t done = ApplyElementOp(run, bytes, word, op->op, w.EditConstant);
        if (done < bytes) throw EIntOverflow();
        first = whole;
    }
    for (int64_t e = first; e < end; ++e)
        (w.*w.EditAction)(int(e * es));
}

// The whole-element count and the field values of ResetRangeFields.
int ElementsOf(const THexGrid* g) {
    return g->DataSize() == dsByte ? g->DataCount() : g->DataCount() / 2;
}

} // namespace

void TfrmMain::ConnectRangeCommands() {
    for (QPushButton* b : SpeedButtons)
        connect(b, &QPushButton::clicked, this,
                [this, b] { RunCommand([&] { ClickEditAction(b); }); });
    // The field runs these inside RunCommand already; a failing key handler
    // drops the key there.
    for (TComboDigEdit* e : {edBegin, edEnd, edCount}) {
        e->OnExit = [this](TComboDigEdit* s) { edExit(s); };
        e->OnKeyPress = [this](TComboDigEdit* s, QChar& key) { edKeyPress(s, key); };
    }
    connect(sbUpdateGridRange, &QPushButton::clicked, this,
            [this] { RunCommand([this] { sbUpdateGridRangeClick(); }); });
}

void TfrmMain::ClickEditAction(QObject* sender) {
    EditConstant = uint16_t(edConstant->Value());
    const int tag = sender ? sender->property("Tag").toInt() : 0;
    if (tag < 1 || tag > 8) return;
    EditAction = kOps[tag - 1].action;
    TStepGroup step(CurrentGrid->Document()); // one undo step, also when it ends part-way
    switch (rgRangeItemIndex()) {
    case 0:
        ApplyToAll();
        break;
    case 1:
        ApplyToSelection();
        break;
    case 2:
        ApplyToRange();
        break;
    default:
        break;
    }
}

// One element at byte index i, read and written through GetByte/SetByte.
static void ElementAt(TfrmMain& w, int i, TElementOp op) {
    THexGrid* g = w.CurrentGrid;
    const uint16_t c = w.EditConstant;
    if (op == eoDiv && (g->DataSize() == dsByte ? (c & 0xFF) == 0 : c == 0)) return;
    if (g->DataSize() == dsByte) {
        uint16_t r = 0;
        ElementResult(op, false, g->GetByte(i), c, r);
        g->SetByte(i, uint8_t(r));
        return;
    }
    const auto v = uint16_t(g->GetByte(i) << 8 | g->GetByte(i + 1));
    uint16_t r = 0;
    if (!ElementResult(op, true, v, c, r)) throw EIntOverflow();
    g->SetByte(i, uint8_t(r >> 8));
    g->SetByte(i + 1, uint8_t(r)); // beyond the data: ignored
}

void TfrmMain::DoFill(int index) {
    ElementAt(*this, index, eoFill);
}
void TfrmMain::DoAnd(int index) {
    ElementAt(*this, index, eoAnd);
}
void TfrmMain::DoOr(int index) {
    ElementAt(*this, index, eoOr);
}
void TfrmMain::DoXor(int index) {
    ElementAt(*this, index, eoXor);
}
void TfrmMain::DoSub(int index) {
    ElementAt(*this, index, eoSub);
}
void TfrmMain::DoAdd(int index) {
    ElementAt(*this, index, eoAdd);
}
void TfrmMain::DoMul(int index) {
    ElementAt(*this, index, eoMul);
}
void TfrmMain::DoDiv(int index) {
    ElementAt(*this, index, eoDiv);
}

void TfrmMain::ApplyToAll() {
    CheckImageFree(CurrentGrid);
    RepaintOnExit repaint{CurrentGrid};
    ApplyToElements(*this, 0, CurrentGrid->ElementCount());
}

void TfrmMain::ApplyToSelection() {
    CheckImageFree(CurrentGrid);
    THexGrid* g = CurrentGrid;
    RepaintOnExit repaint{g};
    const TGridRect s = g->Selection();
    const int left = std::max(s.Left, g->FixedCols()), top = std::max(s.Top, g->FixedRows());
    if (s.Right < left || s.Bottom < top) return;
    const int es = g->DataSize() == dsWord ? 2 : 1;
    // Each row of the rectangle is a run of consecutive elements.
    for (int row = top; row <= s.Bottom; ++row) {
        const int64_t first = g->CellIndex(left, row) / es;
        const int64_t last = g->CellIndex(s.Right, row) / es;
        if (first >= g->ElementCount()) break;
        ApplyToElements(*this, first, last + 1);
    }
}

void TfrmMain::ApplyToRange() {
    CheckImageFree(CurrentGrid);
    THexGrid* g = CurrentGrid;
    const int64_t b = edBegin->Value(), e = edEnd->Value();
    RepaintOnExit repaint{g};
    if (e < b) return;
    // Addresses outside the image are skipped: clip to it.
    const int64_t beg = g->BegAddr();
    ApplyToElements(*this, std::max(b, beg) - beg,
                    std::min(e, beg + g->ElementCount() - 1) - beg + 1);
}

void TfrmMain::edExit(QObject* sender) {
    if (refocusing) return;
    auto refocus = [sender] {
        auto* w = qobject_cast<QWidget*>(sender);
        if (!w) return;
        refocusing = true;
        w->setFocus();
        refocusing = false;
    };
    const QString name = sender ? sender->objectName() : QString();
    if (name == QLatin1String("edBegin") || name == QLatin1String("edEnd")) {
        const int64_t b = edBegin->Value(), e = edEnd->Value();
        if (b > e) {
            MessageDlg(QStringLiteral("Value Begin > End !"), mtError, mbOK);
            refocus();
        } else if (edCount->Value() != e - b + 1) {
            edCount->SetValue(e - b + 1);
        }
    } else if (name == QLatin1String("edCount")) {
        const int64_t b = edBegin->Value(), n = edCount->Value();
        if (b + n - 1 > edEnd->MaxValue() || n <= 0) {
            MessageDlg(QStringLiteral("Value out of range!"), mtError, mbOK);
            refocus();
        } else if (edEnd->Value() != b + n - 1) {
            edEnd->SetValue(b + n - 1);
        }
    }
}

void TfrmMain::edKeyPress(QObject* sender, QChar& key) {
    if (key == QChar(13)) edExit(sender);
}

void TfrmMain::sbUpdateGridRangeClick() {
    CheckImageFree(CurrentGrid);
    const int64_t b = edBegin->Value(), e = edEnd->Value();
    const int64_t count = (e - b + 1) * (CurrentGrid->DataSize() == dsByte ? 1 : 2);
    // No image that Open would refuse: a word image of 16 Mi elements is 32 MiB.
    if (count > MaxImageBytes) {
        MessageDlg(QStringLiteral("Image larger than 16 777 216 Byte!"), mtError, mbOK);
        Abort();
    }
    {
        TStepGroup step(CurrentGrid->Document());
        CurrentGrid->SetDataCount(int(count));
        CurrentGrid->SetBegAddr(uint32_t(b));
    }
    UpdateStatusLine();
}

void TfrmMain::ResetRangeFields() {
    const int n = ElementsOf(CurrentGrid);
    const int64_t beg = CurrentGrid->BegAddr();
    edBegin->SetValue(beg);
    edEnd->SetValue(beg + n - 1);
    edExit(edEnd);
    if (DevicePanel && CurrentGrid->objectName() == QLatin1String("HexGrid_Code"))
        ResetDevicePanelFields(n);
}
