/*
 * Builds the small search window, which stays open beside the image, and puts the keyboard in its
 * value field when it appears. Find and Find next do nothing by themselves: TSearchCommands
 * connects them after construction and reads edValue when a search runs.
 */
#include "tools/ui/SearchForm.h"

#include "image/ui/ComboDigEdit.h"

#include <QPushButton>
#include <QStyle>

namespace {

constexpr Qt::WindowFlags kToolFrame = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                       Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint;

} // namespace

TfrmSearch::TfrmSearch(QWidget* owner) : QDialog(owner, kToolFrame) {
    setObjectName(QStringLiteral("frmSearch"));
    setWindowTitle(QStringLiteral("Search"));
    setModal(false);
    setFixedSize(386, 38);

    edValue = new TComboDigEdit(this);
    edValue->setObjectName(QStringLiteral("edValue"));
    edValue->SetNotation(ntHEX);
    // The largest 32-bit signed int. A search compares only the low 8 or 16 bits, so 1234 hex
    // finds byte 34 in a byte image.
    edValue->SetMaxValue(2147483647);
    edValue->SetValue(0);
    edValue->setGeometry(8, 8, 129, 23);

    bbFind = new QPushButton(QStringLiteral("Find"), this);
    bbFind->setObjectName(QStringLiteral("bbFind"));
    bbFind->setIcon(style()->standardIcon(QStyle::SP_FileDialogContentsView));
    bbFind->setDefault(true); // Enter in the field searches from the start
    bbFind->setGeometry(144, 7, 75, 25);

    bbFindNext = new QPushButton(QStringLiteral("Find next"), this);
    bbFindNext->setObjectName(QStringLiteral("bbFindNext"));
    bbFindNext->setIcon(style()->standardIcon(QStyle::SP_ArrowForward));
    // Dialog buttons are auto-default unless told otherwise, and a focused one would take Enter
    // from Find.
    bbFindNext->setAutoDefault(false);
    bbFindNext->setGeometry(224, 7, 75, 25);

    BitBtn2 = new QPushButton(QStringLiteral("Close"), this);
    BitBtn2->setObjectName(QStringLiteral("BitBtn2"));
    BitBtn2->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
    BitBtn2->setAutoDefault(false);
    BitBtn2->setGeometry(304, 7, 75, 25);
    // Closing only hides the dialog, as WA_DeleteOnClose is not set, so the pointer
    // TSearchCommands keeps stays valid.
    connect(BitBtn2, &QPushButton::clicked, this, &QWidget::close);
}

void TfrmSearch::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    edValue->setFocus(Qt::ActiveWindowFocusReason);
}
