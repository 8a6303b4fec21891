#include "image/ui/HexGrid.h"

#include "common/Exceptions.h"
#include "common/ui/FormScale.h"
#include "common/SysUtils.h"

#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QPainter>
#include <QRawFont>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Cell texts of every byte value, built once from the shared formatters so
// that painting a cell needs no formatting and no allocation.
struct CellTables {
    QChar hex2[256][2];
    QChar bin8[256][8];
    QChar dec3[256][3];

    CellTables() {
        for (int v = 0; v < 256; ++v) {
            Copy(IntToHex(uint32_t(v), 2), hex2[v], 2);
            Copy(Format(QStringLiteral("%.3d"), {v}), dec3[v], 3);
            for (int b = 0; b < 8; ++b)
                bin8[v][b] = QLatin1Char((v >> (7 - b)) & 1 ? '1' : '0');
        }
    }
    static void Copy(const QString& s, QChar* out, int n) {
        for (int i = 0; i < n; ++i)
            out[i] = s.at(i);
    }
};

const CellTables& Tables() {
    static const CellTables t;
    return t;
}

// "%.5d" of every word, built on first use of word decimal view.
const QChar* Dec5(uint16_t v) {
    static const std::vector<QChar> table = [] {
        std::vector<QChar> t(65536 * 5);
        for (int i = 0; i < 65536; ++i) {
            const QString s = Format(QStringLiteral("%.5d"), {i});
            for (int k = 0; k < 5; ++k)
                t[size_t(i) * 5 + k] = s.at(k);
        }
        return t;
    }();
    return table.data() + size_t(v) * 5;
}

} // namespace

// ---- THexGrid -------------------------------------------------------------

THexGrid::THexGrid(QWidget* parent) : TCustomGrid(parent) {
    SetFixedCols(1);
    SetFixedRows(1);
    viewMode_ = vmHEX;
    // 255 bytes of FFh, DefaultData FFFFh, byte elements
    doc_ = new TImageDocument(this);
    connect(doc_, &TImageDocument::Changed, this, &THexGrid::DocumentChanged);
    UpdateRowCount();
    SetOptions(Options() | goRangeSelect | goRowSizing | goColSizing | goThumbTracking);
}

void ApplyFormDefaults(THexGrid& g) {
    g.SetFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    const int colWidth = FormScaleX(30);
    g.SetBegAddr(0);
    g.SetGridColCount(16);
    g.SetDataCount(256);
    g.SetDataSize(dsByte);
    g.SetDefaultColWidth(colWidth);
    g.SetDefaultData(255);
    g.SetDefaultRowHeight(FormScaleY(15));
    g.SetFixColWidth(colWidth);
    g.SetOptions(goRangeSelect | goRowSizing | goColSizing | goThumbTracking);
    g.SetViewMode(vmHEX);
    for (int c = 0; c < g.ColCount(); ++c)
        g.SetColWidth(c, colWidth);
    g.Document().ClearHistory(); // a fresh image: nothing to undo, nothing unsaved
}

void THexGrid::DocumentChanged() {
    UpdateRowCount();
    // The editor keeps what is being typed into it; anything else reloads it.
    if (storing_) viewport()->update();
    else InvalidateGrid();
}

void THexGrid::SetViewMode(TViewMode v) {
    viewMode_ = v;
    WidenToFit();
    InvalidateGrid();
}

void THexGrid::SetDataSize(TDataSize v) {
    doc_->SetDataSize(v);
    WidenToFit();
}

const THexGrid::CharWidths& THexGrid::Widths() const {
    CharWidths& w = charWidths_;
    if (w.ready) return w;
    const QFontMetricsF fm(font());
    auto widest = [&fm](const char* chars) {
        double m = 0;
        for (const char* c = chars; *c; ++c)
            m = std::max(m, fm.horizontalAdvance(QLatin1Char(*c)));
        return m;
    };
    w.hex = widest("0123456789ABCDEF");
    w.dec = widest("0123456789");
    w.bin = widest("01");
    w.any = 0;
    for (int c = 0; c < 256; ++c)
        w.any = std::max(w.any, fm.horizontalAdvance(QChar(c)));
    w.ready = true;
    return w;
}

int THexGrid::CellTextWidth() const {
    const CharWidths& w = Widths();
    const bool word = DataSize() == dsWord;
    double text = 0;
    switch (viewMode_) {
    case vmHEX: text = (word ? 4 : 2) * w.hex; break;
    case vmBIN: text = (word ? 16 : 8) * w.bin; break;
    case vmDEC: text = (word ? 5 : 3) * w.dec; break;
    case vmASCII: text = (word ? 2 : 1) * w.any; break;
    }
    // the column headers 00..FF stand above the cells
    return 4 + int(std::ceil(std::max(text, 2 * w.hex)));
}

int THexGrid::AddressTextWidth() const {
    // the last row's address is the longest: "%.6x", more digits when needed
    const uint64_t last = uint64_t(BegAddr()) +
                          uint64_t(std::max(RowCount() - 1 - FixedRows(), 0)) * uint64_t(GridColCount());
    int digits = 6;
    while (digits < 8 && (last >> (4 * digits)) != 0)
        ++digits;
    return 4 + int(std::ceil(digits * Widths().hex));
}

int THexGrid::MinColWidth(int col) const {
    return col < FixedCols() ? AddressTextWidth() : 0;
}

void THexGrid::WidenToFit() {
    const int need = CellTextWidth();
    for (int c = FixedCols(); c < ColCount(); ++c)
        if (ColWidth(c) < need) SetColWidth(c, need);
}

void THexGrid::changeEvent(QEvent* e) {
    TCustomGrid::changeEvent(e);
    if (e->type() == QEvent::FontChange) {
        charWidths_.ready = false;
        EnforceMinColWidths();
    }
}

void THexGrid::SetGridColCount(int v) {
    if (v < 1) v = 1;
    SetColCount(v + FixedCols());
    UpdateRowCount();
    InvalidateGrid();
}

uint8_t THexGrid::GetByte(int index) const {
    if (index < 0) throw ERangeError();
    if (const uint8_t* d = Data(); d && index < DataCount()) return d[index];
    if (DefaultData() > 255) throw ERangeError();
    return uint8_t(DefaultData());
}

int THexGrid::CellIndex(int col, int row) const {
    int r = 0, c = 0, prod = 0, idx = 0;
    if (__builtin_sub_overflow(row, FixedRows(), &r) ||
        __builtin_sub_overflow(col, FixedCols(), &c) ||
        __builtin_mul_overflow(r, ColCount() - FixedCols(), &prod) ||
        __builtin_add_overflow(prod, c, &idx))
        throw EIntOverflow();
    if (DataSize() == dsWord && __builtin_mul_overflow(idx, 2, &idx)) throw EIntOverflow();
    return idx;
}

int THexGrid::ElementCount() const {
    const int n = DataCount();
    return DataSize() == dsWord ? n / 2 + (n & 1) : n;
}

void THexGrid::UpdateRowCount() {
    const int cols = std::max(ColCount() - FixedCols(), 1);
    const int e = ElementCount();
    SetRowCount(FixedRows() + e / cols + (e % cols ? 1 : 0));
    // the last row's address may have more digits; checked first, as every
    // stored byte passes here
    if (ColWidth(0) < AddressTextWidth()) EnforceMinColWidths();
}

// ---- cell text ------------------------------------------------------------

int THexGrid::CellChars(uint16_t value, QChar* out) const {
    const CellTables& t = Tables();
    const auto hi = uint8_t(value >> 8), lo = uint8_t(value);
    if (DataSize() == dsByte) {
        switch (viewMode_) {
        case vmHEX:
            out[0] = t.hex2[lo][0], out[1] = t.hex2[lo][1];
            return 2;
        case vmBIN:
            std::copy(t.bin8[lo], t.bin8[lo] + 8, out);
            return 8;
        case vmDEC:
            std::copy(t.dec3[lo], t.dec3[lo] + 3, out);
            return 3;
        case vmASCII:
            out[0] = QChar(lo);
            return 1;
        }
        return 0;
    }
    switch (viewMode_) {
    case vmHEX:
        out[0] = t.hex2[hi][0], out[1] = t.hex2[hi][1];
        out[2] = t.hex2[lo][0], out[3] = t.hex2[lo][1];
        return 4;
    case vmBIN:
        std::copy(t.bin8[hi], t.bin8[hi] + 8, out);
        std::copy(t.bin8[lo], t.bin8[lo] + 8, out + 8);
        return 16;
    case vmDEC: {
        const QChar* d = Dec5(value);
        std::copy(d, d + 5, out);
        return 5;
    }
    case vmASCII:
        out[0] = QChar(hi), out[1] = QChar(lo);
        return 2;
    }
    return 0;
}

QString THexGrid::CellText(uint16_t value) const {
    QChar buf[16];
    const int n = CellChars(value, buf);
    return QString(buf, n);
}

uint16_t THexGrid::CellValue(int col, int row) const {
    const int idx = CellIndex(col, row);
    if (DataSize() == dsByte) return GetByte(idx);
    return uint16_t(GetByte(idx) << 8 | GetByte(idx + 1));
}

int THexGrid::HeaderChars(int col, int row, QChar* out) const {
    const CellTables& t = Tables();
    if (col < FixedCols() && row >= FixedRows()) {
        int offset = 0;
        uint32_t addr = 0;
        if (__builtin_mul_overflow(row - FixedRows(), GridColCount(), &offset) ||
            __builtin_add_overflow(BegAddr(), uint32_t(offset), &addr))
            throw EIntOverflow();
        QChar all[8];
        for (int b = 0; b < 4; ++b) {
            const auto byte = uint8_t(addr >> (24 - 8 * b));
            all[2 * b] = t.hex2[byte][0], all[2 * b + 1] = t.hex2[byte][1];
        }
        int skip = 0; // "%.6x": at least six digits, more when needed
        while (skip < 2 && all[skip] == QLatin1Char('0'))
            ++skip;
        std::copy(all + skip, all + 8, out);
        return 8 - skip;
    }
    if (row < FixedRows() && col >= FixedCols()) {
        const int c = col - FixedCols();
        if (c < 256) {
            out[0] = t.hex2[c][0], out[1] = t.hex2[c][1];
            return 2;
        }
        const QString s = IntToHex(uint32_t(c), 2);
        std::copy(s.constData(), s.constData() + std::min<qsizetype>(s.size(), 8), out);
        return int(std::min<qsizetype>(s.size(), 8));
    }
    return 0;
}

QString THexGrid::HeaderText(int col, int row) const {
    QChar buf[8];
    const int n = HeaderChars(col, row, buf);
    return QString(buf, n);
}

// ---- painting -------------------------------------------------------------

namespace {

// The cache entry for one cell size, made on first use; a few sizes are kept.
template <typename T> T* SizedSlot(std::vector<std::unique_ptr<T>>& entries, int w, int h) {
    for (const auto& s : entries)
        if (s->w == w && s->h == h) return s.get();
    if (entries.size() >= 4) entries.erase(entries.begin());
    entries.push_back(std::make_unique<T>());
    entries.back()->w = w, entries.back()->h = h;
    return entries.back().get();
}

} // namespace

struct THexGrid::GlyphCache {
    bool ready = false;
    QFont font;
    QRawFont raw;
    quint32 glyph[256] = {};
    qreal advance[256] = {};
    int width[256] = {}; // whole-pixel advances for the atlas path
    qreal ascent = 0;
    int height = 0, slot = 0;
    QGlyphRun run;
    quint32 idx[24] = {};
    QPointF pos[24];
    // Checked once per paint: the blits need whole device pixels.
    const QPaintDevice* device = nullptr;
    bool deviceBlits = false;
    // Selected cells, the current one too: the palette's highlight, set per paint.
    QBrush selectedBrush;
    QPen selectedPen;
    // Every character pre-drawn on an opaque background, one strip per pair
    // of text and background colour: a cell's text is then a few blits.
    struct Atlas {
        QRgb fg, bg;
        QImage image;
    };
    std::vector<Atlas> atlases;
    // The whole texts of the 256 byte values of one notation, each laid out
    // from the atlas exactly as its glyphs would be blitted one by one, so a
    // byte cell is one blit.
    struct TextStrip {
        TViewMode mode;
        QRgb fg, bg;
        QImage image;
        int x[256], w[256];
        int widest = 0;
        // Each text cut to one cell size, made on first use: blitting a whole
        // image costs about half of blitting part of one.
        struct Cut {
            int w, h; // w: the width available for the text
            QImage text[256];
        };
        std::vector<std::unique_ptr<Cut>> cuts;

        const QImage& CutText(uint8_t v, int avail, int h) {
            avail = std::min(avail, widest);
            Cut* cut = SizedSlot(cuts, avail, h);
            QImage& t = cut->text[v];
            if (t.isNull() && w[v] > 0) t = image.copy(x[v], 0, std::min(w[v], avail), h);
            return t;
        }

        // The whole cell: its background with the text at (2, 2), for cells
        // of one size; a composed row then takes one copy per cell.
        struct Cells {
            int w, h;
            QImage cell[256];
        };
        std::vector<std::unique_ptr<Cells>> cells;

        const QImage& CellImage(uint8_t v, int cw, int ch, int textH) {
            QImage& img = SizedSlot(cells, cw, ch)->cell[v];
            if (img.isNull()) {
                img = QImage(cw, ch, QImage::Format_RGB32);
                img.fill(QColor::fromRgba(bg));
                const QImage& t = CutText(v, cw - 2, textH);
                for (int r = 0; r < t.height(); ++r)
                    std::memcpy(reinterpret_cast<QRgb*>(img.scanLine(r + 2)) + 2,
                                t.constScanLine(r), size_t(t.width()) * sizeof(QRgb));
            }
            return img;
        }
    };
    std::vector<std::unique_ptr<TextStrip>> strips;
    QImage scratch; // one header or word text, laid out the same way and cut to its cell

    // The data cells of one row, composed in memory and blitted once: a blit
    // costs far more than the copy of a cell's pixels.
    struct RowImage {
        QImage image;
        int row = -1, top = 0, height = 0, x0 = 0, x1 = 0;
        uchar* bits = nullptr; // fetched once: scanLine() checks for sharing every call
        qsizetype bpl = 0;
        QRgb* Line(int y) const { return reinterpret_cast<QRgb*>(bits + y * bpl); }
        bool Pending() const { return row >= 0; }
    } pending;
    QRgb gapColor = 0;

    void Flush(QPainter& p) {
        if (pending.Pending() && pending.x1 > pending.x0)
            p.drawImage(QPoint(pending.x0, pending.top), pending.image,
                        QRect(0, 0, pending.x1 - pending.x0, pending.height));
        pending.row = -1;
    }

    // Fills columns [from, to) of the pending row with one colour.
    void FillRow(int from, int to, QRgb c) {
        const QRgb v = c | 0xFF000000u;
        for (int y = 0; y < pending.height; ++y) {
            QRgb* line = pending.Line(y);
            std::fill(line + from, line + to, v);
        }
    }

    // Starts or extends the pending row with the cell rect; false when it
    // cannot take it (then the pending row has been flushed).
    bool Take(QPainter& p, int row, const QRect& rect, int viewportWidth) {
        if (pending.Pending() && (pending.row != row || pending.top != rect.top() ||
                                  pending.height != rect.height() || rect.left() < pending.x1))
            Flush(p);
        // room for cells that run past the viewport's right edge
        const int needW = std::max(viewportWidth + 512, rect.right() + 1);
        if (!pending.Pending()) {
            if (pending.image.width() < needW || pending.image.height() < rect.height())
                pending.image =
                    QImage(std::max(needW, pending.image.width()),
                           std::max(rect.height(), pending.image.height()), QImage::Format_RGB32);
            pending.bits = pending.image.bits();
            pending.bpl = pending.image.bytesPerLine();
            pending.row = row, pending.top = rect.top(), pending.height = rect.height();
            pending.x0 = pending.x1 = rect.left();
        }
        if (rect.right() + 1 - pending.x0 > pending.image.width()) {
            Flush(p);
            return false;
        }
        // pixels between cells are grid lines, painted over afterwards
        if (rect.left() > pending.x1)
            FillRow(pending.x1 - pending.x0, rect.left() - pending.x0, gapColor);
        pending.x1 = rect.right() + 1;
        return true;
    }

    // Copies a whole text image into the pending row at viewport x, y.
    void Put(const QImage& text, int x, int y) {
        const int dx = x - pending.x0, dy = y - pending.top;
        const int w = std::min(text.width(), pending.image.width() - dx);
        const int h = std::min(text.height(), pending.height - dy);
        const uchar* src = text.constBits();
        const qsizetype sbpl = text.bytesPerLine();
        for (int r = 0; r < h; ++r)
            std::memcpy(pending.Line(dy + r) + dx, src + r * sbpl,
                        size_t(std::max(w, 0)) * sizeof(QRgb));
    }

    const QImage& AtlasFor(QRgb fg, QRgb bg) {
        for (const Atlas& a : atlases)
            if (a.fg == fg && a.bg == bg) return a.image;
        if (atlases.size() >= 8) atlases.erase(atlases.begin());
        QImage img(256 * slot, height, QImage::Format_RGB32);
        img.fill(QColor::fromRgba(bg));
        QPainter ap(&img);
        ap.setFont(font);
        ap.setPen(QColor::fromRgba(fg));
        for (int c = 0; c < 256; ++c) {
            ap.setClipRect(c * slot, 0, slot, height);
            ap.drawText(QPointF(c * slot, ascent), QString(QChar(c)));
        }
        ap.end();
        atlases.push_back({fg, bg, std::move(img)});
        return atlases.back().image;
    }

    // The width that blitting the glyphs of text one by one covers: cut at
    // avail pixels, and ending at the first glyph without width.
    int TextWidth(const QChar* text, int n, int avail) const {
        int x = 0;
        for (int i = 0; i < n; ++i) {
            const int w = std::min(width[text[i].unicode() & 0xFF], avail - x);
            if (w <= 0) break;
            x += w;
        }
        return x;
    }

    // Copies those glyphs side by side into the top rows of dst from column
    // x0 on, the very pixels the one-by-one blits would draw.
    void LayOut(const QImage& atlas, const QChar* text, int n, int avail, int rows, QImage& dst,
                int x0, int y0 = 0) const {
        uchar* const bits = dst.bits();
        const qsizetype bpl = dst.bytesPerLine();
        int x = 0;
        for (int i = 0; i < n; ++i) {
            const ushort code = text[i].unicode() & 0xFF; // every cell text is Latin-1
            const int w = std::min(width[code], avail - x);
            if (w <= 0) break;
            for (int y = 0; y < rows; ++y)
                std::memcpy(reinterpret_cast<QRgb*>(bits + (y0 + y) * bpl) + x0 + x,
                            reinterpret_cast<const QRgb*>(atlas.constScanLine(y)) + code * slot,
                            size_t(w) * sizeof(QRgb));
            x += w;
        }
    }

    template <typename TextOf>
    TextStrip& StripFor(TViewMode mode, QRgb fg, QRgb bg, TextOf textOf) {
        for (const auto& s : strips)
            if (s->mode == mode && s->fg == fg && s->bg == bg) return *s;
        if (strips.size() >= 8) strips.erase(strips.begin());
        const QImage& atlas = AtlasFor(fg, bg);
        auto s = std::make_unique<TextStrip>();
        s->mode = mode, s->fg = fg, s->bg = bg;
        QChar buf[8];
        int total = 0;
        for (int v = 0; v < 256; ++v) {
            int w = 0;
            const int n = textOf(uint8_t(v), buf);
            for (int i = 0; i < n && width[buf[i].unicode() & 0xFF] > 0; ++i)
                w += width[buf[i].unicode() & 0xFF];
            s->x[v] = total, s->w[v] = w;
            s->widest = std::max(s->widest, w);
            total += w;
        }
        s->image = QImage(std::max(total, 1), height, QImage::Format_RGB32);
        s->image.fill(QColor::fromRgba(bg));
        for (int v = 0; v < 256; ++v) {
            const int n = textOf(uint8_t(v), buf);
            LayOut(atlas, buf, n, s->w[v], height, s->image, s->x[v]);
        }
        strips.push_back(std::move(s));
        return *strips.back();
    }
};

void THexGrid::BeginPaint(QPainter& p) {
    if (!glyphs_) glyphs_ = std::make_unique<GlyphCache>();
    GlyphCache& g = *glyphs_;
    g.device = p.device();
    g.deviceBlits = g.device->devicePixelRatio() == 1;
    g.pending.row = -1;
    g.gapColor = Color().rgba();
    if (g.selectedBrush.color() != palette().color(QPalette::Highlight))
        g.selectedBrush = QBrush(palette().color(QPalette::Highlight));
    if (g.selectedPen.color() != palette().color(QPalette::HighlightedText))
        g.selectedPen = QPen(palette().color(QPalette::HighlightedText));
    if (g.ready && g.font == p.font() && g.font.resolveMask() == p.font().resolveMask()) return;
    g.ready = true;
    g.font = p.font();
    g.atlases.clear();
    g.strips.clear();
    g.raw = QRawFont::fromFont(g.font);
    const QFontMetricsF fm(g.font);
    g.ascent = fm.ascent();
    g.height = qCeil(fm.height());
    g.slot = 1;
    for (int c = 0; c < 256; ++c) {
        const QChar ch(c);
        int n = 1;
        quint32 glyph = 0;
        if (!g.raw.glyphIndexesForChars(&ch, 1, &glyph, &n) || n != 1) glyph = 0;
        g.glyph[c] = glyph;
        QPointF adv;
        g.advance[c] =
            g.raw.advancesForGlyphIndexes(&glyph, &adv, 1) ? adv.x() : fm.horizontalAdvance(ch);
        g.width[c] = std::max(qRound(g.advance[c]), 0);
        g.slot = std::max(g.slot, g.width[c]);
    }
    g.run.setRawFont(g.raw);
}

void THexGrid::DrawCell(QPainter& p, int col, int row, const QRect& rect, TGridDrawState state) {
    if (!glyphs_) BeginPaint(p);
    GlyphCache& g = *glyphs_;
    QChar buf[24];
    int n = 0;
    uint16_t value = 0;
    const bool fixed = state & gdFixed;
    if (fixed) {
        g.Flush(p);
        n = HeaderChars(col, row, buf);
    } else {
        value = CellValue(col, row);
        const bool blitsHere =
            (p.device() == g.device ? g.deviceBlits : p.device()->devicePixelRatio() == 1) &&
            p.transform().isIdentity();
        if (blitsHere && !OnDrawCell && !rect.isEmpty() &&
            g.Take(p, row, rect, viewport()->width())) {
            ComposeCell(p, rect, value, state);
            return;
        }
        g.Flush(p);
        if (CellsPaintOwnBackground() && !(state & gdSelected)) p.fillRect(rect, p.brush());
        if (state & gdSelected) {
            // opaque text over the highlight, whatever the base filled in
            p.setBrush(g.selectedBrush);
            p.setPen(g.selectedPen);
            p.fillRect(rect, g.selectedBrush.color());
        }
    }

    const int left = rect.left() + 2, top = rect.top() + 2;
    const int avail = rect.right() + 1 - left, h = std::min(g.height, rect.bottom() + 1 - top);
    const bool blits =
        (p.device() == g.device ? g.deviceBlits : p.device()->devicePixelRatio() == 1) &&
        p.transform().isIdentity();
    const bool byteCell = !fixed && DataSize() == dsByte;
    if (!fixed && !(blits && byteCell)) n = CellChars(value, buf);
    if (rect.isEmpty()) {
        // nothing to draw into
    } else if (blits) {
        if (avail > 0 && h > 0) {
            const QRgb fg = p.pen().color().rgba(), bg = p.brush().color().rgba();
            if (byteCell) {
                GlyphCache::TextStrip& s = g.StripFor(
                    viewMode_, fg, bg, [this](uint8_t v, QChar* out) { return CellChars(v, out); });
                const QImage& text = s.CutText(uint8_t(value), avail, h);
                if (!text.isNull()) p.drawImage(QPoint(left, top), text);
            } else if (const int w = g.TextWidth(buf, n, avail); w > 0) {
                if (g.scratch.width() != w || g.scratch.height() != h)
                    g.scratch = QImage(w, h, QImage::Format_RGB32);
                g.LayOut(g.AtlasFor(fg, bg), buf, n, avail, h, g.scratch, 0);
                p.drawImage(QPoint(left, top), g.scratch);
            }
        }
    } else if (n > 0) {
        qreal x = left;
        const qreal y = top + g.ascent;
        for (int i = 0; i < n; ++i) {
            const ushort code = buf[i].unicode() & 0xFF;
            g.idx[i] = g.glyph[code];
            g.pos[i] = QPointF(x, y);
            x += g.advance[code];
        }
        g.run.setRawData(g.idx, g.pos, n);
        p.save();
        p.setClipRect(rect, Qt::IntersectClip);
        p.drawGlyphRun(QPointF(0, 0), g.run);
        p.restore();
    }
    if (OnDrawCell) OnDrawCell(this, col, row, rect, state);
}

// A data cell into the pending row: what the blits below would draw.
void THexGrid::ComposeCell(QPainter& p, const QRect& rect, uint16_t value, TGridDrawState state) {
    GlyphCache& g = *glyphs_;
    const bool selected = state & gdSelected;
    const QRgb fg = (selected ? g.selectedPen : p.pen()).color().rgba();
    const QRgb bg = (selected ? g.selectedBrush : p.brush()).color().rgba();
    const int left = rect.left() + 2, top = rect.top() + 2;
    const int avail = rect.right() + 1 - left, h = std::min(g.height, rect.bottom() + 1 - top);
    if (avail <= 0 || h <= 0) {
        g.FillRow(rect.left() - g.pending.x0, rect.right() + 1 - g.pending.x0, bg);
        return;
    }
    if (DataSize() == dsByte) {
        GlyphCache::TextStrip& s = g.StripFor(
            viewMode_, fg, bg, [this](uint8_t v, QChar* out) { return CellChars(v, out); });
        g.Put(s.CellImage(uint8_t(value), rect.width(), rect.height(), h), rect.left(), rect.top());
    } else {
        g.FillRow(rect.left() - g.pending.x0, rect.right() + 1 - g.pending.x0, bg);
        QChar buf[24];
        const int n = CellChars(value, buf);
        g.LayOut(g.AtlasFor(fg, bg), buf, n, avail, h, g.pending.image, left - g.pending.x0,
                 top - g.pending.top);
    }
}

bool THexGrid::CellsPaintOwnBackground() const {
    // the composed rows fill every cell; a cell that falls back to the
    // direct path fills itself too (see DrawCell)
    return glyphs_ && glyphs_->deviceBlits && !OnDrawCell;
}

void THexGrid::EndCells(QPainter& p) {
    if (glyphs_) glyphs_->Flush(p);
}

THexGrid::~THexGrid() = default;

// ---- editing --------------------------------------------------------------

bool THexGrid::SelectCell(int col, int row) {
    bool can = true;
    if (OnSelectCell) OnSelectCell(this, col, row, can);
    if (can) doc_->BreakMerge(); // typing into another cell is another step
    return can;
}

QString THexGrid::GetEditMask(int col, int row) {
    QString v;
    if (OnGetEditMask) OnGetEditMask(this, col, row, v);
    return v;
}

QString THexGrid::GetEditText(int col, int row) {
    QString v = CellText(CellValue(col, row));
    if (OnGetEditText) OnGetEditText(this, col, row, v);
    return v;
}

void THexGrid::SetEditText(int col, int row, const QString& value) {
    if (OnBeforeEdit) {
        try {
            OnBeforeEdit(this);
        } catch (...) {
            ReloadEditor();
            throw;
        }
    }
    StoreEditText(col, row, value);
}

void THexGrid::Store(int pos, const uint8_t* bytes, int n) {
    if (pos < 0) throw ERangeError();
    storing_ = true;
    try {
        doc_->WriteBytes(pos, bytes, n, true); // one step for the keys typed into one cell
    } catch (...) {
        storing_ = false;
        throw;
    }
    storing_ = false;
}

void THexGrid::StoreEditText(int col, int row, const QString& value) {
    if (value.isEmpty()) return;
    const int pos = CellIndex(col, row);

    auto binary = [&](int mask) {
        int n = 0;
        for (QChar ch : value) {
            if (ch == QLatin1Char('0'))
                n = n * 2;
            else if (ch == QLatin1Char('1'))
                n = n * 2 + 1;
            else
                continue;
            // byte mode: once above 255 it stays refused; word mode keeps 16 bits
            n = mask ? (n & mask) : std::min(n, 256);
        }
        return n;
    };
    auto charCode = [](QChar ch) {
        if (ch.unicode() > 255) throw ERangeError(); // not one byte
        return uint8_t(ch.unicode());
    };

    // the number typed in a numeric notation; binaryMask as for binary()
    auto number = [&](int binaryMask) {
        switch (viewMode_) {
        case vmHEX:
            return StrToInt(QLatin1Char('$') + value);
        case vmBIN:
            return binary(binaryMask);
        case vmDEC:
            return StrToInt(value);
        case vmASCII:
            break;
        }
        return 0;
    };

    if (DataSize() == dsByte) {
        const int n = viewMode_ == vmASCII ? int(charCode(value.at(0))) : number(0);
        if (n < 0 || n > 255) throw ERangeError();
        const auto b = uint8_t(n);
        Store(pos, &b, 1);
    } else {
        uint8_t hi = 0, lo = 0;
        if (viewMode_ == vmASCII) {
            hi = charCode(value.at(0));
            lo = value.size() > 1 ? charCode(value.at(1)) : uint8_t(' ');
        } else {
            const int n = number(0xFFFF);
            // quotient and remainder truncate toward zero, as the word split wants
            hi = uint8_t(n / 256);
            lo = uint8_t(n % 256);
        }
        const uint8_t b[2] = {hi, lo};
        Store(pos, b, 2);
    }
    if (OnSetEditText) OnSetEditText(this, col, row, value);
}

void THexGrid::TopLeftChanged() {
    TCustomGrid::TopLeftChanged();
    if (OnTopLeftChanged) OnTopLeftChanged(this);
}
