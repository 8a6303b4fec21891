// The "Serial log" pane: the trace of the main window's port, with Clear and
// Save. While it is hidden the newest events are kept, and shown when it is
// opened. The worker only queues the events; the window's thread turns them
// into lines, a batch per tick.
#pragma once

#include <QDockWidget>
#include <memory>

class QPlainTextEdit;
class QPushButton;
class QTimer;
class TComm;
class TCommTraceQueue;

class TSerialLogPane : public QDockWidget {
    Q_OBJECT
public:
    // At most this many lines are kept; the oldest go first.
    static constexpr int MaxLines = 100000;
    // How often the window takes what was queued, while shown.
    static constexpr int DrainMs = 50;

    TSerialLogPane(QWidget* owner, TComm* comm);
    ~TSerialLogPane() override;

    QPlainTextEdit* memoLog = nullptr;
    QPushButton* bbClear = nullptr;
    QPushButton* bbSave = nullptr;

    void bbClearClick();
    // Asks for a file through the file dialog and writes the lines to it.
    void bbSaveClick();
    // Adds what has been queued; runs on the window's thread.
    void Drain();

    void setVisible(bool visible) override;

private:
    TComm* comm_;
    std::shared_ptr<TCommTraceQueue> queue_;
    QTimer* drainTimer_ = nullptr;
};
