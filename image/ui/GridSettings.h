// The grid settings dialog: font, colours, grid lines, column count and the
// sizes of one grid; "Apply" writes them into that grid.
#pragma once

#include <QColor>
#include <QDialog>
#include <QFont>
#include <QWidget>
#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class THexGrid;

// A filled rectangle with a frame, the colour swatch of the dialog.
class TShape : public QWidget {
    Q_OBJECT
public:
    explicit TShape(QWidget* parent = nullptr);
    QColor BrushColor() const { return brush_; }
    void SetBrushColor(const QColor& c);
    QColor PenColor() const { return pen_; }
    int PenWidth() const { return penWidth_; }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    QColor brush_ = Qt::white;
    QColor pen_ = QColor(128, 0, 0); // maroon
    int penWidth_ = 2;
};

class TfrmGridSettings : public QDialog {
    Q_OBJECT
public:
    explicit TfrmGridSettings(QWidget* owner = nullptr);

    void LoadFromGrid(THexGrid* grid);
    void sbtFontClick();
    void sbtColorClick();
    void sbtFixColorClick();
    void BitBtn3Click();
    void edColCountChange();

    THexGrid* EditedGrid = nullptr; // not owned

    QLabel* Label1 = nullptr;
    QLineEdit* edFont = nullptr;
    QToolButton* sbtFont = nullptr;
    QCheckBox *cbVertD = nullptr, *cbHorD = nullptr, *cbVertA = nullptr, *cbHorA = nullptr;
    QLabel* Label2 = nullptr;
    TShape* shColor = nullptr;
    QToolButton* sbtColor = nullptr;
    QLabel* Label3 = nullptr;
    TShape* shFixColor = nullptr;
    QToolButton* sbtFixColor = nullptr;
    QLabel* K = nullptr;
    QLineEdit* edColCount = nullptr;
    QLabel *Label4 = nullptr, *Label5 = nullptr, *Label6 = nullptr, *Label7 = nullptr;
    QLineEdit *edFixColW = nullptr, *edFixRowH = nullptr, *edDefColW = nullptr,
              *edDefRowH = nullptr;
    QPushButton* BitBtn3 = nullptr; // "Apply"
    QPushButton* BitBtn2 = nullptr; // "Close"

    // What the three pickers hold: FontDialog1's font, dlgColor's and dlgFixColor's colours.
    QFont FontDialog1Font;
    QColor dlgColorColor, dlgFixColorColor;

    // Runs the dialog modally; when ShowModalHook is set, hands the dialog to
    // it instead of exec() (tests) and returns what it returns.
    int ShowModal();
    static std::function<int(TfrmGridSettings*)> ShowModalHook;
};
