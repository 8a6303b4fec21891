#include "common/ui/MessageForm.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>

TfrmMessage::TfrmMessage(QWidget* owner)
    : TNoCloseDialog(owner) {
    setObjectName(QStringLiteral("frmMessage"));
    setWindowTitle(QStringLiteral("Message"));
    setFixedSize(288, 71);
    setModal(false);
    lbMessage = new QLabel(QStringLiteral("lbMessage"), this);
    lbMessage->setObjectName(QStringLiteral("lbMessage"));
    lbMessage->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    lbMessage->setTextFormat(Qt::PlainText);
    lbMessage->setGeometry(rect());
}

void TfrmMessage::ShowText(const QString& text) {
    QString t = text;
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    lbMessage->setText(t);
    if (!isVisible()) show();
    lbMessage->repaint();
    // the caller's step blocks the event loop next: let the window system
    // take the new frame now, but run no user input in between
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void TfrmMessage::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    lbMessage->setGeometry(rect());
}


