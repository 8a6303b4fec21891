// "Go to" and "Search" on the shown image, and their two tool windows.
#pragma once

#include <QObject>

class QAction;
class TImageWindow;
class TfrmGoTo;
class TfrmSearch;

class TSearchCommands : public QObject {
public:
    // The windows' buttons trigger the window's actions for "go to", "find"
    // and "find next", so a key bound to them does the same as a click.
    TSearchCommands(TImageWindow& window, QAction* doGoToAddr, QAction* doSearch,
                    QAction* doSearchNext);

    TfrmGoTo* GoToWindow = nullptr;     // created on first use, kept
    TfrmSearch* SearchWindow = nullptr; // created on first use, kept

    void GotoAddrExecute();
    void DoGoToAddrExecute();
    void SearchExecute();
    void DoSearchExecute();
    void DoSearchNextExecute();
    // From the start for 0, else from the element after byte index from.
    void Searching(int from);

private:
    TImageWindow& window_;
    QAction* doGoToAddr_;
    QAction* doSearch_;
    QAction* doSearchNext_;
};
