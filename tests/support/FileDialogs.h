// Scripted answers to the open and save dialogs; records every request.
#pragma once

#include "common/ui/Dialogs.h"

#include <deque>
#include <optional>
#include <vector>

// Takes over the file dialog handler for its lifetime, logging each request and handing out the
// queued answers first to last.
class ScriptedFileDialogs {
public:
    ScriptedFileDialogs() {
        prev_ = SetFileDialogHandler([this](const TFileDialogRequest& r) {
            requests.push_back(r);
            std::optional<QString> a;
            if (!answers.empty()) {
                a = answers.front();
                answers.pop_front();
            }
            return a;
        });
    }
    // Nested instances must end in reverse order, or a handler pointing at a dead object comes
    // back.
    ~ScriptedFileDialogs() { SetFileDialogHandler(std::move(prev_)); }
    // The handler captures this, so the object must stay where it was built.
    ScriptedFileDialogs(const ScriptedFileDialogs&) = delete;
    ScriptedFileDialogs& operator=(const ScriptedFileDialogs&) = delete;

    std::vector<TFileDialogRequest> requests;
    std::deque<std::optional<QString>> answers; // none left: cancelled

private:
    FileDialogHandler prev_;
};
