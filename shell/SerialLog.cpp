#include "shell/SerialLog.h"

#include "common/ui/Command.h"
#include "common/ui/Dialogs.h"
#include "common/SafeFile.h"
#include "device/Comm.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

TSerialLogPane::TSerialLogPane(QWidget* owner, TComm* comm)
    : QDockWidget(QStringLiteral("Serial log"), owner), comm_(comm) {
    setObjectName(QStringLiteral("SerialLog"));
    auto* body = new QWidget(this);
    auto* v = new QVBoxLayout(body);
    v->setContentsMargins(4, 4, 4, 4);
    memoLog = new QPlainTextEdit(body);
    memoLog->setObjectName(QStringLiteral("memoLog"));
    memoLog->setReadOnly(true);
    memoLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    memoLog->setMaximumBlockCount(MaxLines);
    memoLog->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    v->addWidget(memoLog);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    bbClear = new QPushButton(QStringLiteral("Clear"), body);
    bbClear->setObjectName(QStringLiteral("bbClear"));
    bbSave = new QPushButton(QStringLiteral("Save..."), body);
    bbSave->setObjectName(QStringLiteral("bbSave"));
    buttons->addWidget(bbClear);
    buttons->addWidget(bbSave);
    v->addLayout(buttons);
    setWidget(body);
    connect(bbClear, &QPushButton::clicked, this, [this] { RunCommand([this] { bbClearClick(); }); });
    connect(bbSave, &QPushButton::clicked, this, [this] { RunCommand([this] { bbSaveClick(); }); });

    // The window looks at the queue on a timer while shown: the worker only
    // queues, never wakes this thread (a wake-up per transfer would cost it
    // more than the transfer's own system calls), and a flood of transfers
    // costs one repaint per tick, not one per line.
    queue_ = std::make_shared<TCommTraceQueue>();
    drainTimer_ = new QTimer(this);
    drainTimer_->setInterval(DrainMs);
    connect(drainTimer_, &QTimer::timeout, this, &TSerialLogPane::Drain);
    toggleViewAction()->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_L));
    // Hidden, the newest transfers are kept, so that a log opened after a
    // failure shows how the exchange went.
    queue_->KeepNewestOnly(true);
    comm_->SetTraceSink(queue_);
}

// The port (a member of the window) is gone before this pane; the queue
// lives on with whoever still holds it.
TSerialLogPane::~TSerialLogPane() = default;

void TSerialLogPane::setVisible(bool visible) {
    QDockWidget::setVisible(visible);
    const bool shown = !isHidden();
    if (shown) {
        queue_->KeepNewestOnly(false);
        Drain(); // what came while hidden
        drainTimer_->start();
    } else {
        drainTimer_->stop();
        Drain(); // what came before hiding stays in the log
        queue_->KeepNewestOnly(true);
    }
}

void TSerialLogPane::Drain() {
    size_t dropped = 0, forgotten = 0;
    const std::vector<TCommTraceEvent> events = queue_->Take(&dropped, &forgotten);
    if (events.empty() && dropped == 0 && forgotten == 0) return;
    QStringList lines;
    if (forgotten)
        lines << QStringLiteral("(%1 earlier events of the trace were not kept while the log was hidden)")
                     .arg(forgotten);
    for (const TCommTraceEvent& e : events)
        lines << FormatTraceEvent(e);
    if (dropped)
        lines << QStringLiteral("(%1 events of the trace were dropped: the window fell behind)")
                     .arg(dropped);
    memoLog->appendPlainText(lines.join(QLatin1Char('\n')));
}

void TSerialLogPane::bbClearClick() {
    Drain();
    memoLog->clear();
}

void TSerialLogPane::bbSaveClick() {
    Drain();
    TFileDialogRequest req;
    req.Save = true;
    req.Title = QStringLiteral("Save serial log");
    req.Filter = QStringLiteral("Text files (*.txt *.log);;All files (*)");
    req.InitialName = QStringLiteral("kelvora-serial.log");
    req.DefaultExt = QStringLiteral("log");
    req.OverwritePrompt = true;
    const std::optional<QString> name = RunFileDialog(this, req);
    if (!name) return;
    QString text = memoLog->toPlainText();
    if (!text.isEmpty()) text += QLatin1Char('\n');
    const QByteArray bytes = text.toUtf8();
    WriteFileSafely(*name, bytes.constData(), size_t(bytes.size()));
}
