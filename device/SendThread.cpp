#include "device/SendThread.h"

const QStringList& BaudRateNames() {
    static const QStringList l{"110",   "300",   "600",    "1200",   "2400",
                               "4800",  "9600",  "14400",  "19200",  "38400",
                               "56000", "57600", "115200", "128000", "256000"};
    return l;
}
const QStringList& DataBitsNames() {
    static const QStringList l{"4", "5", "6", "7", "8"};
    return l;
}
const QStringList& ParityNames() {
    static const QStringList l{"None", "Odd", "Even", "Mark", "Space"};
    return l;
}
const QStringList& StopBitsNames() {
    static const QStringList l{"1", "1.5", "2"};
    return l;
}
const QStringList& FlowControlNames() {
    static const QStringList l{"None", "CTS", "DTR", "Software", "Default", "KelVora"};
    return l;
}

static QStringList Prefixed(const char* prefix, const QStringList& names) {
    QStringList out;
    for (const QString& n : names)
        out << QString::fromLatin1(prefix) + n;
    return out;
}

const QStringList& BaudRateIdents() {
    static const QStringList l = Prefixed("br", BaudRateNames());
    return l;
}
const QStringList& DataBitsIdents() {
    static const QStringList l = Prefixed("da", DataBitsNames());
    return l;
}
const QStringList& ParityIdents() {
    static const QStringList l{"paNone", "paOdd", "paEven", "paMark", "paSpace"};
    return l;
}
const QStringList& StopBitsIdents() {
    static const QStringList l{"sb10", "sb15", "sb20"};
    return l;
}
const QStringList& FlowControlIdents() {
    static const QStringList l{"fcNone", "fcCTS", "fcDTR", "fcSoftware", "fcDefault", "fcKelVora"};
    return l;
}

int BaudRateValue(TBaudrate b) {
    return BaudRateNames().value(b).toInt();
}

// ---------------------------------------------------------------------------
// The worker

#include "common/Exceptions.h"
#include "device/Comm.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {
std::atomic<int> runningWorkers{0};

// Held while a worker posts a call to the window's thread, and taken by that
// call before it reads its captures. Qt's queue and the reference count of
// the posted call are not instrumented: without this the thread sanitizer
// cannot see that the captures were written first, and the worker may drop
// the last reference to the call (freeing it) while the window's thread
// still reads it. With it, the window's thread always drops the last one.
std::mutex postMutex;

template <class F> void PostToWindow(QCoreApplication* app, F&& fn) {
    std::lock_guard<std::mutex> hold(postMutex);
    QMetaObject::invokeMethod(
        app,
        [fn = std::forward<F>(fn)]() mutable {
            { std::lock_guard<std::mutex> receive(postMutex); }
            fn();
        },
        Qt::QueuedConnection);
}

// Data bits × 1000 / baud in floating point, truncated; at least 1.
int CharTimeOf(int dataBits, int baud) {
    const int64_t bits = int64_t(dataBits) * 1000;
    if (bits > INT32_MAX || bits < INT32_MIN) throw EIntOverflow();
    if (baud <= 0) throw ERangeError();
    const int t = int(double(bits) / baud);
    return t == 0 ? 1 : t;
}

uint32_t CharUnits(uint32_t value, int charTime) {
    const int64_t p = int64_t(value) * charTime;
    if (p > INT32_MAX) throw EIntOverflow();
    return uint32_t(p);
}
} // namespace

int CharTime(TDatabits databits, TBaudrate baudrate) {
    return CharTimeOf(DataBitsNames().value(databits).toInt(),
                      BaudRateNames().value(baudrate).toInt());
}

TSendThread::TSendThread(bool createSuspended, TComm* comm) : Comm(comm) {
    if (!createSuspended) Resume();
}

TSendThread::~TSendThread() = default;

void TSendThread::Resume() {
    if (started_) return;
    started_ = true;
    ++runningWorkers;
    thread_ = std::thread([this] { Execute(); });
}

void TSendThread::Terminate() {
    terminated_ = true;
    if (Comm) Comm->WakeStop();
}

void TSendThread::Execute() {
    try {
        try {
            if (WorkProc) WorkProc();
        } catch (...) {
            // the work procedure has shown what the user is to see
        }
        if (DoneProc) SyncCall(DoneProc);
    } catch (...) {
    }
    // Release on the window's thread once this thread has ended.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return; // no event loop left to release us: the process is ending
    PostToWindow(app, [this] {
        thread_.join();
        delete this;
        --runningWorkers;
    });
}

void TSendThread::StopCheck() {
    if (terminated_.load()) Abort();
}

void TSendThread::ReadBytes(int32_t count, void* buffer, uint32_t& received) {
    received = 0;
    if (count < 0) throw ESendThreadError(EINVAL);
    if (count > 0) {
        if (!Comm) throw ESendThreadError(EBADF);
        received = Comm->Read(buffer, uint32_t(count), &terminated_);
    }
    StopCheck();
}

void TSendThread::WriteBytes(int32_t count, const void* buffer) {
    if (count < 0) throw ESendThreadError(EINVAL);
    if (count > 0) {
        if (!Comm) throw ESendThreadError(EBADF);
        Comm->Write(buffer, uint32_t(count), &terminated_);
    }
    StopCheck();
}

void TSendThread::SetTimeouts(uint32_t readInterval, uint32_t readMultiplier, uint32_t readConstant,
                              uint32_t writeMultiplier, uint32_t writeConstant) {
    if (Comm)
        Comm->SetTimeouts(
            {readInterval, readMultiplier, readConstant, writeMultiplier, writeConstant});
}

void TSendThread::SetCharTimeouts(uint32_t readInterval, uint32_t readMultiplier,
                                  uint32_t readConstant, uint32_t writeMultiplier,
                                  uint32_t writeConstant) {
    if (!Comm) throw ESendThreadError(EBADF);
    const int ct = CharTime(Comm->Databits(), Comm->BaudRate());
    SetTimeouts(CharUnits(readInterval, ct), CharUnits(readMultiplier, ct),
                CharUnits(readConstant, ct), CharUnits(writeMultiplier, ct),
                CharUnits(writeConstant, ct));
}

namespace {
// The worker's side of one synchronised call. Done is signalled when the
// call has run, or when the posted call is destroyed unrun (the window's
// event loop dropped it at exit).
struct SyncState {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool ran = false;
    std::exception_ptr error;
};
struct SyncSignal {
    explicit SyncSignal(std::shared_ptr<SyncState> state) : s(std::move(state)) {}
    SyncSignal(const SyncSignal&) = delete;
    SyncSignal& operator=(const SyncSignal&) = delete;
    std::shared_ptr<SyncState> s;
    ~SyncSignal() {
        std::lock_guard<std::mutex> lock(s->m);
        s->done = true;
        s->cv.notify_all();
    }
};
} // namespace

void TSendThread::SyncCall(const std::function<void()>& fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        if (fn) fn();
        return;
    }
    auto state = std::make_shared<SyncState>();
    {
        // The post's lock also hands the worker's writes (panel fields,
        // progress) to the window's thread.
        auto signal = std::make_shared<SyncSignal>(state);
        PostToWindow(app, [signal, &fn] {
            std::exception_ptr error;
            try {
                if (fn) fn();
            } catch (...) {
                error = std::current_exception();
            }
            SyncState& st = *signal->s;
            std::lock_guard<std::mutex> lock(st.m);
            st.error = error;
            st.ran = true;
            st.done = true;
            st.cv.notify_all();
        });
    }
    std::unique_lock<std::mutex> lock(state->m);
    state->cv.wait(lock, [&] { return state->done; });
    if (state->error) std::rethrow_exception(state->error);
    if (!state->ran) Abort(); // the window is gone: end the work silently
}

int TSendThread::Running() {
    return runningWorkers.load();
}

bool TSendThread::WaitAll(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (runningWorkers.load() > 0) {
        const qint64 left = ms - clock.elapsed();
        if (left <= 0) break;
        // The guard timer bounds the wait; a worker's SyncCall or its release
        // wakes it at once.
        QTimer guard;
        guard.setSingleShot(true);
        guard.start(int(std::min<qint64>(left, 20)));
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return runningWorkers.load() == 0;
}
