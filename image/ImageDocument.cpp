/*
 * Keeps an image as one heap block, a four-byte count followed by the bytes, together with the
 * history that undo and redo walk. A mutator saves what it is about to replace in a TChange and
 * passes it to Add, which puts it in the open group, records it as a step of its own, or drops it
 * while an external session runs. Undo and Redo both go through Exchange, which swaps saved and
 * present contents, so one change serves both directions. count_ repeats the block's header and
 * has to follow each replacement of block_. Record discards redo steps and trims the oldest steps
 * to the byte budget.
 */
#include "image/ImageDocument.h"

#include "common/Exceptions.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Low byte first whatever the machine's own order: 255 is stored as FF 00 00 00, and BlockCount
// reads it back the same way.
void StoreCount(uint8_t* block, int32_t count) {
    const auto u = uint32_t(count);
    block[0] = uint8_t(u);
    block[1] = uint8_t(u >> 8);
    block[2] = uint8_t(u >> 16);
    block[3] = uint8_t(u >> 24);
}

// Fills bytes [from, to) with the big-endian repeat of fill, by absolute parity.
void FillPattern(uint8_t* data, int from, int to, uint16_t fill) {
    const auto hi = uint8_t(fill >> 8), lo = uint8_t(fill);
    if (from >= to) return;
    if (hi == lo) {
        std::memset(data + from, hi, size_t(to - from));
        return;
    }
    int i = from;
    // High bytes belong at even offsets, so an odd start takes the low byte first. Filling 3 to 6
    // with 1234 gives 34 at 3, 12 at 4 and 34 at 5.
    if (i & 1) data[i++] = lo;
    for (; i + 1 < to; i += 2)
        data[i] = hi, data[i + 1] = lo;
    if (i < to) data[i] = hi;
}

// The general resize step: Amount bytes at Start (only appending is used).
void ChangeBlock(TImageBlock& block, int start, int amount, uint16_t fill) {
    const int oldCount = block ? BlockCount(block) : 0;
    if (start < 0 || start > oldCount)
        throw EInvalidGridOperation(QStringLiteral("Index Out Of Range"));
    int newCount = 0;
    if (__builtin_add_overflow(oldCount, amount, &newCount) || newCount < 0)
        throw EInvalidGridOperation(QStringLiteral("Too Many Deleted"));
    // All limits are checked before realloc, so a refused size leaves the caller's block
    // untouched.
    if (newCount > MaxImageCount) throw EInvalidGridOperation(QStringLiteral("Grid Too Large"));
    // An empty image is a null pointer, not a header with count 0; code that reads the data has to
    // allow for that.
    if (newCount == 0) {
        std::free(block);
        block = nullptr;
        return;
    }
    auto* p = static_cast<uint8_t*>(std::realloc(block, 4 + size_t(newCount)));
    if (!p) throw std::bad_alloc(); // realloc left the old block as it was
    block = p;
    // When shrinking, start is the old count and lies beyond newCount, so FillPattern returns at
    // once and just the header changes.
    FillPattern(p + 4, start, newCount, fill);
    StoreCount(p, newCount);
}

// Allocates at least one byte, so the result is not null even for n = 0; p may be null then
// because it is not read.
std::unique_ptr<uint8_t[]> CopyOf(const uint8_t* p, int32_t n) {
    std::unique_ptr<uint8_t[]> b(new uint8_t[size_t(std::max(n, 1))]);
    if (n > 0) std::memcpy(b.get(), p, size_t(n));
    return b;
}

// A change this large keeps the old block instead of a copy of its bytes.
constexpr int32_t WholeBlockMin = 1 << 20;
// A spare block is kept only when taking it saves real work.
constexpr int32_t SpareMin = 1 << 20;

} // namespace

int32_t BlockCount(const uint8_t* block) {
    if (!block) return 0;
    return int32_t(uint32_t(block[0]) | uint32_t(block[1]) << 8 | uint32_t(block[2]) << 16 |
                   uint32_t(block[3]) << 24);
}

// The data bytes are left uninitialised for the caller to fill. A negative count gets room for the
// header alone and is stored as given; AssignData refuses such a block.
TImageBlock NewBlock(int32_t count) {
    auto* p = static_cast<uint8_t*>(std::malloc(4 + size_t(std::max(count, 0))));
    if (!p) throw std::bad_alloc();
    StoreCount(p, count);
    return p;
}

// Blocks come from malloc and realloc, so they must go back through free, not delete. Null is
// accepted.
void FreeBlock(TImageBlock block) {
    std::free(block);
}

void ResizeData(TImageBlock& block, int newCount, uint16_t fill) {
    const int oldCount = block ? BlockCount(block) : 0;
    int amount = 0;
    if (__builtin_sub_overflow(newCount, oldCount, &amount))
        throw EInvalidGridOperation(QStringLiteral("Too Many Deleted"));
    if (amount == 0) return;
    if (newCount < 0) throw EInvalidGridOperation(QStringLiteral("Too Many Deleted"));
    ChangeBlock(block, oldCount, amount, fill);
}

// ---- changes and steps ----------------------------------------------------

TImageDocument::TChange::TChange(TChange&& o) noexcept
    : kind(o.kind), off(o.off), buf(std::move(o.buf)), len(o.len), cap(o.cap), block(o.block),
      beg(o.beg) {
    // The block is a raw pointer: unless the source forgets it, both destructors would free it.
    o.block = nullptr;
    o.len = o.cap = 0;
}

TImageDocument::TChange& TImageDocument::TChange::operator=(TChange&& o) noexcept {
    if (this != &o) {
        // The block held so far is released before the new one is taken; the self-assignment test
        // keeps this from freeing the block about to be copied.
        FreeBlock(block);
        kind = o.kind, off = o.off, buf = std::move(o.buf), len = o.len, cap = o.cap;
        block = o.block, beg = o.beg;
        o.block = nullptr;
        o.len = o.cap = 0;
    }
    return *this;
}

TImageDocument::TChange::~TChange() {
    FreeBlock(block);
}

size_t TImageDocument::TChange::Bytes() const {
    // cap exceeds len when BeginWrite has grown a run ahead of need, and is not set by changes
    // that are copied once; the larger of the two covers both cases.
    return sizeof(TChange) + size_t(std::max(len, cap)) + (block ? size_t(BlockCount(block)) + 4 : 0);
}

size_t TImageDocument::TStep::Bytes() const {
    size_t n = sizeof(TStep);
    for (const TChange& c : changes)
        n += c.Bytes();
    return n;
}

// ---- the document -----------------------------------------------------------

TImageDocument::TImageDocument(QObject* parent) : QObject(parent) {
    // The first 255 FF bytes are made without Add, so a new document has no step to undo.
    ResizeData(block_, 255, 0xFFFF);
    count_ = 255;
}

TImageDocument::~TImageDocument() {
    steps_.clear();
    group_.changes.clear();
    FreeBlock(block_);
    FreeBlock(spare_);
}

void TImageDocument::SetDataSize(TDataSize v) {
    // A view of the bytes, no step of its own; within a step (a chip panel
    // that also moves the base to keep the bytes' addresses) undo takes it
    // back with the rest.
    if (v != dataSize_ && groupDepth_ > 0 && !external_) {
        TChange c;
        c.kind = TChange::ckWidth;
        // The old width travels in beg, the field that otherwise holds a base address; Exchange
        // casts it back.
        c.beg = uint32_t(dataSize_);
        dataSize_ = v;
        Add(std::move(c));
    } else {
        dataSize_ = v;
    }
    emit Changed();
}

void TImageDocument::SetDefaultData(uint16_t v) {
    defaultData_ = v;
    emit Changed();
}

void TImageDocument::SetOrigin(TImageOrigin origin, const QString& fileName) {
    origin_ = origin;
    if (origin == ioFile) fileName_ = fileName;
    EmitState();
}

bool TImageDocument::Blank() const {
    if (origin_ != ioNew || !fileName_.isEmpty()) return false;
    const uint8_t* d = Data();
    // every byte equals the next one, and the first is FF
    return count_ == 0 ||
           (d[0] == UndefinedByte && std::memcmp(d, d + 1, size_t(count_ - 1)) == 0);
}

void TImageDocument::Resize(int32_t count) {
    // Undefined bytes are FF whatever DefaultData says: that is only the
    // value read past the data.
    ResizeData(block_, count, 0xFFFF);
    // Set after ResizeData, which may throw, so count_ still matches the block on failure.
    count_ = count;
}

void TImageDocument::SetCount(int v) {
    if (v == count_) return;
    // a single FF byte already is what a count of 0 or less leaves
    if (v <= 0 && count_ == 1 && block_[4] == UndefinedByte) return;
    int32_t off = 0;
    int32_t target = v;
    // off stays 0 here, so the whole content is saved. Otherwise the saved tail begins at the
    // smaller count: 100 to 60 keeps 40 bytes from offset 60, while 60 to 100 keeps none and
    // merely marks where to cut.
    if (v <= 0) target = 1; // the whole content goes; one byte remains
    else off = std::min(count_, v);
    if (target > MaxImageCount) throw EInvalidGridOperation(QStringLiteral("Grid Too Large"));
    TChange c;
    c.kind = TChange::ckTail;
    c.off = off;
    c.len = count_ - off;
    c.buf = CopyOf(Data() ? Data() + off : nullptr, c.len);
    // Going through 0 frees the block, so the one remaining byte is a fresh FF and not the old
    // first byte.
    if (v <= 0) Resize(0);
    Resize(target);
    Add(std::move(c));
    emit Changed();
}

void TImageDocument::SetBegAddr(uint32_t v) {
    if (v == begAddr_) return;
    TChange c;
    c.kind = TChange::ckBeg;
    c.beg = begAddr_;
    begAddr_ = v;
    Add(std::move(c));
    emit Changed();
}

void TImageDocument::WriteBytes(int index, const uint8_t* values, int n, bool merge) {
    if (index < 0) throw ERangeError();
    if (!block_ || index >= count_) return;
    n = std::min(n, count_ - index);
    uint8_t* d = Data() + index;
    // Writing the values already there makes no step and leaves the redo steps alone.
    if (n <= 0 || std::memcmp(d, values, size_t(n)) == 0) return;
    // Repeated typing at one place joins the last step. That step must be the newest one applied,
    // and must not end at the saved position: merging there would change the image while the
    // history still called it saved.
    if (merge && mergeOpen_ && !InStep() && pos_ == steps_.size() && pos_ > 0 &&
        saved_ != long(pos_)) {
        const TStep& last = steps_.back();
        if (last.mergeable && last.changes.size() == 1 &&
            last.changes[0].kind == TChange::ckBytes && last.changes[0].off == index &&
            last.changes[0].len == n) {
            std::memcpy(d, values, size_t(n)); // the step keeps the bytes from before the typing
            emit Changed();
            return;
        }
    }
    TChange c;
    c.kind = TChange::ckBytes;
    c.off = index;
    c.len = n;
    // The old bytes have to be copied before the next line overwrites them.
    c.buf = CopyOf(d, n);
    std::memcpy(d, values, size_t(n));
    Add(std::move(c), merge);
    mergeOpen_ = merge && groupDepth_ == 0 && !external_;
    emit Changed();
}

// Takes over the block without copying; the previous one moves into the change, so undoing a load
// is a pointer swap. A null block makes the image empty.
void TImageDocument::AssignData(TImageBlock block) {
    const int32_t count = BlockCount(block);
    if (count < 0) throw ERangeError(); // the caller still owns the block
    // Without this test the same block would be held by both the document and the change, and
    // freed twice.
    if (block == block_) return;
    TChange c;
    c.kind = TChange::ckBlock;
    c.block = block_;
    block_ = block;
    count_ = count;
    Add(std::move(c));
    mergeOpen_ = false;
    emit Changed();
}

// Saves the old bytes of the range, then returns a pointer through which the caller writes the new
// ones. With keep false the range may hold leftovers, so the caller must fill all of it.
uint8_t* TImageDocument::BeginWrite(int off, int len, bool keep) {
    // Written as a subtraction because off + len could overflow.
    if (off < 0 || len < 0 || off > count_ - len) throw ERangeError();
    mergeOpen_ = false;
    if (len == 0) return Data() ? Data() + off : nullptr;
    TChange c;
    // For 3 MiB of a 4 MiB image, the 1 MiB outside the range is copied to a new block, instead of
    // 3 MiB into the history. A session is excluded because Add would drop the change.
    if (len >= WholeBlockMin && len >= count_ / 2 && !external_) {
        // The old block becomes the step's; the image gets a new one.
        TImageBlock nb = TakeBlock(count_);
        const uint8_t* old = Data();
        std::memcpy(nb + 4, old, size_t(off));
        std::memcpy(nb + 4 + off + len, old + off + len, size_t(count_ - off - len));
        if (keep) std::memcpy(nb + 4 + off, old + off, size_t(len));
        c.kind = TChange::ckBlock;
        c.block = block_;
        block_ = nb;
    } else if (TChange* last = groupDepth_ > 0 && !external_ && !group_.changes.empty()
                                   ? &group_.changes.back()
                                   : nullptr;
               last && last->kind == TChange::ckBytes && last->off + last->len == off) {
        // The next row of a selection: one run, not a change per row.
        if (last->len + len > last->cap) {
            // Doubling keeps the copying down over many rows: with rows of 16 the room goes 16,
            // 32, 64, and the fourth row fits without a new buffer.
            const int32_t cap = std::max(last->len + len, 2 * last->cap);
            std::unique_ptr<uint8_t[]> b(new uint8_t[size_t(cap)]);
            std::memcpy(b.get(), last->buf.get(), size_t(last->len));
            last->buf = std::move(b);
            last->cap = cap;
        }
        std::memcpy(last->buf.get() + last->len, Data() + off, size_t(len));
        last->len += len;
        emit Changed();
        return Data() + off;
    } else {
        c.kind = TChange::ckBytes;
        c.off = off;
        c.len = c.cap = len;
        c.buf = CopyOf(Data() + off, len);
    }
    Add(std::move(c));
    emit Changed();
    // Data() is read again because block_ may have been replaced above.
    return Data() + off;
}

void TImageDocument::BeginGroup() {
    // Just the outermost group starts a fresh step; nested ones add to it.
    if (groupDepth_++ == 0) group_ = TStep();
    mergeOpen_ = false;
}

void TImageDocument::EndGroup() {
    if (groupDepth_ <= 0) return;
    if (--groupDepth_ > 0) return;
    TStep s = std::move(group_);
    group_ = TStep();
    // A width alone is a view of the bytes: no step, and nothing to save.
    const bool viewOnly = std::all_of(s.changes.begin(), s.changes.end(),
                                      [](const TChange& c) { return c.kind == TChange::ckWidth; });
    // A group without changes passes the test as well, since all_of is true for an empty range,
    // and leaves no step.
    if (!viewOnly) Record(std::move(s));
}

void TImageDocument::BeginExternal(int off, int len, TImageOrigin origin) {
    if (external_) return;
    auto e = std::make_unique<TExternal>();
    e->count0 = count_;
    // Clamped to the image: with 100 bytes, off 90 and len 50 give a snapshot of 10 bytes. Changes
    // outside the snapshot are not noticed by the comparison in EndExternal.
    e->off = std::clamp(off, 0, count_);
    e->len = std::clamp(len, 0, count_ - e->off);
    e->snap = CopyOf(Data() ? Data() + e->off : nullptr, e->len);
    e->origin = origin;
    external_ = std::move(e);
    mergeOpen_ = false;
    EmitState();
}

void TImageDocument::EndExternal() {
    if (!external_) return;
    std::unique_ptr<TExternal> e = std::move(external_);
    TStep s;
    // Bytes can be compared only where they existed before, exist now and were in the snapshot.
    const int32_t common = std::min(e->count0, count_);
    const int32_t end = std::min(e->off + e->len, common);
    const uint8_t* now = Data();
    // Trims equal bytes from both ends. If 10 to 14 was covered and just 12 differs, first and
    // last both stop at 12 and one byte is stored; equal bytes between two differences are stored
    // too.
    int32_t first = e->off, last = end - 1;
    while (first < end && now[first] == e->snap[size_t(first - e->off)])
        ++first;
    while (last >= first && now[last] == e->snap[size_t(last - e->off)])
        --last;
    if (first <= last) {
        TChange c;
        c.kind = TChange::ckBytes;
        c.off = first;
        c.len = last - first + 1;
        c.buf = CopyOf(e->snap.get() + (first - e->off), c.len);
        s.changes.push_back(std::move(c));
    }
    // A tail of no bytes at the old count: undo cuts the image back there, and Exchange saves the
    // added bytes for redo.
    if (count_ > e->count0) {
        TChange c;
        c.kind = TChange::ckTail;
        c.off = e->count0;
        c.buf = CopyOf(nullptr, 0);
        s.changes.push_back(std::move(c));
    } else if (count_ < e->count0) {
        // The cut part must lie wholly inside the snapshot. Going from 100 to 80 bytes can be
        // undone if 0 to 99 was covered, but not if only 0 to 49 was.
        if (e->off > count_ || e->off + e->len < e->count0) {
            // The cut bytes were never kept: no step could bring them back.
            steps_.clear();
            pos_ = 0;
            saved_ = -1;
            historyBytes_ = 0;
            EmitState();
            emit Changed();
            return;
        }
        TChange c;
        c.kind = TChange::ckTail;
        c.off = count_;
        c.len = e->count0 - count_;
        c.buf = CopyOf(e->snap.get() + (count_ - e->off), c.len);
        s.changes.push_back(std::move(c));
    }
    if (!s.changes.empty()) {
        origin_ = e->origin;
        Record(std::move(s));
    } else {
        EmitState();
    }
    emit Changed();
}

// The change has already been applied to the image; c holds what was there before.
void TImageDocument::Add(TChange&& c, bool mergeable) {
    if (external_) return; // the session's own step covers it
    if (groupDepth_ > 0) {
        group_.changes.push_back(std::move(c));
        return;
    }
    TStep s;
    s.mergeable = mergeable;
    s.changes.push_back(std::move(c));
    Record(std::move(s));
}

void TImageDocument::Record(TStep&& s) {
    // Steps that were undone can no longer be redone once a new one is recorded.
    while (steps_.size() > pos_) {
        historyBytes_ -= steps_.back().Bytes();
        for (TChange& c : steps_.back().changes)
            Release(c);
        steps_.pop_back();
    }
    if (saved_ > long(pos_)) saved_ = -1; // that state went with the redo steps
    historyBytes_ += s.Bytes();
    steps_.push_back(std::move(s));
    ++pos_;
    // The newest step stays even if it alone exceeds the budget, so the last change can still be
    // undone.
    while (historyBytes_ > budget_ && steps_.size() > 1)
        DropOldest();
    EmitState();
}

void TImageDocument::DropOldest() {
    historyBytes_ -= steps_.front().Bytes();
    for (TChange& c : steps_.front().changes)
        Release(c);
    steps_.pop_front();
    if (pos_ > 0) --pos_;
    // Positions move down by one. Position 0 was the state before the dropped step, which can no
    // longer be reached.
    if (saved_ == 0) saved_ = -1;
    else if (saved_ > 0) --saved_;
}

// Frees the change's block or keeps it as the spare for TakeBlock, replacing a spare that is no
// larger. Clearing the pointer stops the change's destructor from freeing it again.
void TImageDocument::Release(TChange& c) {
    if (!c.block) return;
    const int32_t n = BlockCount(c.block);
    if (n >= SpareMin && n >= spareCount_) {
        FreeBlock(spare_);
        spare_ = c.block;
        spareCount_ = n;
    } else {
        FreeBlock(c.block);
    }
    c.block = nullptr;
}

TImageBlock TImageDocument::TakeBlock(int32_t count) {
    // The spare must be large enough but not far too large: 3 MiB serves a request for 2 MiB, not
    // one for 1 MiB. Its old contents remain, so the caller has to overwrite them.
    if (spare_ && spareCount_ >= count && spareCount_ / 2 <= count) {
        TImageBlock b = spare_;
        spare_ = nullptr;
        spareCount_ = 0;
        StoreCount(b, count);
        return b;
    }
    return NewBlock(count);
}

void TImageDocument::ClearHistory() {
    while (!steps_.empty()) {
        for (TChange& c : steps_.back().changes)
            Release(c);
        steps_.pop_back();
    }
    pos_ = 0;
    // Equal to pos_, so the present image counts as the saved state.
    saved_ = 0;
    historyBytes_ = 0;
    mergeOpen_ = false;
    EmitState();
}

void TImageDocument::SetUndoBudget(size_t bytes) {
    budget_ = bytes;
    // At position 0 the front step is the next one to redo; dropping it would apply the later
    // steps to a state they were not made from.
    while (historyBytes_ > budget_ && steps_.size() > 1 && pos_ > 0)
        DropOldest();
    EmitState();
}

// Swaps a change's contents with the image's, so applying it twice restores both.
void TImageDocument::Exchange(TChange& c) {
    switch (c.kind) {
    case TChange::ckBytes:
        std::swap_ranges(Data() + c.off, Data() + c.off + c.len, c.buf.get());
        break;
    case TChange::ckTail: {
        // The present tail is copied before Resize can cut it off. After a cut from 100 to 60,
        // undo saves no bytes, grows to 100 and puts the 40 back; the change then has len 0, which
        // makes redo cut at 60 again.
        std::unique_ptr<uint8_t[]> now = CopyOf(Data() ? Data() + c.off : nullptr, count_ - c.off);
        const int32_t nowLen = count_ - c.off;
        Resize(c.off + c.len);
        if (c.len > 0) std::memcpy(Data() + c.off, c.buf.get(), size_t(c.len));
        c.buf = std::move(now);
        c.len = c.cap = nowLen;
        break;
    }
    case TChange::ckBlock:
        std::swap(block_, c.block);
        count_ = BlockCount(block_);
        break;
    case TChange::ckBeg:
        std::swap(begAddr_, c.beg);
        break;
    case TChange::ckWidth: {
        const auto other = TDataSize(c.beg);
        c.beg = uint32_t(dataSize_);
        dataSize_ = other;
        break;
    }
    }
}

void TImageDocument::Undo() {
    if (!CanUndo() || external_) return;
    TStep& s = steps_[pos_ - 1];
    // Exchange can change a step's size, as when a tail is swapped for a longer one, so its bytes
    // are taken out before and counted anew afterwards.
    historyBytes_ -= s.Bytes();
    // Last change first: if a step grew the image and then wrote into the new bytes, the bytes
    // must be swapped back before the tail is cut away.
    for (auto it = s.changes.rbegin(); it != s.changes.rend(); ++it)
        Exchange(*it);
    historyBytes_ += s.Bytes();
    --pos_;
    mergeOpen_ = false;
    emit Changed();
    EmitState();
}

void TImageDocument::Redo() {
    if (!CanRedo() || external_) return;
    TStep& s = steps_[pos_];
    historyBytes_ -= s.Bytes();
    // Forward order, as the changes were first made, so each finds the size and block it was
    // recorded against.
    for (TChange& c : s.changes)
        Exchange(c);
    historyBytes_ += s.Bytes();
    ++pos_;
    mergeOpen_ = false;
    emit Changed();
    EmitState();
}
