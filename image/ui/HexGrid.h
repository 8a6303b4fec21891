// The grid that owns one memory image and shows it.
#pragma once

#include "image/ui/CustomGrid.h"
#include "image/ImageDocument.h"

#include <cstdint>
#include <functional>
#include <memory>

enum TViewMode { vmHEX, vmBIN, vmDEC, vmASCII };

using TGetEditEvent = std::function<void(QObject* sender, int col, int row, QString& value)>;
using TSetEditEvent = std::function<void(QObject* sender, int col, int row, const QString& value)>;
using TDrawCellEvent =
    std::function<void(QObject* sender, int col, int row, const QRect& rect, TGridDrawState state)>;
using TSelectCellEvent = std::function<void(QObject* sender, int col, int row, bool& canSelect)>;
using TNotifyEvent = std::function<void(QObject* sender)>;

class THexGrid : public TCustomGrid {
    Q_OBJECT
public:
    explicit THexGrid(QWidget* parent = nullptr);
    ~THexGrid() override;

    // The image shown; the grid's image properties are its.
    TImageDocument& Document() const { return *doc_; }

    uint32_t BegAddr() const { return doc_->BegAddr(); }
    void SetBegAddr(uint32_t v) { doc_->SetBegAddr(v); }
    int DataCount() const { return doc_->Count(); }
    void SetDataCount(int v) { doc_->SetCount(v); }
    TDataSize DataSize() const { return doc_->DataSize(); }
    void SetDataSize(TDataSize v);
    uint16_t DefaultData() const { return doc_->DefaultData(); }
    void SetDefaultData(uint16_t v) { doc_->SetDefaultData(v); }
    TViewMode ViewMode() const { return viewMode_; }
    void SetViewMode(TViewMode v);
    int GridColCount() const { return ColCount() - FixedCols(); }
    void SetGridColCount(int v);
    int FixColWidth() const { return ColWidth(0); }
    void SetFixColWidth(int v) { SetColWidth(0, v); }

    // The image block and its bytes (block + 4); null when absent.
    TImageBlock DataBlock() const { return doc_->Block(); }
    uint8_t* Data() const { return doc_->Data(); }

    uint8_t GetByte(int index) const;
    void SetByte(int index, uint8_t value) { doc_->SetByte(index, value); }
    int CellIndex(int col, int row) const;
    void AssignData(TImageBlock block) { doc_->AssignData(block); }
    void UpdateRowCount();
    // Number of elements: DataCount, or DataCount div 2 (+1 when odd) in word mode.
    int ElementCount() const;

    // Widens every data column narrower than the widest text it can show
    // in the current notation and element width (and its column header).
    void WidenToFit();
    // Room a data cell's text, or the address column's, takes: the text
    // starts 2 pixels in and keeps 2 pixels clear of the next cell.
    int CellTextWidth() const;
    int AddressTextWidth() const;

    QString CellText(uint16_t value) const;
    // Text of a header cell: row address "%.6x", column offset "%.2x", corner empty.
    // Throws EIntOverflow when the row's address does not fit 32 bits.
    QString HeaderText(int col, int row) const;
    // Parses and stores one edited text as SetEditText does (throws on refusal).
    void StoreEditText(int col, int row, const QString& value);

    TDrawCellEvent OnDrawCell;
    TGetEditEvent OnGetEditMask;
    TGetEditEvent OnGetEditText;
    TSetEditEvent OnSetEditText;
    TSelectCellEvent OnSelectCell;
    TNotifyEvent OnTopLeftChanged;
    // Runs before an in-place edit stores a byte; throws to refuse it (the
    // editor then shows the cell's stored value again).
    std::function<void(THexGrid*)> OnBeforeEdit;

protected:
    void BeginPaint(QPainter& p) override;
    void EndCells(QPainter& p) override;
    bool CellsPaintOwnBackground() const override;
    void ComposeCell(QPainter& p, const QRect& rect, uint16_t value, TGridDrawState state);
    void DrawCell(QPainter& p, int col, int row, const QRect& rect, TGridDrawState state) override;
    bool SelectCell(int col, int row) override;
    QString GetEditMask(int col, int row) override;
    QString GetEditText(int col, int row) override;
    void SetEditText(int col, int row, const QString& value) override;
    void TopLeftChanged() override;
    int MinColWidth(int col) const override;
    void changeEvent(QEvent* e) override;

private:
    int CellChars(uint16_t value, QChar* out) const; // text into out, returns length
    uint16_t CellValue(int col, int row) const;
    int HeaderChars(int col, int row, QChar* out) const; // at most 8 characters

    void DocumentChanged();
    void Store(int pos, const uint8_t* bytes, int n);
    bool storing_ = false;

    TImageDocument* doc_ = nullptr; // owned (child)
    TViewMode viewMode_ = vmHEX;
    // Widest character of each kind in the grid font, for the fit rules.
    struct CharWidths {
        bool ready = false;
        double hex = 0, dec = 0, bin = 0, any = 0;
    };
    mutable CharWidths charWidths_;
    const CharWidths& Widths() const;
    // Glyphs of the 256 Latin-1 codes in the grid font, so that painting a
    // cell needs no text shaping.
    struct GlyphCache;
    std::unique_ptr<GlyphCache> glyphs_;
};

// What the main window's form applies to a fresh grid: 256 bytes of FFh at
// address 0, 16 columns of width 30, rows of height 15 (in proportion to the
// desktop font), hexadecimal view, the desktop's fixed-width font.
void ApplyFormDefaults(THexGrid& grid);
