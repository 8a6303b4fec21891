/*
 * Drives the communication code against an in-memory line, with the far end's replies, the button
 * pressed in a message box and the address range all drawn from one fuzz input. The peer, the host
 * and PlanRange read that input in turn, so the order of calls decides what each byte means. The
 * line and its worker are built once and reused, which is why Fresh clears what an earlier input
 * left behind. Sleeps on the fuzzing thread only move a shared clock offset, and a failed check
 * aborts the process.
 */
#include "tests/fuzz/FuzzSupport.h"

#include "common/Exceptions.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <time.h>

// ---------------------------------------------------------------------------
// Virtual time. The program's own sleeps (std::this_thread::sleep_for, the
// handshake pauses) end up in nanosleep, its clocks in clock_gettime; both
// are replaced here for the thread that runs an input. Other threads (the
// fuzzer's own) keep the real ones.

namespace {
thread_local bool virtualOn = false;
std::atomic<int64_t> offsetNs{0};
// How long a read that meets silence takes, at the least.
constexpr int64_t SilentReadNs = 100'000'000;

using ClockFn = int (*)(clockid_t, timespec*);
// RTLD_NEXT finds the definition after this one; a plain call to clock_gettime would land in the
// replacement below and recurse without end.
ClockFn RealClock() {
    static ClockFn fn = reinterpret_cast<ClockFn>(dlsym(RTLD_NEXT, "clock_gettime"));
    return fn;
}
using SleepFn = int (*)(const timespec*, timespec*);
SleepFn RealSleep() {
    static SleepFn fn = reinterpret_cast<SleepFn>(dlsym(RTLD_NEXT, "nanosleep"));
    return fn;
}
using ClockSleepFn = int (*)(clockid_t, int, const timespec*, timespec*);
ClockSleepFn RealClockSleep() {
    static ClockSleepFn fn = reinterpret_cast<ClockSleepFn>(dlsym(RTLD_NEXT, "clock_nanosleep"));
    return fn;
}

// CLOCK_REALTIME is not in the list, so wall-clock reads are never shifted.
bool Monotonic(clockid_t c) {
    return c == CLOCK_MONOTONIC || c == CLOCK_MONOTONIC_RAW || c == CLOCK_MONOTONIC_COARSE ||
           c == CLOCK_BOOTTIME;
}

// The cap of 1000000 seconds keeps the product at 10^15 ns, well inside int64_t. A null or
// negative request adds nothing; {2, 500000000} adds 2500000000.
void Advance(const timespec* t) {
    if (t && t->tv_sec >= 0 && t->tv_nsec >= 0)
        offsetNs += int64_t(std::min<time_t>(t->tv_sec, 1000000)) * 1000000000 + t->tv_nsec;
}
} // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* ts) {
    const int r = RealClock()(clock, ts);
    // virtualOn is not asked here: time once skipped stays skipped after TVirtualTime ends, so a
    // monotonic clock does not jump back.
    if (r == 0 && Monotonic(clock)) {
        // Going through one nanosecond count handles the carry: 5 s 900000000 ns plus an offset of
        // 200000000 gives 6 s 100000000 ns.
        const int64_t ns = int64_t(ts->tv_sec) * 1000000000 + ts->tv_nsec + offsetNs.load();
        ts->tv_sec = time_t(ns / 1000000000);
        ts->tv_nsec = long(ns % 1000000000);
    }
    return r;
}

extern "C" int nanosleep(const timespec* req, timespec* rem) {
    if (!virtualOn) return RealSleep()(req, rem);
    Advance(req);
    if (rem) *rem = {0, 0};
    return 0;
}

extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec* req, timespec* rem) {
    // With TIMER_ABSTIME the request names a moment, not a length, so Advance could not add it to
    // the offset.
    if (!virtualOn || !Monotonic(clock) || (flags & TIMER_ABSTIME))
        return RealClockSleep()(clock, flags, req, rem);
    Advance(req);
    if (rem) *rem = {0, 0};
    return 0;
}

// The flag is per thread and does not count nesting: an inner object's destructor switches virtual
// time off for the outer one too.
TVirtualTime::TVirtualTime() {
    virtualOn = true;
}
TVirtualTime::~TVirtualTime() {
    virtualOn = false;
}

// ---------------------------------------------------------------------------

QByteArray TFuzzInput::Bytes(size_t n) {
    // Near the end of the input the result is shorter than asked: 10 wanted with 3 left gives 3,
    // so callers must use the returned size.
    n = std::min(n, Left());
    QByteArray b(reinterpret_cast<const char*>(p_), qsizetype(n));
    p_ += n;
    return b;
}

TFuzzPeer::TFuzzPeer(TFuzzInput& in, TMemoryLine& line) : in_(in), line_(line) {
    line_.OnWrite = [this](const QByteArray& written) {
        // The top two bits pick the reply: 0 silence, 1 echo, 2 echo plus input bytes, 3 input
        // bytes alone. The low six bits give the length, so 0x85 echoes the write and adds up to 5
        // bytes.
        const uint8_t c = in_.Byte();
        const int mode = c >> 6;
        QByteArray answer;
        if (mode == 1 || mode == 2) answer = written;
        if (mode >= 2) answer += in_.Bytes(c & 63);
        Sent += answer.size();
        line_.Queue(answer);
    };
    line_.OnIdle = [this] {
        const uint8_t n = in_.Byte();
        if (n == 0) {
            // A read that finds silence ends at its limit: time passes, or a
            // loop that reads until a deadline (the erase wait) never ends.
            if (virtualOn) offsetNs += SilentReadNs;
            return false;
        }
        const QByteArray bytes = in_.Bytes(n);
        Sent += bytes.size();
        line_.Queue(bytes);
        return !bytes.isEmpty();
    };
}

// Both callbacks hold this object's address, and the line can outlive it.
TFuzzPeer::~TFuzzPeer() {
    line_.OnWrite = nullptr;
    line_.OnIdle = nullptr;
}

TFuzzLine::TFuzzLine() : Worker(new TSendThread(true, &Comm)) {
    Memory.Attach(Comm);
    Comm.SetDeviceName(QStringLiteral("/dev/fuzz"));
    // The fastest line: the protocol's waits for the wire are shortest.
    Comm.SetBaudRate(br256000);
    Comm.Open();
}

// The object is never deleted, so no destructor of the line or its worker runs at process exit.
TFuzzLine& TFuzzLine::Get() {
    static TFuzzLine* line = new TFuzzLine;
    return *line;
}

TFuzzLine& TFuzzLine::Fresh() {
    TFuzzLine& l = Get();
    l.Memory.Clear();
    l.Comm.SetTimeouts({TComm::MaxDword, 0, 0, 0, 0});
    return l;
}

// Every call moves to a new buffer, even at an unchanged size, so pointers from Data() go stale. A
// negative count acts as 0. Growing from 4 to 6 keeps 4 bytes and sets the last 2 to fill.
void TFuzzImage::Resize(int32_t count, uint8_t fill) {
    count = std::max(count, 0);
    std::unique_ptr<uint8_t[]> b(count ? new uint8_t[size_t(count)] : nullptr);
    const int32_t keep = std::min(count, size_);
    if (keep) std::memcpy(b.get(), bytes_.get(), size_t(keep));
    if (count > keep) std::memset(b.get() + keep, fill, size_t(count - keep));
    bytes_ = std::move(b);
    size_ = count;
}

void TFuzzImage::Fill(TFuzzInput& in) {
    if (size_ == 0) return;
    const QByteArray head = in.Bytes(std::min<size_t>(size_t(size_), 16));
    std::memcpy(bytes_.get(), head.constData(), size_t(head.size()));
    // The rest follows from the index, so a big image costs at most 16 input bytes; index 40 gives
    // 283, stored as 27.
    for (int32_t i = int32_t(head.size()); i < size_; ++i)
        bytes_[size_t(i)] = uint8_t(i * 7 + 3);
}

std::vector<uint8_t> TFuzzImage::Snapshot() const {
    if (size_ == 0) return {};
    return std::vector<uint8_t>(bytes_.get(), bytes_.get() + size_);
}

TFuzzHost::TFuzzHost(TFuzzInput& in) : in_(in) {}

TSendThread& TFuzzHost::Line() {
    return *TFuzzLine::Get().Worker;
}

int TFuzzHost::Message(const QString& text, TMsgDlgType, TMsgDlgButtons buttons) {
    Messages.push_back(text);
    static const bool trace = std::getenv("KV_FUZZ_TRACE") != nullptr;
    if (trace) std::fprintf(stderr, "box: %s\n", qPrintable(text));
    // The table order fixes which answer a byte selects, so reordering it changes what saved
    // inputs do. With Yes, No and Cancel offered, byte 5 gives 5 % 3 = 2, Cancel.
    static const std::pair<unsigned, int> order[] = {
        {mbYes, mrYes},     {mbNo, mrNo},       {mbOK, mrOk},         {mbCancel, mrCancel},
        {mbAbort, mrAbort}, {mbRetry, mrRetry}, {mbIgnore, mrIgnore}, {mbAll, mrAll}};
    std::vector<int> offered;
    for (const auto& [b, r] : order)
        if (buttons & b) offered.push_back(r);
    if (offered.empty()) return mrNone;
    // A box with one button has no choice to make and uses up no input.
    if (offered.size() == 1) return offered[0];
    // A user who has stopped answering (or a box asked too often) gives up.
    if (in_.Empty() || Messages.size() > 64) {
        for (int giveUp : {mrCancel, mrAbort, mrNo})
            if (std::find(offered.begin(), offered.end(), giveUp) != offered.end()) return giveUp;
        return offered.back();
    }
    return offered[in_.Byte() % offered.size()];
}

void TFuzzHost::SetProgress(int32_t, int32_t) {}
void TFuzzHost::AddProgress(int32_t) {}

void TFuzzHost::Notice(const QString& text) {
    NoticeText = text;
}

uint8_t* TFuzzHost::ImageData(TImageKind kind) {
    return Images[kind].Data();
}

int32_t TFuzzHost::ImageSize(TImageKind kind) {
    return Images[kind].Size();
}

void TFuzzHost::SetImageSize(TImageKind kind, int32_t count) {
    ++SizeChanges;
    Images[kind].Resize(count);
}

void TFuzzHost::Sync(const std::function<void()>& fn) {
    fn();
}

// lastChip must not be negative, as lastChip + 1 is a divisor. On false, range is left untouched
// but bufFrom has already been written.
bool PlanRange(TFuzzInput& in, TFuzzHost& host, int32_t lastChip, uint8_t elementKind,
               TDeviceRange& range, int32_t& bufFrom) {
    const int32_t begAddr = in.Byte() % 4 == 0 ? int32_t(in.Word()) : 0;
    bufFrom = begAddr + in.Word() % 0x2000;
    int32_t chipFrom = in.Word() % (lastChip + 1);
    int32_t chipTo = in.Word() % (lastChip + 1);
    // Short ranges mostly: the input runs out long before a whole chip.
    if (in.Byte() % 4) chipTo = std::min(lastChip, chipFrom + chipTo % 64);
    TRangePlan plan;
    try {
        plan = PlanDeviceRange(bufFrom, begAddr, chipFrom, chipTo, elementKind);
    } catch (const EIntOverflow&) {
        return false;
    }
    if (plan.Field != rfNone) return false;
    // The code image only grows here, so a size set earlier is not cut back.
    if (plan.Bytes > host.Images[ikCode].Size()) host.Images[ikCode].Resize(plan.Bytes);
    range = plan.Range;
    return true;
}

void Check(bool ok, const char* text) {
    if (ok) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", text);
    std::abort();
}

// Bytes in [from, to) may differ, and so may any the image gained past the snapshot; a shrunken
// image fails. With 10 bytes before and a range of 4 to 20, to becomes 10 and only bytes 0 to 3
// are compared.
void CheckUnchanged(const std::vector<uint8_t>& before, const TFuzzImage& after, int64_t from,
                    int64_t to, const char* what) {
    const int64_t n = int64_t(before.size());
    Check(n <= after.Size(), what);
    const uint8_t* a = const_cast<TFuzzImage&>(after).Data();
    from = std::clamp<int64_t>(from, 0, n);
    to = std::clamp<int64_t>(to, from, n);
    if (n == 0) return;
    if (std::memcmp(a, before.data(), size_t(from)) != 0 ||
        std::memcmp(a + to, before.data() + to, size_t(n - to)) != 0) {
        std::fprintf(stderr, "a byte outside [%lld, %lld) changed\n", (long long)from,
                     (long long)to);
        Check(false, what);
    }
}

// True means op ran to its end, false that it gave up with an ordinary Exception. Anything not
// caught here passes on to the caller.
bool RunOperation(const std::function<void()>& op) {
    try {
        op();
        return true;
    } catch (const ERangeError&) {
        Check(false, "Range check error on a range the front end accepted");
    } catch (const EIntOverflow&) {
        Check(false, "Integer overflow on a range the front end accepted");
    } catch (const Exception&) {
        // shown in a box by the front end
    }
    return false;
}
