// The "Search" tool window: one value field; the search commands bind its buttons.
#pragma once

#include <QDialog>

class QPushButton;
class TComboDigEdit;

class TfrmSearch : public QDialog {
    Q_OBJECT
public:
    explicit TfrmSearch(QWidget* owner = nullptr);

    TComboDigEdit* edValue = nullptr;
    QPushButton* bbFind = nullptr;
    QPushButton* bbFindNext = nullptr;
    QPushButton* BitBtn2 = nullptr; // hides the window

protected:
    void showEvent(QShowEvent* e) override;
};
