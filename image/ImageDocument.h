// One memory image as a document, without widgets: the bytes, the base
// address, the element width and the default value, where the image came
// from, and its undo history. Every change of bytes or size is a step, so
// undo, the modified state and the repaint have one source.
//
// A step keeps only the other version of what it changed and swaps it in
// on undo and redo: a cell edit keeps its old byte or two, a change over
// most of the image keeps the whole old block (no copy is made), growth
// keeps nothing until it is undone.
#pragma once

#include <QObject>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

// Image block: a signed 32-bit little-endian count, then the bytes. Built
// with std::malloc/std::realloc and released with std::free, by the document
// and by every part that builds one for AssignData.
using TImageBlock = uint8_t*;

constexpr int MaxImageCount = 134217725;
// The largest image a command makes: the largest that Open takes back.
constexpr int MaxImageBytes = 16777216;

// The value of bytes that nothing defined: what growth adds (an erased
// flash chip reads the same).
constexpr uint8_t UndefinedByte = 0xFF;

int32_t BlockCount(const uint8_t* block);
// Allocates a block of count bytes (content undefined); throws std::bad_alloc.
TImageBlock NewBlock(int32_t count);
void FreeBlock(TImageBlock block);

// Sizes and fills an image block (see the growth rule); Block may be null.
void ResizeData(TImageBlock& block, int newCount, uint16_t fill);

enum TDataSize { dsByte, dsWord };

enum TImageOrigin { ioNew, ioFile, ioChip };

class TImageDocument : public QObject {
    Q_OBJECT
public:
    // 255 bytes of FFh, as a fresh grid holds them; DefaultData FFFFh.
    explicit TImageDocument(QObject* parent = nullptr);
    ~TImageDocument() override;

    TImageBlock Block() const { return block_; }
    uint8_t* Data() const { return block_ ? block_ + 4 : nullptr; }
    int Count() const { return count_; }
    uint32_t BegAddr() const { return begAddr_; }
    TDataSize DataSize() const { return dataSize_; }
    uint16_t DefaultData() const { return defaultData_; }

    // Not steps: they never touch a byte.
    void SetDataSize(TDataSize v);
    void SetDefaultData(uint16_t v);

    TImageOrigin Origin() const { return origin_; }
    QString FileName() const { return fileName_; }
    // The name the questions and the caption use: the file, or the given
    // name of an image that has none.
    QString Name() const { return fileName_.isEmpty() ? unnamed_ : fileName_; }
    void SetUnnamedName(const QString& name) { unnamed_ = name; }
    void SetOrigin(TImageOrigin origin, const QString& fileName = QString());

    // Nothing here came from anywhere: a new image of undefined bytes only.
    bool Blank() const;

    // ---- changes; each is a step, or part of the open group ----

    // The count rule of the grid: equal is nothing; 0 or less leaves one
    // byte; growth adds UndefinedByte, shrinking cuts the tail.
    void SetCount(int v);
    void SetBegAddr(uint32_t v);
    // Index at or past the count is ignored; below 0 is a range error.
    // Writes at the same place one after the other (typing into one cell)
    // make one step.
    void SetByte(int index, uint8_t value) { WriteBytes(index, &value, 1); }
    // n bytes from index on, as SetByte does each (the part past the count
    // is ignored). merge: typing into one cell, one step for all its keys.
    void WriteBytes(int index, const uint8_t* values, int n, bool merge = false);
    // Takes over block (whole-image replacement: a load).
    void AssignData(TImageBlock block);
    // The bytes [off, off + len) for the caller to change in place at once
    // (off + len within the count). keep: the caller reads them first; when
    // false it overwrites all of them. The pointer is valid until the next
    // change of the document.
    uint8_t* BeginWrite(int off, int len, bool keep = true);
    // Ends the typing merge (the editor moved to another cell).
    void BreakMerge() { mergeOpen_ = false; }

    // Groups every change until the matching EndGroup into one step.
    void BeginGroup();
    void EndGroup();

    // Someone else (a chip operation's worker) writes the bytes
    // [off, off + len) through Data() until EndExternal. The document keeps
    // their old values; resizes meanwhile join the same step. EndExternal
    // records one step for what changed, if anything did.
    void BeginExternal(int off, int len, TImageOrigin origin);
    void EndExternal();
    bool ExternalOpen() const { return external_ != nullptr; }

    // ---- history ----
    bool CanUndo() const { return pos_ > 0 && groupDepth_ == 0; }
    bool CanRedo() const { return pos_ < steps_.size() && groupDepth_ == 0; }
    void Undo();
    void Redo();
    // "Modified" is the history away from the saved point.
    bool Modified() const { return saved_ != long(pos_); }
    // The current state is what the file holds now.
    void SetSaved() { saved_ = long(pos_), EmitState(); }
    // Forgets every step: the current state is where the image starts.
    void ClearHistory();
    // Bytes the steps keep; the oldest are dropped past the budget.
    size_t HistoryBytes() const { return historyBytes_; }
    size_t UndoBudget() const { return budget_; }
    void SetUndoBudget(size_t bytes);
    size_t StepCount() const { return steps_.size(); }

    static constexpr size_t DefaultUndoBudget = size_t(256) << 20;

signals:
    // Bytes, count or base address changed (also by undo and redo).
    void Changed();
    // Modified, CanUndo or CanRedo may have changed.
    void StateChanged();

private:
    // One exchange of a part of the image with its other version.
    struct TChange {
        enum Kind { ckBytes, ckTail, ckBlock, ckBeg, ckWidth } kind = ckBytes;
        int32_t off = 0;                 // ckBytes, ckTail: first byte
        std::unique_ptr<uint8_t[]> buf;  // ckBytes, ckTail: the other bytes
        int32_t len = 0;                 // bytes in buf
        int32_t cap = 0;                 // room in buf
        TImageBlock block = nullptr;     // ckBlock: the other block
        uint32_t beg = 0;                // ckBeg: the other base address; ckWidth: the other TDataSize
        TChange() = default;
        TChange(TChange&& o) noexcept;
        TChange& operator=(TChange&& o) noexcept;
        ~TChange();
        size_t Bytes() const;
    };
    struct TStep {
        std::vector<TChange> changes;
        bool mergeable = false;
        size_t Bytes() const;
    };
    struct TExternal {
        int32_t off = 0, count0 = 0;
        std::unique_ptr<uint8_t[]> snap;
        int32_t len = 0;
        TImageOrigin origin = ioChip;
    };

    bool InStep() const { return groupDepth_ > 0 || external_; }
    void Add(TChange&& c, bool mergeable = false);
    void Record(TStep&& s);
    void Exchange(TChange& c);
    void DropOldest();
    void Release(TChange& c);
    TImageBlock TakeBlock(int32_t count);
    void Resize(int32_t count); // no step
    void EmitState() { emit StateChanged(); }

    TImageBlock block_ = nullptr;
    int32_t count_ = 0;
    uint32_t begAddr_ = 0;
    TDataSize dataSize_ = dsByte;
    uint16_t defaultData_ = 0xFFFF;
    TImageOrigin origin_ = ioNew;
    QString fileName_;
    QString unnamed_ = QStringLiteral("New");

    std::deque<TStep> steps_;
    size_t pos_ = 0;  // steps done
    long saved_ = 0;  // pos_ of the saved state; -1 once it cannot come back
    size_t historyBytes_ = 0;
    size_t budget_ = DefaultUndoBudget;
    int groupDepth_ = 0;
    TStep group_;
    bool mergeOpen_ = false;
    std::unique_ptr<TExternal> external_;
    // A large block the history let go, kept for the next whole-image step:
    // fresh memory costs more than the change itself.
    TImageBlock spare_ = nullptr;
    int32_t spareCount_ = 0;
};

// Groups the changes of its lifetime into one step, however the scope ends.
class TStepGroup {
public:
    explicit TStepGroup(TImageDocument& d) : d_(d) { d_.BeginGroup(); }
    ~TStepGroup() { d_.EndGroup(); }
    TStepGroup(const TStepGroup&) = delete;
    TStepGroup& operator=(const TStepGroup&) = delete;

private:
    TImageDocument& d_;
};
