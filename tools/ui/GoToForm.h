// The "Go to" tool window: one address field; the search commands bind its button.
#pragma once

#include <QDialog>

class QPushButton;
class TComboDigEdit;

class TfrmGoTo : public QDialog {
    Q_OBJECT
public:
    explicit TfrmGoTo(QWidget* owner = nullptr);

    TComboDigEdit* edGotoAddr = nullptr;
    QPushButton* bbGoto = nullptr;
    QPushButton* BitBtn2 = nullptr; // hides the window

protected:
    void showEvent(QShowEvent* e) override;
};
