/*
 * Turns trace events into text lines and delivers them through two sinks. TCommTraceQueue holds
 * events under its mutex until Take moves them out, unformatted; TCommTraceWriter formats on the
 * thread that calls Trace and writes straight away. When full, the queue either refuses new events
 * or, after KeepNewestOnly(true), discards the oldest.
 */
#include "device/CommTrace.h"

#include "common/SysUtils.h"

#include <ctime>
#include <iterator>

namespace {

constexpr int BytesPerLine = 16;

QString TimeOfDay(int64_t ns) {
    const time_t s = time_t(ns / 1000000000);
    tm t{};
    localtime_r(&s, &t);
    char buf[32];
    // Milliseconds are cut, not rounded: 1234567890 ns gives 1234, then 234.
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", t.tm_hour, t.tm_min, t.tm_sec,
                  int(ns / 1000000 % 1000));
    return QString::fromLatin1(buf);
}

QString Hex(QByteArrayView bytes) {
    static const char digits[] = "0123456789ABCDEF";
    QString s;
    s.reserve(BytesPerLine * 3);
    for (char c : bytes) {
        if (!s.isEmpty()) s += QLatin1Char(' ');
        // Without the cast a signed char such as 0xFF would index below the table.
        s += QLatin1Char(digits[uint8_t(c) >> 4]);
        s += QLatin1Char(digits[uint8_t(c) & 15]);
    }
    return s;
}

} // namespace

QStringList FormatTraceEvent(const TCommTraceEvent& e) {
    const QString time = TimeOfDay(e.TimeNs) + QLatin1Char(' ');
    switch (e.Kind) {
    case TCommTraceKind::Open:
        return {time + QStringLiteral("open ") + e.Text};
    case TCommTraceKind::Close:
        return {time + QStringLiteral("close")};
    case TCommTraceKind::Settings:
        return {time + QStringLiteral("settings ") + e.Text};
    case TCommTraceKind::Modem:
        return {time + e.Text};
    case TCommTraceKind::Purge:
        return {time + QStringLiteral("purge")};
    case TCommTraceKind::HangUp:
        return {time + QStringLiteral("hang-up")};
    case TCommTraceKind::Failure:
        return {time + e.Text};
    case TCommTraceKind::Sent:
    case TCommTraceKind::Received:
        break;
    }
    const QString dir = e.Kind == TCommTraceKind::Sent ? QStringLiteral("TX ") : QStringLiteral("RX ");
    if (e.Bytes.isEmpty()) return {time + dir + QStringLiteral("nothing")};
    QStringList lines;
    for (qsizetype at = 0; at < e.Bytes.size(); at += BytesPerLine) {
        const QByteArrayView part = QByteArrayView(e.Bytes).sliced(
            at, std::min<qsizetype>(BytesPerLine, e.Bytes.size() - at));
        // A full row is 16 * 3 - 1 = 47 characters; a last row of two bytes has 5 and gets 42
        // blanks, so the text column lines up.
        lines << time + dir + Hex(part).leftJustified(BytesPerLine * 3 - 1) +
                     QStringLiteral("  ") + PrintableText(part);
    }
    return lines;
}

void TCommTraceQueue::Trace(TCommTraceEvent&& e) {
    std::lock_guard<std::mutex> lock(m_);
    if (!newestOnly_) {
        if (events_.size() >= MaxWaiting)
            ++dropped_;
        else
            events_.push_back(std::move(e));
        return;
    }
    // The size must be read before the move below empties e.
    bytes_ += size_t(e.Bytes.size());
    events_.push_back(std::move(e));
    // One event stays even if it alone exceeds NewestBytes, so the latest transfer survives whole.
    while (events_.size() > 1 && (events_.size() > NewestEvents || bytes_ > NewestBytes)) {
        bytes_ -= size_t(events_.front().Bytes.size());
        events_.pop_front();
        ++forgotten_;
    }
}

void TCommTraceQueue::KeepNewestOnly(bool on) {
    std::lock_guard<std::mutex> lock(m_);
    newestOnly_ = on;
    // bytes_ isn't maintained in the other mode, so it is recounted here. Trimming waits for the
    // next Trace: with 10000 small events queued, that call drops 6001 and leaves 4000.
    bytes_ = 0;
    if (on)
        for (const TCommTraceEvent& e : events_)
            bytes_ += size_t(e.Bytes.size());
}

std::vector<TCommTraceEvent> TCommTraceQueue::Take(size_t* dropped, size_t* forgotten) {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<TCommTraceEvent> out(std::make_move_iterator(events_.begin()),
                                     std::make_move_iterator(events_.end()));
    // Moving left emptied events behind; they still have to be removed.
    events_.clear();
    bytes_ = 0;
    if (dropped) *dropped = dropped_;
    if (forgotten) *forgotten = forgotten_;
    dropped_ = forgotten_ = 0;
    return out;
}

void TCommTraceWriter::Trace(TCommTraceEvent&& e) {
    const QStringList lines = FormatTraceEvent(e);
    QByteArray text;
    for (const QString& l : lines)
        text += l.toLocal8Bit() + '\n';
    // The text is built before locking, and one lock covers all streams, so events from two
    // threads don't mix their lines.
    std::lock_guard<std::mutex> lock(m_);
    for (FILE* f : streams_) {
        std::fwrite(text.constData(), 1, size_t(text.size()), f);
        std::fflush(f);
    }
}
