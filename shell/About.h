// The about box: title and release date over a blue-to-black gradient.
#pragma once

#include "common/ui/NoCloseDialog.h"

#include <QColor>
#include <functional>
#include <vector>

class QLabel;
class QPushButton;

// The colour of every client row, top to bottom, for a client height.
std::vector<QColor> AboutGradientRows(int height);

class TfrmAbout : public TNoCloseDialog {
    Q_OBJECT
public:
    explicit TfrmAbout(QWidget* owner = nullptr);

    QLabel* Label1 = nullptr; // release date
    QLabel* Label2 = nullptr; // title and version
    QPushButton* BitBtn1 = nullptr;

    // When set, ShowAbout hands the dialog to it instead of exec() (tests).
    static std::function<void(TfrmAbout*)> ShowModalHook;

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    void FormPaint();
    void PlaceControls();
};

// AboutExecute's body: create, show modally, release.
void ShowAbout(QWidget* owner);
