// Go to and search on the shown image.
#include "tools/ui/SearchCommands.h"

#include "common/ui/Dialogs.h"
#include "common/Exceptions.h"
#include "image/ui/ComboDigEdit.h"
#include "image/ui/HexGrid.h"
#include "image/ui/ImageWindow.h"
#include "tools/ui/GoToForm.h"
#include "tools/ui/SearchForm.h"

#include <QAction>
#include <QPushButton>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// First index in [from, count) whose byte is v, or -1.
int FindByte(const uint8_t* data, int from, int count, uint8_t v) {
    const void* hit = std::memchr(data + from, v, size_t(count - from));
    return hit ? int(static_cast<const uint8_t*>(hit) - data) : -1;
}

// First element in [from, count) whose big-endian word (high byte at the even
// index) is v, or -1. Only whole elements: never a pair across two of them.
int FindWord(const uint8_t* data, int from, int count, uint16_t v) {
    const auto hi = uint8_t(v >> 8), lo = uint8_t(v);
    int e = from;
#if defined(__SSE2__)
    // eight elements per step: compare the pairs as they lie in memory
    const auto lanes = int16_t(uint16_t(hi | lo << 8)); // little-endian load of hi, lo
    const __m128i key = _mm_set1_epi16(lanes);
    for (; e + 8 <= count; e += 8) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 2 * size_t(e)));
        const int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(w, key));
        if (mask) return e + __builtin_ctz(unsigned(mask)) / 2;
    }
#endif
    for (; e < count; ++e)
        if (data[2 * size_t(e)] == hi && data[2 * size_t(e) + 1] == lo) return e;
    return -1;
}

// Data row r, column c: the current column first, then the current row; the
// grid collapses the selection there and scrolls it into view.
void SelectElement(THexGrid* g, int element) {
    const int cols = g->GridColCount();
    g->SetCol(element % cols + g->FixedCols());
    g->SetRow(element / cols + g->FixedRows());
}

// Shows a kept tool window, or brings it to the front when it is already shown.
void ShowToolWindow(QWidget* w) {
    if (w->isVisible()) w->raise();
    w->show();
    w->activateWindow();
}

// The element after the one whose byte index is `index`.
int64_t ElementAfter(const THexGrid& g, int index) {
    return (g.DataSize() == dsByte ? int64_t(index) : int64_t(index) / 2) + 1;
}

// Selects the first element from `first` on that holds the search window's
// value (low 8 or 16 bits); no wrap-around.
void SearchFrom(TfrmSearch* window, THexGrid* g, int64_t first) {
    if (!window) return;
    const int value = window->edValue->Value();
    const uint8_t* data = g->Data(); // present whenever DataCount > 0
    // a last, odd byte is no whole element
    const int count = g->DataSize() == dsByte ? g->DataCount() : g->DataCount() / 2;
    int found = -1;
    if (data && first >= 0 && first < count)
        found = g->DataSize() == dsByte ? FindByte(data, int(first), count, uint8_t(value))
                                        : FindWord(data, int(first), count, uint16_t(value));
    if (found < 0) {
        MessageDlg(QStringLiteral("Value not found!"), mtWarning, mbOK);
        return;
    }
    SelectElement(g, found);
}

} // namespace

TSearchCommands::TSearchCommands(TImageWindow& window, QAction* doGoToAddr, QAction* doSearch,
                                 QAction* doSearchNext)
    : window_(window), doGoToAddr_(doGoToAddr), doSearch_(doSearch), doSearchNext_(doSearchNext) {
    // The two windows are made on first use; their buttons are bound then.
}

void TSearchCommands::GotoAddrExecute() {
    if (!GoToWindow) {
        GoToWindow = new TfrmGoTo(window_.WindowWidget());
        connect(GoToWindow->bbGoto, &QPushButton::clicked, doGoToAddr_, &QAction::trigger);
    }
    ShowToolWindow(GoToWindow);
}

void TSearchCommands::DoGoToAddrExecute() {
    if (!GoToWindow) return;
    const int64_t v = GoToWindow->edGotoAddr->Value();
    THexGrid* g = window_.ShownGrid();
    const int64_t first = g->BegAddr();
    const int64_t last = first + int64_t(g->ElementCount()) - 1;
    if (v < first || v > last) {
        MessageDlg(QStringLiteral("Address out of range"), mtWarning, mbAbort);
        Abort();
    }
    SelectElement(g, int(v - first));
}

void TSearchCommands::SearchExecute() {
    if (!SearchWindow) {
        SearchWindow = new TfrmSearch(window_.WindowWidget());
        connect(SearchWindow->bbFind, &QPushButton::clicked, doSearch_, &QAction::trigger);
        connect(SearchWindow->bbFindNext, &QPushButton::clicked, doSearchNext_, &QAction::trigger);
    }
    ShowToolWindow(SearchWindow);
}

void TSearchCommands::DoSearchExecute() {
    Searching(0);
}

void TSearchCommands::DoSearchNextExecute() {
    // Searching(0) means "from the start", so with the cursor on the first cell
    // it would find that cell again and again: go past it explicitly.
    THexGrid* g = window_.ShownGrid();
    const int index = g->CellIndex(g->Col(), g->Row());
    SearchFrom(SearchWindow, g, ElementAfter(*g, index));
}

void TSearchCommands::Searching(int from) {
    THexGrid* g = window_.ShownGrid();
    SearchFrom(SearchWindow, g, from == 0 ? 0 : ElementAfter(*g, from));
}
