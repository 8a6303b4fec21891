// Failures are exceptions, one class per kind.
#pragma once

#include <QString>
#include <exception>
#include <string>

class Exception : public std::exception {
public:
    explicit Exception(QString message) : msg_(std::move(message)), utf8_(msg_.toStdString()) {}
    const QString& Message() const noexcept { return msg_; }
    const char* what() const noexcept override { return utf8_.c_str(); }

private:
    QString msg_;
    std::string utf8_;
};

// The silent abort: unwinds a command that has already spoken, never shown.
class EAbort : public Exception {
public:
    EAbort() : Exception(QStringLiteral("Operation aborted")) {}
};

class EConvertError : public Exception {
public:
    using Exception::Exception;
};

class ERangeError : public Exception {
public:
    ERangeError() : Exception(QStringLiteral("Range check error")) {}
};

class EIntOverflow : public Exception {
public:
    EIntOverflow() : Exception(QStringLiteral("Integer overflow")) {}
};

class EInvalidGridOperation : public Exception {
public:
    using Exception::Exception;
};

// Errors of the worker's transfers; Code is the system error code.
class ESendThreadError : public Exception {
public:
    explicit ESendThreadError(int code)
        : Exception(QStringLiteral("Error code: %1").arg(code)), code_(code) {}
    ESendThreadError(const QString& message, int code) : Exception(message), code_(code) {}
    int Code() const noexcept { return code_; }

private:
    int code_;
};

// The serial device went away under a transfer (an unplugged adapter):
// POLLHUP, EIO, or a 0-byte read while readable. The port counts as closed.
class ECommDisconnected : public ESendThreadError {
public:
    ECommDisconnected(const QString& path, int code)
        : ESendThreadError(QStringLiteral("The serial device was disconnected: ") + path, code) {}
};

// Errors of the serial port layer: the message already carries " (Error: %d) ".
class ECommError : public Exception {
public:
    ECommError(const QString& text, int code)
        : Exception(QStringLiteral("%1 (Error: %2) ").arg(text).arg(code)), code_(code) {}
    // "text detail (Error: code) ", then the hint on a line of its own.
    ECommError(const QString& text, const QString& detail, int code, const QString& hint)
        : Exception(QStringLiteral("%1 %2 (Error: %3) ").arg(text, detail).arg(code) +
                    (hint.isEmpty() ? QString() : QLatin1Char('\n') + hint)),
          code_(code) {}
    int Code() const noexcept { return code_; }

private:
    int code_;
};

// Silent abort helper, the counterpart of Delphi's Abort.
[[noreturn]] inline void Abort() { throw EAbort(); }
