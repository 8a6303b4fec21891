/*
 * Runs chip work on a worker thread while the calling thread waits in an event loop, and turns
 * what that work asks or reports into text on err_. Line hands out the worker while Run has one.
 * Message records each box and picks its answer from the options, or from in_ through Ask. Stop,
 * also called by the watchdog, sets stopped_ and terminates the worker, with mu_ guarding the
 * pointer between threads. Say closes an open progress bar first, so that a message starts on a
 * line of its own.
 */
#include "cli/CliHost.h"

#include "common/Exceptions.h"
#include "common/SysUtils.h"
#include "device/SendThread.h"

#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <unistd.h>

// Exception derives from std::exception, so its handler has to come first; its QString is then
// used directly instead of sending the UTF-8 bytes of what() through the local encoding.
QString FailureText(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const Exception& x) {
        return x.Message();
    } catch (const std::exception& x) {
        return QString::fromLocal8Bit(x.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

TCliHost::TCliHost(FILE* err, FILE* in) : err_(err), in_(in) {}

TCliHost::~TCliHost() {
    Comm.Close();
}

bool TCliHost::Run(const std::function<void()>& work, int timeoutMs) {
    bool finished = false;
    QEventLoop loop;
    auto* worker = new TSendThread(true, &Comm);
    // The lambdas capture locals of Run by reference, so Run must not return before DoneProc has
    // called loop.quit().
    worker->WorkProc = [&] {
        try {
            work();
            // Reached only when work returns normally; each exception path leaves it false.
            finished = true;
        } catch (const EAbort&) {
            // said already, or stopped
        } catch (const ECommDisconnected& e) {
            // Ends the run as a port that cannot be opened does: one line
            // with the program's name, the path left as it is.
            Say(QStringLiteral("kelvora-cli: ") + e.Message());
        } catch (...) {
            Say(WithFullStop(FailureText(std::current_exception())));
        }
        EndBar();
    };
    // On this thread, once the work has ended however it did.
    worker->DoneProc = [&] {
        {
            // Cleared under the lock, so that a Stop from another thread cannot reach a worker
            // that is about to be released.
            std::lock_guard<std::mutex> lock(mu_);
            worker_ = nullptr;
        }
        loop.quit();
    };
    {
        std::lock_guard<std::mutex> lock(mu_);
        worker_ = worker;
        // Applies a Stop that came before there was a worker. Nothing resets stopped_, so a later
        // Run on this host is terminated here too.
        if (stopped_) worker->Terminate();
    }
    // A chip that stops answering while a step has a long limit (an erase)
    // should not hold a script that long.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [this] {
        timedOut_ = true;
        Stop();
    });
    if (timeoutMs > 0) watchdog.start(timeoutMs);
    worker->Resume();
    loop.exec();
    watchdog.stop();
    TSendThread::WaitAll(2000); // the worker releases itself through the event loop
    // Work that completes after a stop was requested still counts as not finished.
    return finished && !stopped_;
}

void TCliHost::Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    if (worker_) worker_->Terminate();
}

TSendThread& TCliHost::Line() {
    if (!worker_) throw ESendThreadError(-1);
    return *worker_;
}

void TCliHost::Say(const QString& text) {
    EndBar();
    std::fputs(text.toLocal8Bit().constData(), err_);
    std::fputc('\n', err_);
    std::fflush(err_);
}

int TCliHost::Ask(const QString& question, const QString& choices) {
    // choices: one letter each, the first is taken at the end of the input.
    if (!in_) return 0;
    for (;;) {
        std::fprintf(err_, "%s [%s] ", question.toLocal8Bit().constData(),
                     choices.toLocal8Bit().constData());
        std::fflush(err_);
        char line[64];
        if (!std::fgets(line, sizeof line, in_)) return 0;
        const QString a = QString::fromLocal8Bit(line).trimmed().toLower();
        if (a.size() >= 1) {
            const qsizetype i = choices.toLower().indexOf(a[0]);
            // The result is the number of slashes before the letter: in "c/r/i" the r is at index
            // 2 with one slash before it, giving 1. Only the first character typed counts, so
            // "repeat" works as "r"; anything unmatched asks again.
            if (i >= 0 && a[0] != QLatin1Char('/')) return int(choices.left(i).count('/'));
        }
    }
}

int TCliHost::Message(const QString& text, TMsgDlgType kind, TMsgDlgButtons buttons) {
    Boxes.push_back({text, kind});
    Say(text);
    // The most specific button sets are tested first; the plain mbOK test further down would
    // otherwise answer the refusal question with mrOk.
    if ((buttons & mbAbort) && (buttons & mbIgnore)) {
        TDifferenceAnswer a = OnDifference;
        if (a == TDifferenceAnswer::Ask)
            a = Ask(QStringLiteral("Abort or ignore?"), QStringLiteral("a/i")) == 1
                    ? TDifferenceAnswer::Ignore
                    : TDifferenceAnswer::Abort;
        return a == TDifferenceAnswer::Ignore ? mrIgnore : mrAbort;
    }
    if ((buttons & mbOK) && (buttons & mbCancel) && (buttons & mbIgnore)) {
        TRefusalAnswer a = OnRefusal;
        if (a == TRefusalAnswer::Ask) {
            static const TRefusalAnswer order[] = {TRefusalAnswer::Cancel, TRefusalAnswer::Repeat,
                                                   TRefusalAnswer::Ignore};
            // The order of this table must match the letters: Ask gives 0 for c, 1 for r and 2 for
            // i.
            a = order[Ask(QStringLiteral("Cancel, repeat or ignore?"), QStringLiteral("c/r/i"))];
        }
        // Boxes already holds the current question. If settled_ was 2 and a failure and its
        // question were added, since is 2, settled_ becomes 4 and a granted repeat adds 2 to
        // Repeated.
        const size_t since = settled_;
        settled_ = Boxes.size();
        // repeats_ grows only when the answer is Repeat, and is not reset: with MaxRepeats at 3
        // the fourth repeat falls through to mrCancel.
        if (a == TRefusalAnswer::Repeat && ++repeats_ <= MaxRepeats) {
            Repeated += settled_ - since;
            return mrOk;
        }
        return a == TRefusalAnswer::Ignore ? mrIgnore : mrCancel;
    }
    if (buttons & mbOK) return mrOk;
    if (buttons & mbYes) return mrYes;
    if (buttons & mbCancel) return mrCancel;
    return mrNone;
}

void TCliHost::SetProgress(int32_t pos, int32_t max) {
    pos_ = pos;
    max_ = max;
    // No percentage equals -1, so the next ShowProgress prints even if the value is unchanged.
    shown_ = -1;
    ShowProgress();
}

void TCliHost::AddProgress(int32_t n) {
    pos_ += n;
    ShowProgress();
}

void TCliHost::ShowProgress() {
    if (Progress == TProgressStyle::None) return;
    // A max_ of 0 counts as complete, and the clamp holds overshoot at 100. The product is 64-bit:
    // 30,000,000 * 100 would not fit in 32 bits.
    const int pct = int(std::clamp<int64_t>(max_ > 0 ? pos_ * 100 / max_ : 100, 0, 100));
    if (Progress == TProgressStyle::Lines) {
        // A line a tenth, so that a log stays short.
        if (shown_ >= 0 && pct / 10 == shown_ / 10) return;
        shown_ = pct;
        std::fprintf(err_, "progress %d%%\n", pct);
        std::fflush(err_);
        return;
    }
    if (pct == shown_) return;
    shown_ = pct;
    constexpr int width = 40;
    char bar[width + 1];
    // At 55 percent, 55 * 40 / 100 fills 22 cells and leaves 18 dots.
    const int full = pct * width / 100;
    std::fill(bar, bar + width, '.');
    std::fill(bar, bar + full, '#');
    bar[width] = '\0';
    // The carriage return redraws over the previous bar; no newline is written, so barOpen_ tells
    // EndBar that one is owed.
    std::fprintf(err_, "\r[%s] %3d%%", bar, pct);
    std::fflush(err_);
    barOpen_ = true;
}

void TCliHost::EndBar() {
    if (!barOpen_) return;
    barOpen_ = false;
    std::fputc('\n', err_);
    std::fflush(err_);
}

void TCliHost::Notice(const QString& text) {
    if (!text.isEmpty()) Say(text.trimmed());
}

uint8_t* TCliHost::ImageData(TImageKind kind) {
    std::vector<uint8_t>& v = Image(kind);
    // The pointer refers to the vector's own storage, so a SetImageSize that reallocates
    // invalidates it.
    return v.empty() ? nullptr : v.data();
}

int32_t TCliHost::ImageSize(TImageKind kind) {
    return int32_t(Image(kind).size());
}

void TCliHost::SetImageSize(TImageKind kind, int32_t count) {
    // Checked before the cast, which would turn a negative count into a huge size.
    if (count < 0) throw ERangeError();
    Image(kind).resize(size_t(count), Fill);
}

void TCliHost::Sync(const std::function<void()>& fn) {
    if (fn) fn();
}
