// Where exceptions end: every action, slot and event handler that runs a
// command goes through RunCommand, so none crosses Qt's event loop.
#pragma once

#include <QString>
#include <exception>
#include <functional>

// Runs fn; drops EAbort; shows any other failure in the "Kel-Vora" error box.
// Returns true when fn ended normally.
bool RunCommand(const std::function<void()>& fn);

// Shows one caught exception the way RunCommand does (EAbort shows nothing).
void ShowException(std::exception_ptr e);

// The text an exception shows, before the full-stop rule.
QString ExceptionMessage(std::exception_ptr e);
