// Grid base on QAbstractScrollArea: paints only the visible cells, the
// vertical scroll bar counts rows, per-column widths, row heights as a
// default plus overrides, range selection and an in-place line editor.
#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QRect>
#include <QString>
#include <map>
#include <vector>

class QLineEdit;
class QPainter;

// Ordinal order matters: the stored set lists names in this order.
enum TGridOption : unsigned {
    goFixedVertLine = 1u << 0,
    goFixedHorzLine = 1u << 1,
    goVertLine = 1u << 2,
    goHorzLine = 1u << 3,
    goRangeSelect = 1u << 4,
    goDrawFocusSelected = 1u << 5,
    goRowSizing = 1u << 6,
    goColSizing = 1u << 7,
    goRowMoving = 1u << 8,
    goColMoving = 1u << 9,
    goEditing = 1u << 10,
    goTabs = 1u << 11,
    goRowSelect = 1u << 12,
    goAlwaysShowEditor = 1u << 13,
    goThumbTracking = 1u << 14,
};
using TGridOptions = unsigned;

// "[goRangeSelect,goRowSizing]" and back; unknown names fail (nullopt).
QString GridOptionsToString(TGridOptions o);
bool GridOptionsFromString(const QString& s, TGridOptions& out);

enum TGridDrawStateFlag : unsigned { gdSelected = 1u << 0, gdFocused = 1u << 1, gdFixed = 1u << 2 };
using TGridDrawState = unsigned;

// Contrast of two colours as the web's accessibility guidelines count it
// (1 to 21); text wants at least MinTextContrast against its background.
double ContrastRatio(const QColor& a, const QColor& b);
constexpr double MinTextContrast = 4.5;
// text, or black or white where text cannot be read on background.
QColor LegibleOn(const QColor& text, const QColor& background);

struct TGridRect {
    int Left = 0, Top = 0, Right = 0, Bottom = 0;
    bool operator==(const TGridRect&) const = default;
};

struct TGridCoord {
    int X = 0, Y = 0;
};

class TCustomGrid : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit TCustomGrid(QWidget* parent = nullptr);
    ~TCustomGrid() override;

    int ColCount() const { return colCount_; }
    void SetColCount(int v);
    int RowCount() const { return rowCount_; }
    void SetRowCount(int v);
    int FixedCols() const { return fixedCols_; }
    void SetFixedCols(int v);
    int FixedRows() const { return fixedRows_; }
    void SetFixedRows(int v);

    int DefaultColWidth() const { return defColWidth_; }
    void SetDefaultColWidth(int v); // sets every column to v
    int DefaultRowHeight() const { return defRowHeight_; }
    void SetDefaultRowHeight(int v); // drops every row override
    int ColWidth(int col) const;
    void SetColWidth(int col, int w);
    int RowHeight(int row) const;
    void SetRowHeight(int row, int h);

    // The colours follow the desktop palette (base, button) unless one was
    // set that differs from it: the palette's own colour, set, follows it.
    QColor Color() const { return color_.isValid() ? color_ : palette().color(QPalette::Base); }
    void SetColor(const QColor& c);
    QColor FixedColor() const { return fixedColor_.isValid() ? fixedColor_ : palette().color(QPalette::Button); }
    void SetFixedColor(const QColor& c);
    QFont Font() const { return font(); }
    void SetFont(const QFont& f);

    TGridOptions Options() const { return options_; }
    void SetOptions(TGridOptions o);

    int Col() const { return col_; }
    int Row() const { return row_; }
    void SetCol(int c);
    void SetRow(int r);
    // Makes (col,row) current and the selection that one cell.
    void FocusCell(int col, int row, bool moveAnchor = true);
    TGridRect Selection() const { return sel_; }
    void SetSelection(const TGridRect& r);

    int TopRow() const { return topRow_; }
    void SetTopRow(int r);
    int LeftCol() const { return leftCol_; }
    void SetLeftCol(int c);
    int VisibleRowCount() const;
    int VisibleColCount() const;

    // Viewport coordinates of a cell; empty when not visible.
    QRect CellRect(int col, int row) const;
    TGridCoord MouseCoord(int x, int y) const; // -1 where outside

    bool EditorMode() const; // the in-place editor is shown
    void SetEditorMode(bool on);
    QLineEdit* InplaceEditor() const { return editor_; }

    // Paints the viewport into p; what paintEvent does, usable by benchmarks.
    void PaintCells(QPainter& p, const QRect& clip);

    // Repaints and reloads the editor's text after the cells' content changed.
    void InvalidateEditor();

protected:
    virtual void DrawCell(QPainter& p, int col, int row, const QRect& rect, TGridDrawState state);
    virtual bool SelectCell(int col, int row);
    virtual QString GetEditMask(int col, int row);
    virtual QString GetEditText(int col, int row);
    virtual void SetEditText(int col, int row, const QString& value);
    virtual void TopLeftChanged();
    virtual void SizeChanged(int oldColCount, int oldRowCount);
    // Called once at the start of each PaintCells, with the grid font set.
    virtual void BeginPaint(QPainter& p);
    // Called once after the last cell of each PaintCells, before the grid lines.
    virtual void EndCells(QPainter& p);
    // True when DrawCell paints the whole background of every data cell for
    // this paint (asked after BeginPaint): the base then skips filling them.
    virtual bool CellsPaintOwnBackground() const { return false; }
    // The narrowest a column may be set, by any means; 0 unless a derived
    // grid needs room for its texts. After it grows, EnforceMinColWidths.
    virtual int MinColWidth(int) const { return 0; }
    void EnforceMinColWidths();

    void InvalidateGrid();
    void InvalidateCell(int col, int row);

    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void wheelEvent(QWheelEvent*) override;
    void scrollContentsBy(int dx, int dy) override;
    bool eventFilter(QObject* o, QEvent* e) override;
    void focusInEvent(QFocusEvent*) override;
    void ReloadEditor(); // the current cell's text again, nothing stored

private:
    void UpdateScrollBars();
    void MoveCurrent(int col, int row, bool extend);
    void ScrollIntoView(int col, int row);
    void ShowEditor();
    void HideEditor();
    void UpdateEditor();
    void EditorTextChanged(const QString& text);
    int ColX(int col) const; // viewport x of a column's left edge, or -1
    int RowY(int row) const;
    int RowHeightSum(int from, int to) const; // rows [from, to)
    int FixedWidth() const;
    int FixedHeight() const;
    int VLine(int col) const; // 1 when a vertical line follows the column
    int HLine(int row) const;
    int ColExtent(int col) const; // width plus line
    int RowExtent(int row) const;
    bool HasDataCells() const;
    int MaxTopRow() const;
    int MaxLeftCol() const;
    int ColBorderAt(int x) const;
    int RowBorderAt(int y) const;
    void LayoutChanged(int oldColCount, int oldRowCount);
    bool NavigateKey(int key, Qt::KeyboardModifiers mods);
    void StepCell(bool forward);

    int colCount_ = 5, rowCount_ = 5, fixedCols_ = 1, fixedRows_ = 1;
    int defColWidth_ = 64, defRowHeight_ = 24;
    std::vector<int> colWidths_;
    std::map<int, int> rowHeights_; // overrides only
    QColor color_, fixedColor_; // invalid: the palette's
    TGridOptions options_ =
        goFixedVertLine | goFixedHorzLine | goVertLine | goHorzLine | goRangeSelect;
    int col_ = 1, row_ = 1;
    int anchorCol_ = 1, anchorRow_ = 1;
    TGridRect sel_{1, 1, 1, 1};
    int topRow_ = 1, leftCol_ = 1;
    QLineEdit* editor_ = nullptr;
    bool editorShown_ = false;
    bool settingEditorText_ = false;
    bool editorModified_ = false;
    int editorCol_ = -1, editorRow_ = -1; // cell whose text the editor holds
    QString editorOriginal_;
    bool paintFailed_ = false;
    int wheelAccum_ = 0;
    struct PaintSpan {
        int index, pos, size, line;
    };
    std::vector<PaintSpan> paintCols_, paintRows_; // reused, no per-paint allocation
    // mouse state
    enum class Drag { None, Select, ColSize, RowSize } drag_ = Drag::None;
    int dragIndex_ = -1, dragOrigin_ = 0, dragStartSize_ = 0;
};
