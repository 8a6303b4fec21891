// Scripted answers to message boxes and pickers; records every box shown.
#pragma once

#include "common/ui/Dialogs.h"

#include <deque>
#include <vector>

class ScriptedResponder {
public:
    ScriptedResponder() {
        // The handler captures this, so the object must stay at its address, which is why copying
        // is deleted below.
        prev_ = SetMessageHandler([this](const TMessageBox& b) {
            boxes.push_back(b);
            // Scripted answers go first, in order, and are not compared with the buttons the box
            // has.
            if (!answers.empty()) {
                const int r = answers.front();
                answers.pop_front();
                return r;
            }
            // default: the first button of the box; an unsaved image is let go
            for (auto [flag, res] : {std::pair{mbOK, mrOk}, {mbYes, mrYes}, {mbDiscard, mrDiscard},
                                     {mbAbort, mrAbort},
                                     {mbRetry, mrRetry}, {mbIgnore, mrIgnore}, {mbNo, mrNo},
                                     {mbCancel, mrCancel}})
                if (b.Buttons & flag) return int(res);
            return int(mrOk);
        });
    }
    // Puts back the handler found at construction, so nested responders must end in reverse order.
    ~ScriptedResponder() { SetMessageHandler(std::move(prev_)); }
    ScriptedResponder(const ScriptedResponder&) = delete;
    ScriptedResponder& operator=(const ScriptedResponder&) = delete;

    std::vector<QString> Texts() const {
        std::vector<QString> t;
        for (const auto& b : boxes) t.push_back(b.Text);
        return t;
    }
    // Forgets the boxes but keeps scripted answers that no box has used yet.
    void Clear() { boxes.clear(); }

    std::vector<TMessageBox> boxes;
    std::deque<int> answers;

private:
    MessageHandler prev_;
};
