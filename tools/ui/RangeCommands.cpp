// The editing page's range and element operations.
#include "tools/ui/RangeCommands.h"

#include "common/ui/Command.h"
#include "common/ui/Dialogs.h"
#include "common/Exceptions.h"
#include "image/ui/ComboDigEdit.h"
#include "image/ui/HexGrid.h"
#include "image/ui/ImageWindow.h"
#include "tools/ElementOps.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <algorithm>

namespace {

// Set while a range field takes the focus back after its error box: the
// field the user was moving to must not run its own check on the way.
bool refocusing = false;

struct OpOf {
    void (TRangeCommands::*action)(int);
    TElementOp op;
};

const OpOf kOps[8] = {
    {&TRangeCommands::DoFill, eoFill}, {&TRangeCommands::DoAnd, eoAnd},
    {&TRangeCommands::DoOr, eoOr},     {&TRangeCommands::DoXor, eoXor},
    {&TRangeCommands::DoSub, eoSub},   {&TRangeCommands::DoAdd, eoAdd},
    {&TRangeCommands::DoMul, eoMul},   {&TRangeCommands::DoDiv, eoDiv},
};

// Repaints the grid however the operation ended: what it changed stays changed.
struct RepaintOnExit {
    THexGrid* grid;
    ~RepaintOnExit() { grid->InvalidateEditor(); }
};

// EditAction on the elements [first, end) of the shown grid, in ascending
// order; elements past the end of the data are not touched.
void ApplyToElements(TRangeCommands& r, THexGrid* g, int64_t first, int64_t end) {
    first = std::max<int64_t>(first, 0);
    end = std::min<int64_t>(end, g->ElementCount());
    if (first >= end || !r.EditAction) return;
    const bool word = g->DataSize() == dsWord;
    const int64_t es = word ? 2 : 1;

    const OpOf* op = nullptr;
    for (const OpOf& o : kOps)
        if (o.action == r.EditAction) op = &o;

    // The last element of an odd word count, and an image without a block,
    // go through the element operation itself.
    int64_t whole = end;
    if (word && end * 2 > g->DataCount()) whole = end - 1;
    // Division by zero changes nothing, so it is no step either.
    if (op && op->op == eoDiv && (word ? r.EditConstant : r.EditConstant & 0xFF) == 0) return;
    if (op && g->Data() && whole > first) {
        const size_t bytes = size_t((whole - first) * es);
        // The document keeps what the run held (a Fill never reads it).
        uint8_t* run = g->Document().BeginWrite(int(first * es), int(bytes), op->op != eoFill);
        const size_t done = ApplyElementOp(run, bytes, word, op->op, r.EditConstant);
        if (done < bytes) throw EIntOverflow();
        first = whole;
    }
    for (int64_t e = first; e < end; ++e)
        (r.*r.EditAction)(int(e * es));
}

// The whole-element count and the field values of ResetRangeFields.
int ElementsOf(const THexGrid* g) {
    return g->DataSize() == dsByte ? g->DataCount() : g->DataCount() / 2;
}

// One element at byte index i, read and written through GetByte/SetByte.
void ElementAt(THexGrid* g, uint16_t c, int i, TElementOp op) {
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

} // namespace

TRangeCommands::TRangeCommands(TImageWindow& window, QWidget* page, QBoxLayout* column)
    : window_(window) {
    auto* constRow = new QHBoxLayout;
    auto* Label1 = new QLabel(QStringLiteral("Constant:"), page);
    Label1->setObjectName(QStringLiteral("Label1"));
    constRow->addWidget(Label1);
    edConstant = new TComboDigEdit(page);
    edConstant->setObjectName(QStringLiteral("edConstant"));
    edConstant->SetMaxValue(65535);
    constRow->addWidget(edConstant, 1);
    column->addLayout(constRow);

    auto* ops = new QGridLayout;
    const char* opNames[8] = {"Fill", "And", "Or", "Xor", "Sub", "Add", "Mul", "Div"};
    for (int i = 0; i < 8; ++i) {
        auto* b = new QPushButton(QString::fromLatin1(opNames[i]), page);
        b->setObjectName(QStringLiteral("SpeedButton%1").arg(i + 1));
        b->setProperty("Tag", i + 1);
        SpeedButtons[i] = b;
        ops->addWidget(b, i / 4, i % 4);
    }
    column->addLayout(ops);

    rgRange = new QGroupBox(QStringLiteral("Apply To"), page);
    rgRange->setObjectName(QStringLiteral("rgRange"));
    auto* rl = new QHBoxLayout(rgRange);
    const char* rangeItems[3] = {"All", "Selection", "Range"};
    for (int i = 0; i < 3; ++i) {
        rgRangeItems[i] = new QRadioButton(QString::fromLatin1(rangeItems[i]), rgRange);
        rl->addWidget(rgRangeItems[i]);
    }
    rgRangeItems[1]->setChecked(true);
    column->addWidget(rgRange);

    GroupBox1 = new QGroupBox(QStringLiteral("Range"), page);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    auto* gl = new QGridLayout(GroupBox1);
    auto rangeField = [this, gl](int row, const QString& label, const QString& name, int64_t max) {
        auto* l = new QLabel(label, GroupBox1);
        l->setObjectName(QStringLiteral("Label%1").arg(row + 2)); // Label2..Label4
        gl->addWidget(l, row, 0);
        auto* e = new TComboDigEdit(GroupBox1);
        e->setObjectName(name);
        e->SetMaxValue(max);
        gl->addWidget(e, row, 1);
        return e;
    };
    // Addresses span 32 bits (a HEX file's extended address); the count
    // stays within the largest image.
    edBegin = rangeField(0, "Begin", "edBegin", 0xFFFFFFFF);
    edEnd = rangeField(1, "End", "edEnd", 0xFFFFFFFF);
    edCount = rangeField(2, "Count", "edCount", 16777216);
    sbUpdateGridRange = new QPushButton(QStringLiteral("Update grid range"), GroupBox1);
    sbUpdateGridRange->setObjectName(QStringLiteral("sbUpdateGridRange"));
    gl->addWidget(sbUpdateGridRange, 3, 0, 1, 2);
    column->addWidget(GroupBox1);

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

TRangeCommands::~TRangeCommands() {
    // The fields outlive this part while the page is torn down; a focus
    // change then must not reach it.
    for (TComboDigEdit* e : {edBegin, edEnd, edCount}) {
        e->OnExit = nullptr;
        e->OnKeyPress = nullptr;
    }
}

int TRangeCommands::rgRangeItemIndex() const {
    for (int i = 0; i < 3; ++i)
        if (rgRangeItems[i]->isChecked()) return i;
    return -1;
}

void TRangeCommands::SetRgRangeItemIndex(int i) {
    if (i >= 0 && i < 3) rgRangeItems[i]->setChecked(true);
}

void TRangeCommands::ClickEditAction(QObject* sender) {
    EditConstant = uint16_t(edConstant->Value());
    const int tag = sender ? sender->property("Tag").toInt() : 0;
    if (tag < 1 || tag > 8) return;
    EditAction = kOps[tag - 1].action;
    TStepGroup step(window_.ShownGrid()->Document()); // one undo step, also when it ends part-way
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

void TRangeCommands::DoFill(int index) {
    ElementAt(window_.ShownGrid(), EditConstant, index, eoFill);
}
void TRangeCommands::DoAnd(int index) {
    ElementAt(window_.ShownGrid(), EditConstant, index, eoAnd);
}
void TRangeCommands::DoOr(int index) {
    ElementAt(window_.ShownGrid(), EditConstant, index, eoOr);
}
void TRangeCommands::DoXor(int index) {
    ElementAt(window_.ShownGrid(), EditConstant, index, eoXor);
}
void TRangeCommands::DoSub(int index) {
    ElementAt(window_.ShownGrid(), EditConstant, index, eoSub);
}
void TRangeCommands::DoAdd(int index) {
    ElementAt(window_.ShownGrid(), EditConstant, index, eoAdd);
}
void TRangeCommands::DoMul(int index) {
    ElementAt(window_.ShownGrid(), EditConstant, index, eoMul);
}
void TRangeCommands::DoDiv(int index) {
    ElementAt(window_.ShownGrid(), EditConstant, index, eoDiv);
}

void TRangeCommands::ApplyToAll() {
    THexGrid* g = window_.ShownGrid();
    window_.CheckImageFree(g);
    RepaintOnExit repaint{g};
    ApplyToElements(*this, g, 0, g->ElementCount());
}

void TRangeCommands::ApplyToSelection() {
    THexGrid* g = window_.ShownGrid();
    window_.CheckImageFree(g);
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
        ApplyToElements(*this, g, first, last + 1);
    }
}

void TRangeCommands::ApplyToRange() {
    THexGrid* g = window_.ShownGrid();
    window_.CheckImageFree(g);
    const int64_t b = edBegin->Value(), e = edEnd->Value();
    RepaintOnExit repaint{g};
    if (e < b) return;
    // Addresses outside the image are skipped: clip to it.
    const int64_t beg = g->BegAddr();
    ApplyToElements(*this, g, std::max(b, beg) - beg,
                    std::min(e, beg + g->ElementCount() - 1) - beg + 1);
}

void TRangeCommands::edExit(QObject* sender) {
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

void TRangeCommands::edKeyPress(QObject* sender, QChar& key) {
    if (key == QChar(13)) edExit(sender);
}

void TRangeCommands::sbUpdateGridRangeClick() {
    THexGrid* g = window_.ShownGrid();
    window_.CheckImageFree(g);
    const int64_t b = edBegin->Value(), e = edEnd->Value();
    const int64_t count = (e - b + 1) * (g->DataSize() == dsByte ? 1 : 2);
    // No image that Open would refuse: a word image of 16 Mi elements is 32 MiB.
    if (count > MaxImageBytes) {
        MessageDlg(QStringLiteral("Image larger than 16 777 216 Byte!"), mtError, mbOK);
        Abort();
    }
    {
        TStepGroup step(g->Document());
        g->SetDataCount(int(count));
        g->SetBegAddr(uint32_t(b));
    }
    window_.UpdateStatusLine();
}

int TRangeCommands::ResetRangeFields() {
    const THexGrid* g = window_.ShownGrid();
    const int n = ElementsOf(g);
    const int64_t beg = g->BegAddr();
    edBegin->SetValue(beg);
    edEnd->SetValue(beg + n - 1);
    edExit(edEnd);
    return n;
}
