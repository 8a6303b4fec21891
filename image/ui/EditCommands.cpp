/*
 * Runs the editing commands on whichever hex grid the window shows, looked up again on each call,
 * so no state is kept between commands. Copy puts the selected bytes on the clipboard twice, as
 * text and raw; paste reads them back through PastedBytes and writes them into the grid's
 * document. Paste, undo and redo call CheckImageFree before they touch the image.
 */
#include "image/ui/EditCommands.h"

#include "common/ui/Dialogs.h"
#include "image/HexText.h"
#include "image/ui/GridSettings.h"
#include "image/ui/HexGrid.h"
#include "image/ui/ImageWindow.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <algorithm>
#include <memory>

namespace {

// The raw bytes beside the text, so a paste gets back exactly what was copied.
const QString RawBytesType = QStringLiteral("application/octet-stream");

// The bytes a paste writes: raw bytes, hex text, or other text as its codes.
QByteArray PastedBytes(const QMimeData* m) {
    if (!m) return {};
    if (m->hasFormat(RawBytesType)) return m->data(RawBytesType);
    if (!m->hasText()) return {};
    const QString text = m->text();
    // Hex is tried before plain text, so text that reads as hex is pasted as the bytes it spells,
    // not as its characters.
    if (const auto hex = HexTextToBytes(text)) return *hex;
    // the grid shows each byte as the character of that code
    const bool latin1 =
        std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 256; });
    // One character above 255 switches the whole text to UTF-8: "é" alone gives the byte E9, but
    // beside a "€" it gives C3 A9.
    return latin1 ? text.toLatin1() : text.toUtf8();
}

} // namespace

void TEditCommands::SelectAllExecute() {
    THexGrid* g = w_.ShownGrid();
    g->SetSelection({g->FixedCols(), g->FixedRows(), g->ColCount() - 1, g->RowCount() - 1});
}

void TEditCommands::CopyExecute() {
    THexGrid* g = w_.ShownGrid();
    if (g->RowCount() <= g->FixedRows() || !g->Data()) return;
    const TGridRect s = g->Selection();
    const int count = g->DataCount();
    const int elem = g->DataSize() == dsWord ? 2 : 1;
    QString text;
    QByteArray raw;
    // One line per row of the selection; cells past the data hold no bytes.
    for (int r = s.Top; r <= s.Bottom; ++r) {
        const int from = g->CellIndex(s.Left, r);
        // Indexes grow with the row, so the rows after this one hold no bytes either.
        if (from >= count) break;
        // With 250 bytes in 16 byte columns, the last row starts at 240 and its full selection
        // ends at min(255 + 1, 250) = 250.
        const int to = std::min(g->CellIndex(s.Right, r) + elem, count);
        if (!text.isEmpty()) text += QLatin1Char('\n');
        text += BytesToHexText(g->Data() + from, to - from, elem);
        raw.append(reinterpret_cast<const char*>(g->Data() + from), to - from);
    }
    if (raw.isEmpty()) return;
    auto* m = new QMimeData;
    m->setText(text);
    m->setData(RawBytesType, raw);
    // The clipboard takes ownership of m.
    QGuiApplication::clipboard()->setMimeData(m);
}

void TEditCommands::PasteExecute() {
    THexGrid* g = w_.ShownGrid();
    if (g->RowCount() <= g->FixedRows()) return;
    const QByteArray bytes = PastedBytes(QGuiApplication::clipboard()->mimeData());
    if (bytes.isEmpty()) return;
    w_.CheckImageFree(g);
    const TGridRect s = g->Selection();
    // The selection's size does not limit the paste; its top left cell is the start.
    const int at = g->CellIndex(s.Left, s.Top);
    const int count = g->DataCount();
    if (at >= count) return;
    // For 10 bytes pasted at 250 of 256, n is 6 and the other 4 are dropped and reported below.
    const int n = int(std::min<qsizetype>(bytes.size(), count - at));
    g->Document().WriteBytes(at, reinterpret_cast<const uint8_t*>(bytes.constData()), n);
    if (n < bytes.size())
        MessageDlg(
            QStringLiteral("The image ends before the pasted data: %1 of %2 bytes were pasted.")
                .arg(n)
                .arg(bytes.size()),
            mtWarning, mbOK);
}

void TEditCommands::UndoExecute() {
    THexGrid* g = w_.ShownGrid();
    TImageDocument& d = g->Document();
    if (!d.CanUndo()) return;
    w_.CheckImageFree(g);
    // Taken before Undo because d is the live document and shows the restored values afterwards. A
    // plain byte edit changes none of the three, so the range fields are then left alone.
    const int count = d.Count();
    const uint32_t beg = d.BegAddr();
    const TDataSize size = d.DataSize();
    d.Undo();
    w_.UpdateStatusLine();
    if (d.DataSize() != size) w_.UpdateToolBarExecute();
    if (d.Count() != count || d.BegAddr() != beg || d.DataSize() != size) w_.ResetRangeFields();
}

void TEditCommands::RedoExecute() {
    THexGrid* g = w_.ShownGrid();
    TImageDocument& d = g->Document();
    if (!d.CanRedo()) return;
    w_.CheckImageFree(g);
    // The same snapshot as in UndoExecute, needed before Redo changes the document.
    const int count = d.Count();
    const uint32_t beg = d.BegAddr();
    const TDataSize size = d.DataSize();
    d.Redo();
    w_.UpdateStatusLine();
    if (d.DataSize() != size) w_.UpdateToolBarExecute();
    if (d.Count() != count || d.BegAddr() != beg || d.DataSize() != size) w_.ResetRangeFields();
}

void TEditCommands::GridSettingsExecute() {
    // made for one use and released when it closes
    auto dlg = std::make_unique<TfrmGridSettings>(w_.WindowWidget());
    dlg->LoadFromGrid(w_.ShownGrid());
    dlg->ShowModal();
}
