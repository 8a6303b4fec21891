/*
 * Turns exceptions that end a command into an error box. RunCommand catches everything and hands
 * it to ShowException, which takes its text from ExceptionMessage.
 */
#include "common/ui/Command.h"
#include "common/ui/Dialogs.h"
#include "common/Exceptions.h"
#include "common/SysUtils.h"

#include <new>

QString ExceptionMessage(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const Exception& ex) {
        // std::bad_alloc must stay ahead of std::exception, its base class, or its own text would
        // never be used.
        return ex.Message();
    } catch (const std::bad_alloc&) {
        return QStringLiteral("Out of memory");
    } catch (const std::exception& ex) {
        return QString::fromLocal8Bit(ex.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

void ShowException(std::exception_ptr e) {
    try {
        // Rethrown just to learn the type; e must not be null.
        std::rethrow_exception(e);
    } catch (const EAbort&) {
        return;
    } catch (...) {
    }
    try {
        MessageDlg(WithFullStop(ExceptionMessage(e)), mtError, mbOK);
    } catch (...) {
        // a failing box must not take the event loop down
    }
}

bool RunCommand(const std::function<void()>& fn) {
    try {
        fn();
        return true;
    } catch (...) {
        ShowException(std::current_exception());
        return false;
    }
}
