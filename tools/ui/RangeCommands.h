// The editing page's element operations and range fields: the "Constant:"
// row, the eight operation buttons, "Apply To" and the "Range" box. They
// work on the shown image through the window's narrow interface.
#pragma once

#include <QObject>
#include <cstdint>

class QBoxLayout;
class QChar;
class QGroupBox;
class QPushButton;
class QRadioButton;
class QWidget;
class TComboDigEdit;
class TImageWindow;

class TRangeCommands : public QObject {
public:
    // Builds the controls on page, one below the other in column, and wires them.
    TRangeCommands(TImageWindow& window, QWidget* page, QBoxLayout* column);
    ~TRangeCommands() override;

    uint16_t EditConstant = 0;
    void (TRangeCommands::*EditAction)(int index) = nullptr; // the element operation of one click

    TComboDigEdit* edConstant = nullptr;
    QPushButton* SpeedButtons[8] = {};
    QGroupBox* rgRange = nullptr;
    QRadioButton* rgRangeItems[3] = {};
    QGroupBox* GroupBox1 = nullptr;
    TComboDigEdit *edBegin = nullptr, *edEnd = nullptr, *edCount = nullptr;
    QPushButton* sbUpdateGridRange = nullptr;

    // The scope: 0 all, 1 selection, 2 range; -1 when none is checked.
    int rgRangeItemIndex() const;
    void SetRgRangeItemIndex(int i);

    void ClickEditAction(QObject* sender);
    void DoFill(int index);
    void DoAnd(int index);
    void DoOr(int index);
    void DoXor(int index);
    void DoSub(int index);
    void DoAdd(int index);
    void DoMul(int index);
    void DoDiv(int index);
    void ApplyToAll();
    void ApplyToSelection();
    void ApplyToRange();
    void edExit(QObject* sender);
    void edKeyPress(QObject* sender, QChar& key);
    void sbUpdateGridRangeClick();
    // The fields to the shown image's addresses; returns its whole-element
    // count, which the window passes on to an open chip panel.
    int ResetRangeFields();

private:
    TImageWindow& window_;
};
