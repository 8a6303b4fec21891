// The editing page's CRC box: a model, a scope (the range part's "Apply To"
// and Begin/End), and the sum of the shown image's bytes in it.
#pragma once

#include "tools/CRC.h"

#include <QObject>

class QBoxLayout;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QWidget;
class TImageWindow;
class TRangeCommands;

class TCRCCommands : public QObject {
public:
    // Builds the box on page below what column holds, lists the models and
    // wires the button.
    TCRCCommands(TImageWindow& window, TRangeCommands& range, QWidget* page, QBoxLayout* column);

    QGroupBox* gbCRC = nullptr;
    QComboBox* cbCRC = nullptr;
    QLineEdit* edCRC = nullptr;
    QPushButton* sbCalculateCRC = nullptr;
    TCRC CRC1;

    void sbCalculateCRCClick();

private:
    TImageWindow& window_;
    TRangeCommands& range_;
};
