// A notice window the user cannot close; shows the step a long operation is in.
#pragma once

#include "common/ui/NoCloseDialog.h"

class QLabel;

class TfrmMessage : public TNoCloseDialog {
    Q_OBJECT
public:
    explicit TfrmMessage(QWidget* owner = nullptr);

    // Sets the text (CR LF breaks lines), shows the window if hidden and
    // paints it at once, so the text is seen before the next step starts.
    void ShowText(const QString& text);

    QLabel* lbMessage = nullptr;

protected:
    void resizeEvent(QResizeEvent* e) override;
};
