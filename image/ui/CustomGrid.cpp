/*
 * Scrollable cell grid on top of QAbstractScrollArea: it keeps counts, sizes, current cell,
 * selection and scroll position, while cell text and cell drawing come through hooks such as
 * DrawCell, GetEditText and SetEditText, which do nothing here. Scrolling counts whole rows and
 * columns, and the fixed ones stay in place before topRow_ and leftCol_. Changes of counts or
 * sizes end in LayoutChanged, which brings all positions back into range before it refreshes the
 * scroll bars and the editor. Key and mouse moves end in MoveCurrent, which asks SelectCell first.
 * The in-place editor follows the current cell through UpdateEditor, and setting editorCol_ to -1
 * makes its next call load the text again.
 */
#include "image/ui/CustomGrid.h"

#include "common/ui/Command.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// Names in ordinal order of TGridOption.
const char* const kOptionNames[] = {
    "goFixedVertLine", "goFixedHorzLine",     "goVertLine",      "goHorzLine",
    "goRangeSelect",   "goDrawFocusSelected", "goRowSizing",     "goColSizing",
    "goRowMoving",     "goColMoving",         "goEditing",       "goTabs",
    "goRowSelect",     "goAlwaysShowEditor",  "goThumbTracking",
};
constexpr int kOptionCount = int(std::size(kOptionNames));

// How close (pixels) the mouse must be to a border to grab it.
constexpr int kSizingMargin = 2;

} // namespace

// Tests bit i against name i, so the order of the names must follow the bits. With bits 0 and 2
// set the result is "[goFixedVertLine,goVertLine]"; no bits give "[]". A bit past the last name is
// left out of the text.
QString GridOptionsToString(TGridOptions o) {
    QString s = QStringLiteral("[");
    bool first = true;
    for (int i = 0; i < kOptionCount; ++i) {
        if (!(o & (1u << i))) continue;
        if (!first) s += QLatin1Char(',');
        s += QLatin1String(kOptionNames[i]);
        first = false;
    }
    s += QLatin1Char(']');
    return s;
}

// Reads what GridOptionsToString writes, ignoring case and the spaces around names. An unknown or
// empty name, as in "[goTabs,,goEditing]", makes it return false; a repeated name does no harm
// because bits are joined by OR. The caller's out is written only on success, so a failed read
// leaves its old options in place.
bool GridOptionsFromString(const QString& s, TGridOptions& out) {
    const QString t = s.trimmed();
    // The length test has to come first: front and back need a string that is not empty.
    if (t.size() < 2 || t.front() != QLatin1Char('[') || t.back() != QLatin1Char(']')) return false;
    const QString body = t.mid(1, t.size() - 2).trimmed();
    TGridOptions result = 0;
    if (!body.isEmpty()) {
        for (const QString& part : body.split(QLatin1Char(','))) {
            const QString name = part.trimmed();
            int found = -1;
            for (int i = 0; i < kOptionCount && found < 0; ++i)
                if (name.compare(QLatin1String(kOptionNames[i]), Qt::CaseInsensitive) == 0)
                    found = i;
            if (found < 0) return false;
            result |= 1u << found;
        }
    }
    out = result;
    return true;
}

TCustomGrid::TCustomGrid(QWidget* parent) : QAbstractScrollArea(parent) {
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    // ColWidth indexes this vector without a size check of its own, so it must hold exactly one
    // entry per column; each change of colCount_ resizes it too. No minimum is applied here;
    // EnforceMinColWidths can raise the widths later.
    colWidths_.assign(colCount_, defColWidth_);

    editor_ = new QLineEdit(viewport());
    editor_->setFrame(false);
    editor_->hide();
    // The filter sees the editor's keys before the line edit does, which is how the arrows, Tab,
    // Return and Escape can move between cells while the editor has the focus.
    editor_->installEventFilter(this);
    // Qt sends textEdited for the user's changes and not for setText, so loading a cell into the
    // editor does not come back as an edit.
    connect(editor_, &QLineEdit::textEdited, this,
            [this](const QString& text) { EditorTextChanged(text); });

    // Scroll from the bars' values directly, whatever offset the base tracks.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { scrollContentsBy(0, 0); });
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { scrollContentsBy(0, 0); });
    verticalScrollBar()->setSingleStep(1);
    horizontalScrollBar()->setSingleStep(1);
    verticalScrollBar()->setTracking(options_ & goThumbTracking);
    horizontalScrollBar()->setTracking(options_ & goThumbTracking);
    UpdateScrollBars();
}

TCustomGrid::~TCustomGrid() = default;

// ---- geometry -------------------------------------------------------------

int TCustomGrid::VLine(int col) const {
    return (options_ & (col < fixedCols_ ? goFixedVertLine : goVertLine)) ? 1 : 0;
}

int TCustomGrid::HLine(int row) const {
    return (options_ & (row < fixedRows_ ? goFixedHorzLine : goHorzLine)) ? 1 : 0;
}

// The grid line to the right of a column counts as part of it: width 50 with a line takes 51
// pixels. A negative width counts as 0, though the line still takes its pixel.
int TCustomGrid::ColExtent(int col) const {
    return std::max(ColWidth(col), 0) + VLine(col);
}

// Never 0, so walking rows always advances down the viewport.
int TCustomGrid::RowExtent(int row) const {
    return std::max(std::max(RowHeight(row), 0) + HLine(row), 1);
}

// Guard for code that clamps to the data area: std::clamp needs its lower bound not above the
// upper one, and fixedCols_ to colCount_ - 1 is such a range only when a data column exists. The
// same holds for rows.
bool TCustomGrid::HasDataCells() const {
    return colCount_ > fixedCols_ && rowCount_ > fixedRows_;
}

int TCustomGrid::FixedWidth() const {
    int w = 0;
    for (int c = 0; c < fixedCols_ && c < colCount_; ++c)
        w += ColExtent(c);
    return w;
}

int TCustomGrid::FixedHeight() const {
    int h = 0;
    for (int r = 0; r < fixedRows_ && r < rowCount_; ++r)
        h += RowExtent(r);
    return h;
}

// Left edge of a column in viewport pixels, or -1 when it is out of range, scrolled off to the
// left or starts past the right edge. With one fixed column of extent 41, leftCol_ 5 and extents
// of 51, column 6 starts at 41 + 51 = 92.
int TCustomGrid::ColX(int col) const {
    if (col < 0 || col >= colCount_) return -1;
    const int vw = viewport()->width();
    int x = 0;
    if (col < fixedCols_) {
        for (int c = 0; c < col; ++c)
            x += ColExtent(c);
        return x < vw ? x : -1;
    }
    if (col < leftCol_) return -1;
    x = FixedWidth();
    for (int c = leftCol_; c < col && x < vw; ++c)
        x += ColExtent(c);
    return x < vw ? x : -1;
}

// The vertical twin of ColX. The walk starts at topRow_ and ends at the viewport's bottom, and
// since a row takes at least one pixel, its cost depends on the viewport height and not on the row
// count.
int TCustomGrid::RowY(int row) const {
    if (row < 0 || row >= rowCount_) return -1;
    const int vh = viewport()->height();
    int y = 0;
    if (row < fixedRows_) {
        for (int r = 0; r < row; ++r)
            y += RowExtent(r);
        return y < vh ? y : -1;
    }
    if (row < topRow_) return -1;
    y = FixedHeight();
    for (int r = topRow_; r < row && y < vh; ++r)
        y += RowExtent(r);
    return y < vh ? y : -1;
}

// Covers the half-open range [from, to), grid lines included, and gives 0 when from is not below
// to. Unlike RowY it does not stop at the viewport, so a long range costs one step per row.
int TCustomGrid::RowHeightSum(int from, int to) const {
    int h = 0;
    for (int r = from; r < to; ++r)
        h += RowExtent(r);
    return h;
}

// The rectangle leaves out the grid line pixels. It is empty for a cell that is off view, which
// callers use as the visibility test, while a cell cut by the right or bottom edge keeps its full
// size.
QRect TCustomGrid::CellRect(int col, int row) const {
    const int x = ColX(col), y = RowY(row);
    if (x < 0 || y < 0) return {};
    return QRect(x, y, std::max(ColWidth(col), 0), std::max(RowHeight(row), 0));
}

// Finds the column and the row independently, so one can be -1 while the other is valid, for
// instance below the last row. The pixel of a grid line belongs to the cell before it. With a
// fixed extent of 41, leftCol_ 5 and extents of 51, x = 95 passes column 5, which ends at 92, and
// hits column 6.
TGridCoord TCustomGrid::MouseCoord(int x, int y) const {
    TGridCoord g{-1, -1};
    if (x >= 0 && x < viewport()->width()) {
        int cx = 0;
        for (int c = 0; c < fixedCols_ && c < colCount_ && g.X < 0; ++c) {
            cx += ColExtent(c);
            if (x < cx) g.X = c;
        }
        for (int c = leftCol_; c < colCount_ && g.X < 0 && cx <= x; ++c) {
            cx += ColExtent(c);
            if (x < cx) g.X = c;
        }
    }
    if (y >= 0 && y < viewport()->height()) {
        int cy = 0;
        for (int r = 0; r < fixedRows_ && r < rowCount_ && g.Y < 0; ++r) {
            cy += RowExtent(r);
            if (y < cy) g.Y = r;
        }
        for (int r = topRow_; r < rowCount_ && g.Y < 0 && cy <= y; ++r) {
            cy += RowExtent(r);
            if (y < cy) g.Y = r;
        }
    }
    return g;
}

// Counts only rows that fit completely, grid line included. A viewport of 100 with 20 pixels of
// fixed rows and extents of 30 reaches 50, 80, then 110, so the result is 2. It can be 0, which is
// why the page sizes built from it use at least 1.
int TCustomGrid::VisibleRowCount() const {
    const int vh = viewport()->height();
    int y = FixedHeight(), n = 0;
    for (int r = topRow_; r < rowCount_; ++r) {
        y += RowExtent(r);
        if (y > vh) break;
        ++n;
    }
    return n;
}

int TCustomGrid::VisibleColCount() const {
    const int vw = viewport()->width();
    int x = FixedWidth(), n = 0;
    for (int c = leftCol_; c < colCount_; ++c) {
        x += ColExtent(c);
        if (x > vw) break;
        ++n;
    }
    return n;
}

// Largest top row that still fills the viewport with the last rows.
int TCustomGrid::MaxTopRow() const {
    // With no data rows the answer is fixedRows_, which may equal rowCount_; topRow_ is then no
    // valid row, and the painting and border loops test for that.
    if (rowCount_ <= fixedRows_) return fixedRows_;
    const int avail = viewport()->height() - FixedHeight();
    int sum = 0, r = rowCount_ - 1;
    while (r >= fixedRows_ && sum + RowExtent(r) <= avail) {
        sum += RowExtent(r);
        --r;
    }
    // Walks up from the last row while rows still fit. With 100 rows, extents of 20 and 95 pixels
    // free, rows 99 to 96 use 80, row 95 no longer fits, and the result is 96. If even the last
    // row is too tall, r + 1 would be rowCount_, so the clamp brings it back to the last row.
    return std::clamp(r + 1, fixedRows_, rowCount_ - 1);
}

int TCustomGrid::MaxLeftCol() const {
    if (colCount_ <= fixedCols_) return fixedCols_;
    const int avail = viewport()->width() - FixedWidth();
    int sum = 0, c = colCount_ - 1;
    while (c >= fixedCols_ && sum + ColExtent(c) <= avail) {
        sum += ColExtent(c);
        --c;
    }
    return std::clamp(c + 1, fixedCols_, colCount_ - 1);
}

// ---- size and layout ------------------------------------------------------

void TCustomGrid::SetColCount(int v) {
    // The count cannot go below the fixed columns or below 1. It may equal the fixed columns,
    // which leaves a grid without data cells.
    v = std::max(v, std::max(fixedCols_, 1));
    if (v == colCount_) return;
    const int old = colCount_;
    colCount_ = v;
    colWidths_.resize(v, defColWidth_);
    LayoutChanged(old, rowCount_);
}

void TCustomGrid::SetRowCount(int v) {
    v = std::max(v, std::max(fixedRows_, 1));
    if (v == rowCount_) return;
    const int old = rowCount_;
    rowCount_ = v;
    // Drops the heights of the removed rows; otherwise they would come back if the count grew
    // again.
    rowHeights_.erase(rowHeights_.lower_bound(v), rowHeights_.end());
    LayoutChanged(colCount_, old);
}

void TCustomGrid::SetFixedCols(int v) {
    v = std::max(v, 0);
    if (v == fixedCols_) return;
    fixedCols_ = v;
    // Keeps at least one data column: three fixed columns on a grid of three make it four wide.
    // The width vector has to grow along with the count.
    if (colCount_ <= v) {
        colCount_ = v + 1;
        colWidths_.resize(colCount_, defColWidth_);
    }
    LayoutChanged(colCount_, rowCount_);
}

void TCustomGrid::SetFixedRows(int v) {
    v = std::max(v, 0);
    if (v == fixedRows_) return;
    fixedRows_ = v;
    if (rowCount_ <= v) rowCount_ = v + 1;
    LayoutChanged(colCount_, rowCount_);
}

// Overwrites the widths of all columns, including those set one by one, but raises each to its own
// minimum.
void TCustomGrid::SetDefaultColWidth(int v) {
    defColWidth_ = v;
    for (int c = 0; c < colCount_; ++c)
        colWidths_[size_t(c)] = std::max(v, MinColWidth(c));
    LayoutChanged(colCount_, rowCount_);
}

// Only raises widths, never lowers one, and lays the grid out once at the end instead of once per
// column.
void TCustomGrid::EnforceMinColWidths() {
    bool changed = false;
    for (int c = 0; c < colCount_; ++c) {
        const int m = MinColWidth(c);
        if (colWidths_[size_t(c)] < m) colWidths_[size_t(c)] = m, changed = true;
    }
    if (changed) LayoutChanged(colCount_, rowCount_);
}

void TCustomGrid::SetDefaultRowHeight(int v) {
    defRowHeight_ = v;
    rowHeights_.clear();
    LayoutChanged(colCount_, rowCount_);
}

int TCustomGrid::ColWidth(int col) const {
    return col >= 0 && col < colCount_ ? colWidths_[size_t(col)] : defColWidth_;
}

void TCustomGrid::SetColWidth(int col, int w) {
    if (col < 0 || col >= colCount_) return;
    // The minimum is applied before the comparison, so asking for 10 on a column already at its
    // minimum of 30 changes nothing and costs no new layout.
    w = std::max(w, MinColWidth(col));
    if (colWidths_[size_t(col)] == w) return;
    colWidths_[size_t(col)] = w;
    LayoutChanged(colCount_, rowCount_);
}

int TCustomGrid::RowHeight(int row) const {
    // Heights are kept only for rows that differ from the default, so a grid of equal rows skips
    // the lookup. This runs for every row in the geometry walks.
    if (rowHeights_.empty()) return defRowHeight_;
    const auto it = rowHeights_.find(row);
    return it == rowHeights_.end() ? defRowHeight_ : it->second;
}

void TCustomGrid::SetRowHeight(int row, int h) {
    if (row < 0 || row >= rowCount_ || RowHeight(row) == h) return;
    // Removing the entry instead of storing the default keeps the map to real exceptions, so it
    // can become empty again and RowHeight can take its short way.
    if (h == defRowHeight_)
        rowHeights_.erase(row);
    else
        rowHeights_[row] = h;
    LayoutChanged(colCount_, rowCount_);
}

// Keeps the current cell, selection and scroll position valid after any change
// of counts or sizes, then tells the derived grid.
void TCustomGrid::LayoutChanged(int oldColCount, int oldRowCount) {
    // The upper bounds are lifted to the fixed counts so that the clamps below get an ordered
    // range even without data cells. In that case col_ or row_ may lie one past the last index,
    // and code that uses them as a cell must ask HasDataCells first.
    const int maxCol = std::max(colCount_ - 1, fixedCols_);
    const int maxRow = std::max(rowCount_ - 1, fixedRows_);
    const int oldCol = col_, oldRow = row_;
    col_ = std::clamp(col_, fixedCols_, maxCol);
    row_ = std::clamp(row_, fixedRows_, maxRow);
    anchorCol_ = std::clamp(anchorCol_, fixedCols_, maxCol);
    anchorRow_ = std::clamp(anchorRow_, fixedRows_, maxRow);
    if (!(options_ & goRangeSelect)) anchorCol_ = col_, anchorRow_ = row_;
    sel_ = {std::min(col_, anchorCol_), std::min(row_, anchorRow_), std::max(col_, anchorCol_),
            std::max(row_, anchorRow_)};
    // The scroll position must be settled before the next steps: UpdateScrollBars copies it into
    // the bars, and UpdateEditor places the editor from it.
    topRow_ = std::clamp(topRow_, fixedRows_, MaxTopRow());
    leftCol_ = std::clamp(leftCol_, fixedCols_, MaxLeftCol());
    UpdateScrollBars();
    viewport()->update();
    // The text is reloaded only when the clamp moved the current cell. After a plain resize the
    // editor keeps what the user typed and is only placed again.
    if (oldCol != col_ || oldRow != row_) editorCol_ = -1; // reload the text
    UpdateEditor();
    // Comes last so that SizeChanged finds counts, selection and scroll position consistent.
    // Callers that pass the present counts, such as the width setters and resizeEvent, do not
    // trigger it.
    if (oldColCount != colCount_ || oldRowCount != rowCount_) SizeChanged(oldColCount, oldRowCount);
}

void TCustomGrid::UpdateScrollBars() {
    QScrollBar* vb = verticalScrollBar();
    QScrollBar* hb = horizontalScrollBar();
    // Without the blockers, changing the vertical bar would run scrollContentsBy while the
    // horizontal bar still holds its old value, and leftCol_ would be taken back from it.
    const QSignalBlocker bv(vb), bh(hb);
    // Bar value 0 stands for the first data row at the top. With one fixed row and a largest top
    // row of 96 the range is 0 to 95, and topRow_ 10 shows as value 9.
    vb->setRange(0, MaxTopRow() - fixedRows_);
    vb->setPageStep(std::max(1, VisibleRowCount()));
    vb->setValue(topRow_ - fixedRows_);
    hb->setRange(0, MaxLeftCol() - fixedCols_);
    hb->setPageStep(std::max(1, VisibleColCount()));
    hb->setValue(leftCol_ - fixedCols_);
}

// ---- appearance -----------------------------------------------------------

void TCustomGrid::SetColor(const QColor& c) {
    // A colour equal to the palette's is stored as an invalid QColor, so the member holds a valid
    // one only where the choice differed from the palette at that moment.
    color_ = c == palette().color(QPalette::Base) ? QColor() : c;
    viewport()->update();
}

void TCustomGrid::SetFixedColor(const QColor& c) {
    fixedColor_ = c == palette().color(QPalette::Button) ? QColor() : c;
    viewport()->update();
}

void TCustomGrid::SetFont(const QFont& f) {
    setFont(f);
    editor_->setFont(f);
    viewport()->update();
}

void TCustomGrid::SetOptions(TGridOptions o) {
    if (o == options_) return;
    // Must be stored before the calls below, since ShowEditor tests goEditing in options_ and
    // LayoutChanged takes the line widths and goRangeSelect from it.
    options_ = o;
    verticalScrollBar()->setTracking(o & goThumbTracking);
    horizontalScrollBar()->setTracking(o & goThumbTracking);
    if (!(o & goEditing))
        HideEditor();
    else if (o & goAlwaysShowEditor)
        ShowEditor();
    // line widths may have changed; also drops a range when goRangeSelect went away
    LayoutChanged(colCount_, rowCount_);
}

// ---- current cell, selection, scrolling -----------------------------------

void TCustomGrid::SetCol(int c) {
    FocusCell(c, row_, true);
}
void TCustomGrid::SetRow(int r) {
    FocusCell(col_, r, true);
}

void TCustomGrid::FocusCell(int col, int row, bool moveAnchor) {
    // The flag is reversed on the way: moving the anchor means not extending. With moveAnchor
    // false the selection stretches from the old anchor, provided goRangeSelect is set.
    MoveCurrent(col, row, !moveAnchor);
}

void TCustomGrid::SetSelection(const TGridRect& r) {
    // Corners may come in any order and are clamped to the data area. The top left corner becomes
    // the current cell and the bottom right one the anchor, so a later Shift+arrow moves the top
    // left corner. SelectCell is not asked here, unlike in MoveCurrent.
    if (!HasDataCells()) return;
    const int l = std::clamp(std::min(r.Left, r.Right), fixedCols_, colCount_ - 1);
    const int rt = std::clamp(std::max(r.Left, r.Right), fixedCols_, colCount_ - 1);
    const int t = std::clamp(std::min(r.Top, r.Bottom), fixedRows_, rowCount_ - 1);
    const int b = std::clamp(std::max(r.Top, r.Bottom), fixedRows_, rowCount_ - 1);
    const bool moved = col_ != l || row_ != t;
    col_ = l, row_ = t;
    anchorCol_ = rt, anchorRow_ = b;
    sel_ = {l, t, rt, b};
    if (moved) editorCol_ = -1;
    ScrollIntoView(col_, row_);
    viewport()->update();
    UpdateEditor();
}

void TCustomGrid::MoveCurrent(int col, int row, bool extend) {
    if (!HasDataCells()) return;
    col = std::clamp(col, fixedCols_, colCount_ - 1);
    row = std::clamp(row, fixedRows_, rowCount_ - 1);
    // A refusal must come before anything is changed, so cell, anchor and selection stay as they
    // were. Staying on the same cell needs no permission, yet still goes on, because a plain click
    // has to collapse a range.
    if ((col != col_ || row != row_) && !SelectCell(col, row)) return;
    col_ = col, row_ = row;
    if (!extend || !(options_ & goRangeSelect)) anchorCol_ = col, anchorRow_ = row;
    // The selection is the box between the anchor and the current cell, whichever comes first.
    // Anchor at column 2, row 3 and a current cell at column 4, row 1 give columns 2 to 4 and rows
    // 1 to 3.
    sel_ = {std::min(col_, anchorCol_), std::min(row_, anchorRow_), std::max(col_, anchorCol_),
            std::max(row_, anchorRow_)};
    ScrollIntoView(col_, row_);
    viewport()->update();
    if (editorShown_ && !(options_ & goAlwaysShowEditor) &&
        (col_ != editorCol_ || row_ != editorRow_))
        HideEditor();
    UpdateEditor();
}

namespace {

// The first scrolled index that keeps `index` fully in view: at most `index`,
// at least the topmost start whose extents up to `index` fit in `avail`.
template <typename Extent>
int FirstShowing(int index, int first, int fixed, int avail, Extent extent) {
    // An index before the first shown one becomes the new start. Otherwise the walk goes back from
    // index while items fit: with 100 free, extents of 30 and index 5, items 5, 4 and 3 use 90, so
    // the start must be at least 3. If first is already past that, nothing scrolls. An item larger
    // than the space starts at its own edge, through the min.
    if (index < first) return index;
    int sum = 0, i = index;
    while (i >= fixed && sum + extent(i) <= avail) {
        sum += extent(i);
        --i;
    }
    return std::max(first, std::min(i + 1, index));
}

} // namespace

void TCustomGrid::ScrollIntoView(int col, int row) {
    // Fixed rows and columns are in view at any scroll position, so they ask for no scrolling. The
    // two directions are handled separately, and a diagonal move can therefore call TopLeftChanged
    // twice.
    if (row >= fixedRows_ && row < rowCount_)
        SetTopRow(FirstShowing(row, topRow_, fixedRows_, viewport()->height() - FixedHeight(),
                               [this](int r) { return RowExtent(r); }));
    if (col >= fixedCols_ && col < colCount_)
        SetLeftCol(FirstShowing(col, leftCol_, fixedCols_, viewport()->width() - FixedWidth(),
                                [this](int c) { return ColExtent(c); }));
}

void TCustomGrid::SetTopRow(int r) {
    r = std::clamp(r, fixedRows_, MaxTopRow());
    if (r == topRow_) return;
    topRow_ = r;
    // The bars are set with their signals blocked, so this does not come back through
    // scrollContentsBy. TopLeftChanged runs last, when bars and editor already match the new row.
    UpdateScrollBars();
    viewport()->update();
    UpdateEditor();
    TopLeftChanged();
}

void TCustomGrid::SetLeftCol(int c) {
    c = std::clamp(c, fixedCols_, MaxLeftCol());
    if (c == leftCol_) return;
    leftCol_ = c;
    UpdateScrollBars();
    viewport()->update();
    UpdateEditor();
    TopLeftChanged();
}

// The scroll bars count rows and columns; never scroll pixels.
void TCustomGrid::scrollContentsBy(int, int) {
    const int top = std::clamp(verticalScrollBar()->value() + fixedRows_, fixedRows_, MaxTopRow());
    const int left =
        std::clamp(horizontalScrollBar()->value() + fixedCols_, fixedCols_, MaxLeftCol());
    // One bar movement can arrive twice, from the base class and from the connection made in the
    // constructor. The second call finds nothing changed and stops here, so TopLeftChanged is not
    // repeated.
    if (top == topRow_ && left == leftCol_) return;
    topRow_ = top;
    leftCol_ = left;
    viewport()->update();
    UpdateEditor();
    TopLeftChanged();
}

void TCustomGrid::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    // The largest scroll position depends on the viewport size: when the viewport grows at the end
    // of the grid, the clamp in LayoutChanged pulls earlier rows into view.
    LayoutChanged(colCount_, rowCount_);
}

void TCustomGrid::InvalidateGrid() {
    viewport()->update();
    if (editorShown_) {
        // The reload also selects the whole text and makes it the new value that Escape returns
        // to, so a call while the user types moves the caret and loses the older original.
        editorCol_ = -1; // the cell's text may have changed
        UpdateEditor();
    }
}

void TCustomGrid::InvalidateCell(int col, int row) {
    const QRect r = CellRect(col, row);
    // One pixel more to the right and below takes in the grid lines, which lie outside the cell's
    // rectangle.
    if (!r.isEmpty()) viewport()->update(r.adjusted(0, 0, 1, 1));
}

void TCustomGrid::InvalidateEditor() {
    InvalidateGrid();
}

// ---- hooks ----------------------------------------------------------------

void TCustomGrid::DrawCell(QPainter&, int, int, const QRect&, TGridDrawState) {}
// Returning false makes MoveCurrent leave the current cell and the selection untouched.
bool TCustomGrid::SelectCell(int, int) {
    return true;
}
QString TCustomGrid::GetEditMask(int, int) {
    return {};
}
QString TCustomGrid::GetEditText(int, int) {
    return {};
}
void TCustomGrid::SetEditText(int, int, const QString&) {}
void TCustomGrid::TopLeftChanged() {}
void TCustomGrid::SizeChanged(int, int) {}
void TCustomGrid::BeginPaint(QPainter&) {}

// Runs after the cells but before the grid lines and the focus frame, so those are painted over
// whatever is drawn here.
void TCustomGrid::EndCells(QPainter&) {}

// ---- painting -------------------------------------------------------------

double ContrastRatio(const QColor& a, const QColor& b) {
    // The colour components are made linear and weighted into a luminance from 0 to 1. The order
    // of the arguments does not matter: equal colours give 1, and black with white gives 1.05 /
    // 0.05 = 21.
    auto luminance = [](const QColor& c) {
        auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor LegibleOn(const QColor& text, const QColor& background) {
    // Text that reaches MinTextContrast is kept. Otherwise the better of black and white is taken,
    // black on a tie: on a middle grey of 128 black reaches about 5.3 and white about 3.9, so
    // black wins.
    if (ContrastRatio(text, background) >= MinTextContrast) return text;
    const QColor black(Qt::black), white(Qt::white);
    return ContrastRatio(black, background) >= ContrastRatio(white, background) ? black : white;
}

void TCustomGrid::paintEvent(QPaintEvent* e) {
    QPainter p(viewport());
    PaintCells(p, e->rect());
}

void TCustomGrid::PaintCells(QPainter& p, const QRect& clip) {
    const int vw = viewport()->width(), vh = viewport()->height();
    const QPalette& pal = palette();
    const QColor lineColor = pal.color(QPalette::Mid);
    const QColor light = pal.color(QPalette::Light), dark = pal.color(QPalette::Dark);
    const QColor color = Color(), fixedColor = FixedColor();
    // The desktop's text colour, unless it cannot be read on a colour the
    // user chose; a text colour of the grid's own is kept as it is.
    const QColor text = pal.color(QPalette::Text);
    const bool ownText = testAttribute(Qt::WA_SetPalette);
    const QColor cellText = ownText ? text : LegibleOn(text, color);
    const QColor fixedText = ownText ? text : LegibleOn(text, fixedColor);
    // Built once per paint: setting a brush or pen from a colour allocates, and
    // QPainter skips setting one that shares its data with the current one.
    const QBrush cellBrush(color), fixedBrush(fixedColor),
        hiliteBrush(pal.color(QPalette::Highlight));
    const QPen textPen(cellText), fixedTextPen(fixedText), hiliteTextPen(pal.color(QPalette::HighlightedText));
    p.setFont(font());
    BeginPaint(p);

    // Visible columns and rows only; nothing here depends on the image size.
    auto& cols = paintCols_;
    auto& rows = paintRows_;
    // The vectors are members and clear keeps their memory, so repeated paints of the same layout
    // do not allocate.
    cols.clear();
    rows.clear();
    int x = 0;
    // Walks the fixed columns and then jumps to the first scrolled one: two fixed columns and
    // leftCol_ 7 give 0, 1, 7, 8 and so on. The last one is kept whole, so gridRight can lie past
    // the viewport.
    for (int c = fixedCols_ > 0 ? 0 : leftCol_; c < colCount_ && x < vw;
         c = (c + 1 == fixedCols_ ? leftCol_ : c + 1)) {
        cols.push_back({c, x, std::max(ColWidth(c), 0), VLine(c)});
        x += ColExtent(c);
        if (c + 1 == fixedCols_ && leftCol_ >= colCount_) break;
    }
    int y = 0;
    for (int r = fixedRows_ > 0 ? 0 : topRow_; r < rowCount_ && y < vh;
         r = (r + 1 == fixedRows_ ? topRow_ : r + 1)) {
        rows.push_back({r, y, std::max(RowHeight(r), 0), HLine(r)});
        y += RowExtent(r);
        if (r + 1 == fixedRows_ && topRow_ >= rowCount_) break;
    }
    const int gridRight = x, gridBottom = y;

    // The columns and rows that meet the clip: contiguous runs of the spans.
    auto meets = [](const PaintSpan& s, int lo, int hi) {
        // The two ends are compared differently on purpose: a span ends one past its last pixel,
        // while the right and bottom of a QRect are the last pixels themselves.
        return s.pos + s.size + s.line > lo && s.pos <= hi;
    };
    size_t c0 = 0, c1 = cols.size(), r0 = 0, r1 = rows.size();
    while (c0 < c1 && !meets(cols[c0], clip.left(), clip.right()))
        ++c0;
    while (c1 > c0 && !meets(cols[c1 - 1], clip.left(), clip.right()))
        --c1;
    while (r0 < r1 && !meets(rows[r0], clip.top(), clip.bottom()))
        ++r0;
    while (r1 > r0 && !meets(rows[r1 - 1], clip.top(), clip.bottom()))
        --r1;
    const bool anyCells = c0 < c1 && r0 < r1;
    const int x0 = anyCells ? cols[c0].pos : 0;
    const int x1 = anyCells ? cols[c1 - 1].pos + cols[c1 - 1].size + cols[c1 - 1].line : 0;
    const int y0 = anyCells ? rows[r0].pos : 0;
    const int y1 = anyCells ? rows[r1 - 1].pos + rows[r1 - 1].size + rows[r1 - 1].line : 0;

    // The background of every plain data cell, and the area beyond the last
    // column and row, in as few fills as possible; the cells then fill only
    // where their background differs. A row of no height and no line still
    // takes one pixel that nothing paints, so then fill row by row.
    bool gapRow = false;
    for (size_t i = r0; i < r1 && !gapRow; ++i)
        gapRow = rows[i].size + rows[i].line == 0;
    // True when the cells to repaint are all the visible ones; a single fill can then cover cells
    // and the empty area together. A smaller clip fills only the block of cells it touches.
    const bool wholeGrid =
        anyCells && !gapRow && x0 == 0 && y0 == 0 && x1 == gridRight && y1 == gridBottom;
    // Cells that paint their own background need no fill under them; the
    // pixels between them are grid lines, drawn last.
    const bool ownBackground = anyCells && !gapRow && CellsPaintOwnBackground();
    if (ownBackground) {
        // The strip on the right takes the full height, so the strip below ends at gridRight and
        // the corner is not filled twice.
        if (gridRight < vw) p.fillRect(QRect(gridRight, 0, vw - gridRight, vh), color);
        if (gridBottom < vh)
            p.fillRect(QRect(0, gridBottom, std::min(gridRight, vw), vh - gridBottom), color);
    } else if (wholeGrid) {
        p.fillRect(QRect(0, 0, vw, vh), color);
        // cells running past the viewport's edge
        if (gridRight > vw) p.fillRect(QRect(vw, 0, gridRight - vw, gridBottom), color);
        if (gridBottom > vh)
            p.fillRect(QRect(0, vh, std::min(gridRight, vw), gridBottom - vh), color);
    } else {
        if (gridRight < vw) p.fillRect(QRect(gridRight, 0, vw - gridRight, vh), color);
        if (gridBottom < vh)
            p.fillRect(QRect(0, gridBottom, std::min(gridRight, vw), vh - gridBottom), color);
        if (anyCells && !gapRow) {
            p.fillRect(QRect(x0, y0, x1 - x0, y1 - y0), color);
        } else if (anyCells) {
            for (size_t i = r0; i < r1; ++i)
                if (rows[i].size + rows[i].line > 0)
                    p.fillRect(QRect(x0, rows[i].pos, x1 - x0, rows[i].size + rows[i].line),
                               color);
        }
    }

    bool failed = false;
    for (size_t ri = r0; ri < r1; ++ri) {
        const PaintSpan& rs = rows[ri];
        if (rs.size == 0) continue;
        const bool fixedRow = rs.index < fixedRows_;
        const bool selRow = rs.index >= sel_.Top && rs.index <= sel_.Bottom;
        for (size_t ci = c0; ci < c1; ++ci) {
            const PaintSpan& cs = cols[ci];
            if (cs.size == 0) continue;
            const QRect rc(cs.pos, rs.pos, cs.size, rs.size);
            const bool fixed = fixedRow || cs.index < fixedCols_;
            TGridDrawState state = 0;
            const QBrush* bg = &cellBrush;
            const QPen* fg = &textPen;
            if (fixed) {
                state = gdFixed;
                bg = &fixedBrush;
                fg = &fixedTextPen;
                p.fillRect(rc, fixedColor);
            } else {
                if (cs.index == col_ && rs.index == row_) state |= gdFocused;
                if (selRow && cs.index >= sel_.Left && cs.index <= sel_.Right) state |= gdSelected;
                // Tests for selected and nothing else: the current cell inside a selection carries
                // both flags and keeps the normal background, which makes it stand out from the
                // range.
                if (state == gdSelected) {
                    bg = &hiliteBrush;
                    fg = &hiliteTextPen;
                    p.fillRect(rc, hiliteBrush.color());
                }
            }
            // Set again before each cell because DrawCell may leave another brush or pen in the
            // painter.
            p.setBrush(*bg);
            p.setPen(*fg);
            try {
                DrawCell(p, cs.index, rs.index, rc, state);
            } catch (...) {
                // One box for a run of failing paints: failed covers the cells of this paint,
                // paintFailed_ the paint before. Closing the box can cause a repaint that fails
                // the same way, and without the second test a new box would follow each time. The
                // exception is captured here because it can only be fetched inside the handler.
                if (!failed && !paintFailed_) {
                    // a box from inside a paint event would re-enter it; show it afterwards
                    QTimer::singleShot(0, this,
                                       [e = std::current_exception()] { ShowException(e); });
                }
                failed = true;
            }
            // The raised edge is drawn after DrawCell and so lies over its content. The dark sides
            // come last and take the corners they share with the light ones.
            if (fixed && rc.width() > 1 && rc.height() > 1) {
                p.fillRect(rc.left(), rc.top(), rc.width(), 1, light);
                p.fillRect(rc.left(), rc.top(), 1, rc.height(), light);
                p.fillRect(rc.left(), rc.bottom(), rc.width(), 1, dark);
                p.fillRect(rc.right(), rc.top(), 1, rc.height(), dark);
            }
        }
    }
    paintFailed_ = failed;
    EndCells(p);

    // Grid lines lie between the cells, where no cell paints: one stroke per
    // column and per row instead of two per cell.
    if (anyCells) {
        // The line is the pixel just after the cell: a column at 41 with width 50 has it at 91. It
        // runs only along the rows being repainted.
        for (size_t ci = c0; ci < c1; ++ci)
            if (cols[ci].line) p.fillRect(cols[ci].pos + cols[ci].size, y0, 1, y1 - y0, lineColor);
        for (size_t ri = r0; ri < r1; ++ri)
            if (rows[ri].line) p.fillRect(x0, rows[ri].pos + rows[ri].size, x1 - x0, 1, lineColor);
    }

    if (!(options_ & goAlwaysShowEditor) && HasDataCells()) {
        const QRect fr = CellRect(col_, row_);
        // An off-view cell gives an empty rectangle and is skipped here as well. The frame is one
        // pixel smaller each way because drawRect with a thin pen reaches one pixel past the given
        // width and height.
        if (fr.width() > 2 && fr.height() > 2) {
            QPen pen(text);
            pen.setStyle(Qt::DotLine);
            p.setPen(pen);
            p.setBrush(Qt::NoBrush);
            p.drawRect(fr.adjusted(0, 0, -1, -1));
        }
    }
}

// ---- mouse ----------------------------------------------------------------

// Column whose right border lies under x in the header row, or -1.
int TCustomGrid::ColBorderAt(int x) const {
    // A column at 0 with width 50 is grabbed from x = 48 to 52. The walk goes a little past the
    // viewport so that a border just outside the edge can still be caught. Where borders lie close
    // together the leftmost one wins. The caller checks that the mouse is in the header.
    int cx = 0;
    for (int c = fixedCols_ > 0 ? 0 : leftCol_;
         c < colCount_ && cx <= viewport()->width() + kSizingMargin;
         c = (c + 1 == fixedCols_ ? leftCol_ : c + 1)) {
        const int border = cx + std::max(ColWidth(c), 0);
        if (std::abs(x - border) <= kSizingMargin) return c;
        cx += ColExtent(c);
        if (c + 1 == fixedCols_ && leftCol_ >= colCount_) break;
    }
    return -1;
}

int TCustomGrid::RowBorderAt(int y) const {
    int cy = 0;
    for (int r = fixedRows_ > 0 ? 0 : topRow_;
         r < rowCount_ && cy <= viewport()->height() + kSizingMargin;
         r = (r + 1 == fixedRows_ ? topRow_ : r + 1)) {
        const int border = cy + std::max(RowHeight(r), 0);
        if (std::abs(y - border) <= kSizingMargin) return r;
        cy += RowExtent(r);
        if (r + 1 == fixedRows_ && topRow_ >= rowCount_) break;
    }
    return -1;
}

void TCustomGrid::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(e);
        return;
    }
    // The focus is left alone when the grid or its editor already has it, so a click does not pull
    // it out of an open editor.
    if (!hasFocus() && !editor_->hasFocus()) setFocus(Qt::MouseFocusReason);
    const QPoint pos = e->position().toPoint();
    const bool inHeaderRow = pos.y() >= 0 && pos.y() < FixedHeight();
    const bool inHeaderCol = pos.x() >= 0 && pos.x() < FixedWidth();
    if ((options_ & goColSizing) && inHeaderRow) {
        const int c = ColBorderAt(pos.x());
        if (c >= 0) {
            // Borders are tested before cells, so a press near one starts a resize and does not
            // select. The start size and position are kept because each mouse move works from them
            // and not from the last step.
            drag_ = Drag::ColSize, dragIndex_ = c, dragOrigin_ = pos.x();
            dragStartSize_ = ColWidth(c);
            return;
        }
    }
    if ((options_ & goRowSizing) && inHeaderCol) {
        const int r = RowBorderAt(pos.y());
        if (r >= 0) {
            drag_ = Drag::RowSize, dragIndex_ = r, dragOrigin_ = pos.y();
            dragStartSize_ = RowHeight(r);
            return;
        }
    }
    const TGridCoord g = MouseCoord(pos.x(), pos.y());
    // Catches fixed cells and also the -1 of a miss, since the fixed counts are not negative.
    if (g.X < fixedCols_ || g.Y < fixedRows_) return;
    const bool extend = (e->modifiers() & Qt::ShiftModifier) && (options_ & goRangeSelect);
    MoveCurrent(g.X, g.Y, extend);
    drag_ = Drag::Select;
}

void TCustomGrid::mouseMoveEvent(QMouseEvent* e) {
    const QPoint pos = e->position().toPoint();
    switch (drag_) {
    case Drag::ColSize:
        // With a start width of 50 and the press at 100, the mouse at 130 gives 80; at 20 the
        // result would be -30 and becomes 1, before SetColWidth applies the column's minimum.
        // Working from the start size keeps the border under the mouse after it was pushed below
        // the minimum and back.
        SetColWidth(dragIndex_, std::max(1, dragStartSize_ + pos.x() - dragOrigin_));
        return;
    case Drag::RowSize:
        SetRowHeight(dragIndex_, std::max(1, dragStartSize_ + pos.y() - dragOrigin_));
        return;
    case Drag::Select: {
        // clamp to the visible data area so dragging past an edge keeps going
        const int x = std::clamp(pos.x(), FixedWidth(), std::max(viewport()->width() - 1, 0));
        const int y = std::clamp(pos.y(), FixedHeight(), std::max(viewport()->height() - 1, 0));
        TGridCoord g = MouseCoord(x, y);
        // Past the bottom or top edge the selection goes one row beyond the current one, and
        // MoveCurrent scrolls it into view. This happens once per mouse event, so the scrolling
        // goes on only while the mouse moves.
        if (pos.y() >= viewport()->height()) g.Y = std::min(row_ + 1, rowCount_ - 1);
        if (pos.y() < FixedHeight()) g.Y = std::max(row_ - 1, fixedRows_);
        if (g.X >= fixedCols_ && g.Y >= fixedRows_) MoveCurrent(g.X, g.Y, options_ & goRangeSelect);
        return;
    }
    case Drag::None:
        break;
    }
    Qt::CursorShape shape = Qt::ArrowCursor;
    if ((options_ & goColSizing) && pos.y() < FixedHeight() && ColBorderAt(pos.x()) >= 0)
        shape = Qt::SplitHCursor;
    else if ((options_ & goRowSizing) && pos.x() < FixedWidth() && RowBorderAt(pos.y()) >= 0)
        shape = Qt::SplitVCursor;
    if (shape == Qt::ArrowCursor)
        viewport()->unsetCursor();
    else
        viewport()->setCursor(shape);
}

void TCustomGrid::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) {
        drag_ = Drag::None;
        e->accept();
        return;
    }
    QAbstractScrollArea::mouseReleaseEvent(e);
}

void TCustomGrid::mouseDoubleClickEvent(QMouseEvent* e) {
    const QPoint pos = e->position().toPoint();
    const TGridCoord g = MouseCoord(pos.x(), pos.y());
    // The first press of the pair has already gone through MoveCurrent, so ShowEditor needs no
    // position and opens on the current cell.
    if (e->button() == Qt::LeftButton && g.X >= fixedCols_ && g.Y >= fixedRows_ &&
        (options_ & goEditing))
        ShowEditor();
}

void TCustomGrid::wheelEvent(QWheelEvent* e) {
    wheelAccum_ += e->angleDelta().y();
    // A notch of 120 makes three steps. What is left over is kept for fine wheels and touchpads: a
    // delta of 50 gives one step and keeps 10, and -50 gives -1 and keeps -10 because the division
    // rounds toward zero. Only the view scrolls; the current cell stays.
    const int steps = wheelAccum_ / 40; // 3 rows per notch
    wheelAccum_ -= steps * 40;
    if (steps) SetTopRow(topRow_ - steps);
    e->accept();
}

// ---- keyboard -------------------------------------------------------------

// Moves the current cell for a navigation key; false when the key is not one.
bool TCustomGrid::NavigateKey(int key, Qt::KeyboardModifiers mods) {
    if (!HasDataCells()) return false;
    const bool ctrl = mods & Qt::ControlModifier;
    const bool extend = (mods & Qt::ShiftModifier) && (options_ & goRangeSelect);
    const int page = std::max(1, VisibleRowCount());
    // The targets may leave the grid: a page of 10 up from row 3 gives -7, which MoveCurrent
    // clamps to the first data row. A handled key returns true even if the cell could not move, so
    // it goes nowhere else.
    int c = col_, r = row_;
    switch (key) {
    case Qt::Key_Up:
        --r;
        break;
    case Qt::Key_Down:
        ++r;
        break;
    case Qt::Key_Left:
        --c;
        break;
    case Qt::Key_Right:
        ++c;
        break;
    case Qt::Key_PageUp:
        r -= page;
        // The view scrolls by the same page before the cell moves, so the cell keeps its place on
        // the screen where there is room. MoveCurrent alone would scroll only as far as needed to
        // show it.
        SetTopRow(topRow_ - page);
        break;
    case Qt::Key_PageDown:
        r += page;
        SetTopRow(topRow_ + page);
        break;
    case Qt::Key_Home:
        c = fixedCols_;
        if (ctrl) r = fixedRows_;
        break;
    case Qt::Key_End:
        c = colCount_ - 1;
        if (ctrl) r = rowCount_ - 1;
        break;
    default:
        return false;
    }
    MoveCurrent(c, r, extend);
    return true;
}

// Next (or previous) cell in reading order, wrapping at the row ends.
void TCustomGrid::StepCell(bool forward) {
    if (!HasDataCells()) return;
    int c = col_ + (forward ? 1 : -1), r = row_;
    // From the last column of row 4 this goes to the first data column of row 5, and backwards the
    // other way round. At the very first or last cell the row leaves the range and nothing moves.
    if (c >= colCount_) c = fixedCols_, ++r;
    if (c < fixedCols_) c = colCount_ - 1, --r;
    if (r < fixedRows_ || r >= rowCount_) return;
    MoveCurrent(c, r, false);
}

void TCustomGrid::keyPressEvent(QKeyEvent* e) {
    const int key = e->key();
    if ((options_ & goEditing) && HasDataCells()) {
        const bool typed = !e->text().isEmpty() && e->text().at(0).isPrint() &&
                           !(e->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
        const bool opens = key == Qt::Key_F2 || key == Qt::Key_Return || key == Qt::Key_Enter;
        if (typed || (opens && !editorShown_)) {
            // The user may have scrolled the current cell out of view with the wheel. It has to be
            // visible before ShowEditor, because UpdateEditor hides the editor when the cell has
            // no rectangle.
            ScrollIntoView(col_, row_);
            ShowEditor();
            // The editor can still be hidden here when the cell has no width or height; the key is
            // then dropped. Otherwise a copy of it goes through eventFilter to the line edit, just
            // as if typed there.
            if (typed && editor_->isVisible()) {
                // the typed character replaces the selected cell text
                QKeyEvent copy(e->type(), key, e->modifiers(), e->text());
                QApplication::sendEvent(editor_, &copy);
            }
            e->accept();
            return;
        }
    }
    if (NavigateKey(key, e->modifiers())) {
        e->accept();
        return;
    }
    QAbstractScrollArea::keyPressEvent(e);
}

void TCustomGrid::focusInEvent(QFocusEvent* e) {
    QAbstractScrollArea::focusInEvent(e);
    // The editor takes over the focus when the grid gets it, so typing goes straight into the
    // cell's text.
    if (editorShown_ && editor_->isVisible()) editor_->setFocus();
    viewport()->update();
}

// ---- in-place editor ------------------------------------------------------

bool TCustomGrid::EditorMode() const {
    return editorShown_;
}

void TCustomGrid::SetEditorMode(bool on) {
    if (on)
        ShowEditor();
    else if (!(options_ & goAlwaysShowEditor))
        HideEditor();
}

void TCustomGrid::ShowEditor() {
    if (!(options_ & goEditing) || !HasDataCells()) return;
    if (!editorShown_) {
        editorShown_ = true;
        // Forces a load, since -1 cannot equal a real column.
        editorCol_ = -1;
    }
    UpdateEditor();
}

void TCustomGrid::HideEditor() {
    if (!editorShown_) return;
    // Must be cleared before setFocus below: focusInEvent looks at it. The focus state is read
    // before the hide because a hidden widget loses its focus, and the grid then takes it back so
    // that keys keep working.
    editorShown_ = false;
    editorCol_ = editorRow_ = -1;
    const bool hadFocus = editor_->hasFocus();
    editor_->hide();
    if (hadFocus) setFocus();
    viewport()->update();
}

// Places the editor over the current cell and loads the cell's text when the
// cell has changed since the last load.
void TCustomGrid::UpdateEditor() {
    if (!editorShown_) return;
    if (!HasDataCells()) {
        editor_->hide();
        return;
    }
    if (editorCol_ != col_ || editorRow_ != row_) {
        // Noted before the hooks run, so that an UpdateEditor reached from inside them takes the
        // cell as loaded and does not start the load again.
        editorCol_ = col_, editorRow_ = row_;
        QString text, mask;
        RunCommand([&] {
            mask = GetEditMask(col_, row_);
            text = GetEditText(col_, row_);
        });
        // While this is set EditorTextChanged returns at once, so a load cannot write into the
        // cell.
        settingEditorText_ = true;
        if (editor_->inputMask() != mask) editor_->setInputMask(mask);
        editor_->setText(text);
        editor_->selectAll();
        settingEditorText_ = false;
        editorOriginal_ = text;
        editorModified_ = false;
    }
    const QRect r = CellRect(col_, row_);
    // The cell is scrolled out of view. Only the widget is hidden; editorShown_ and the typed text
    // stay, so the editor comes back with them when the cell does.
    if (r.width() <= 0 || r.height() <= 0) {
        const bool hadFocus = editor_->hasFocus();
        editor_->hide();
        if (hadFocus) setFocus();
        return;
    }
    editor_->setFont(font());
    editor_->setGeometry(r);
    // The editor takes the focus only when the grid or the editor already had it; an editor that
    // is shown all the time would otherwise take it from another field on each update.
    const bool focusHere = hasFocus() || editor_->hasFocus();
    if (!editor_->isVisible()) editor_->show();
    if (focusHere && !editor_->hasFocus()) editor_->setFocus();
}

void TCustomGrid::ReloadEditor() {
    if (!editorShown_) return;
    editorCol_ = editorRow_ = -1;
    UpdateEditor();
}

void TCustomGrid::EditorTextChanged(const QString& text) {
    if (settingEditorText_ || !editorShown_) return;
    // Each change goes to the cell at once through SetEditText, so closing the editor has nothing
    // left to store. The flag tells Escape that there is something to put back.
    editorModified_ = true;
    // a refusal shows its box; the editor keeps what the user typed
    RunCommand([&] { SetEditText(col_, row_, text); });
}

bool TCustomGrid::eventFilter(QObject* o, QEvent* e) {
    if (o == editor_ && e->type() == QEvent::ShortcutOverride) {
        // Undo and redo, select all, copy and paste are the image's, not
        // the editor's text's: the window's shortcuts take them.
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->matches(QKeySequence::Undo) || k->matches(QKeySequence::Redo) ||
            k->matches(QKeySequence::SelectAll) || k->matches(QKeySequence::Copy) ||
            k->matches(QKeySequence::Paste) ||
            (k->key() == Qt::Key_Y && k->modifiers() == Qt::ControlModifier)) {
            // QLineEdit would accept this event and claim the key for itself. Ignoring it and also
            // keeping it from the editor leaves the key to the shortcuts. Ctrl+Y is tested by
            // itself because the platform's redo key may be another one.
            e->ignore();
            return true;
        }
    }
    if (o != editor_ || e->type() != QEvent::KeyPress)
        return QAbstractScrollArea::eventFilter(o, e);
    auto* k = static_cast<QKeyEvent*>(e);
    const Qt::KeyboardModifiers mods = k->modifiers();
    const bool ctrl = mods & Qt::ControlModifier;
    switch (k->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
        NavigateKey(k->key(), mods);
        return true;
    case Qt::Key_Home:
    case Qt::Key_End:
        // Returning false lets the line edit have the key; true means it was used here.
        if (!ctrl) return false; // caret movement inside the text
        NavigateKey(k->key(), mods);
        return true;
    case Qt::Key_Left:
        // Left leaves the cell only from the start of the text with nothing selected. A freshly
        // loaded text is fully selected, so the first press just drops the selection inside the
        // editor. Right works the same way from the end.
        if (editor_->cursorPosition() > 0 || editor_->hasSelectedText()) return false;
        NavigateKey(k->key(), mods);
        return true;
    case Qt::Key_Right:
        if (editor_->cursorPosition() < editor_->text().size() || editor_->hasSelectedText())
            return false;
        NavigateKey(k->key(), mods);
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (options_ & goAlwaysShowEditor) {
            StepCell(true);
        } else {
            HideEditor();
            StepCell(true);
        }
        return true;
    case Qt::Key_Tab:
        // The key counts as used even at the last cell, where StepCell does nothing, so Tab does
        // not move the focus out of the grid.
        StepCell(true);
        return true;
    case Qt::Key_Backtab:
        StepCell(false);
        return true;
    case Qt::Key_Escape:
        if (editorModified_) {
            // the bytes were stored while typing: put the old value back
            if (!editorOriginal_.isEmpty())
                RunCommand([&] { SetEditText(col_, row_, editorOriginal_); });
            // The flag keeps the restored text from being taken for a new edit. With
            // goAlwaysShowEditor the editor stays open after this, ready with the old text
            // selected.
            settingEditorText_ = true;
            editor_->setText(editorOriginal_);
            editor_->selectAll();
            settingEditorText_ = false;
            editorModified_ = false;
            viewport()->update();
        }
        if (!(options_ & goAlwaysShowEditor)) HideEditor();
        return true;
    default:
        return false;
    }
}
