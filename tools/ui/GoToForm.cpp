/*
 * Builds a small fixed-size window with an address field and two buttons, and puts the focus in
 * the field whenever it is shown. Only Close is connected here.
 */
#include "tools/ui/GoToForm.h"

#include "image/ui/ComboDigEdit.h"

#include <QPushButton>
#include <QStyle>

namespace {

// CustomizeWindowHint drops the default title bar buttons, so the ones wanted are named one by
// one.
constexpr Qt::WindowFlags kToolFrame = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                       Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint;

} // namespace

TfrmGoTo::TfrmGoTo(QWidget* owner) : QDialog(owner, kToolFrame) {
    setObjectName(QStringLiteral("frmGoTo"));
    setWindowTitle(QStringLiteral("Go to"));
    // The owner window stays usable while this one is open.
    setModal(false);
    setFixedSize(307, 38);

    edGotoAddr = new TComboDigEdit(this);
    edGotoAddr->setObjectName(QStringLiteral("edGotoAddr"));
    edGotoAddr->SetNotation(ntHEX);
    edGotoAddr->SetMaxValue(2147483647);
    edGotoAddr->SetValue(0);
    edGotoAddr->setGeometry(8, 8, 129, 23);

    bbGoto = new QPushButton(QStringLiteral("Go to"), this);
    bbGoto->setObjectName(QStringLiteral("bbGoto"));
    bbGoto->setIcon(style()->standardIcon(QStyle::SP_ArrowRight));
    bbGoto->setDefault(true); // Enter in the field jumps
    bbGoto->setGeometry(144, 7, 75, 25);

    BitBtn2 = new QPushButton(QStringLiteral("Close"), this);
    BitBtn2->setObjectName(QStringLiteral("BitBtn2"));
    BitBtn2->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
    // Otherwise Close would become the default button on taking the focus, and Enter would press
    // it instead of bbGoto.
    BitBtn2->setAutoDefault(false);
    BitBtn2->setGeometry(224, 7, 75, 25);
    connect(BitBtn2, &QPushButton::clicked, this, &QWidget::close);
}

void TfrmGoTo::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    edGotoAddr->setFocus(Qt::ActiveWindowFocusReason);
}
