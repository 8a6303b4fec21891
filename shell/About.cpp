/*
 * Builds and shows a small fixed-size dialog whose background is painted by hand.
 * AboutGradientRows works out one colour per pixel row, and FormPaint draws them from the current
 * height at each paint. The constructor creates the controls first and then places them with
 * PlaceControls, which also runs on each resize.
 */
#include "shell/About.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <algorithm>
#include <memory>

std::function<void(TfrmAbout*)> TfrmAbout::ShowModalHook;

namespace {

// Nearest integer, halves away from zero; den > 0.
int RoundDiv(int num, int den) {
    // Integer division cuts towards zero, so half of den is added first and negatives are
    // mirrored: 255/2 gives 128 and -255/2 gives -128.
    return num >= 0 ? (2 * num + den) / (2 * den) : -((-2 * num + den) / (2 * den));
}

// Gives exactly start at n = 0 and exactly end at n = last; last must be above 0.
int Blend(int start, int end, int n, int last) {
    return start + RoundDiv((end - start) * n, last);
}

QLabel* MakeLabel(QWidget* parent, const QString& name, const QString& text) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setPixelSize(19);
    f.setBold(true);
    l->setFont(f);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, QColor(0, 255, 255)); // aqua
    l->setPalette(p);
    l->setAutoFillBackground(false); // the gradient shows through
    l->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    return l;
}

} // namespace

std::vector<QColor> AboutGradientRows(int height) {
    const QColor start(0, 0, 255), end(0, 0, 0);
    std::vector<QColor> rows;
    if (height <= 0) return rows;
    rows.reserve(static_cast<size_t>(height));
    // At least two bands, as Blend divides by bands - 1. A height of 1 then gives a band height of
    // 0, and the loop at the end supplies the single row.
    const int bands = std::max(2, std::min(255, height));
    const int bandHeight = height / bands;
    for (int n = 0; n < bands; ++n) {
        const QColor c(Blend(start.red(), end.red(), n, bands - 1),
                       Blend(start.green(), end.green(), n, bands - 1),
                       Blend(start.blue(), end.blue(), n, bands - 1));
        for (int r = 0; r < bandHeight; ++r)
            rows.push_back(c);
    }
    // Rows left over by the division take the end colour: a height of 600 gives 255 bands of 2
    // rows, 510 in all, and 90 more rows of black.
    while (static_cast<int>(rows.size()) < height)
        rows.push_back(end);
    return rows;
}

TfrmAbout::TfrmAbout(QWidget* owner)
    : TNoCloseDialog(owner) {
    setObjectName(QStringLiteral("frmAbout"));
    setWindowTitle(QStringLiteral("About"));
    setFixedSize(480, 203);

    Label2 = MakeLabel(this, QStringLiteral("Label2"),
                       QStringLiteral("Kel-Vora V1.0"));
    Label1 = MakeLabel(this, QStringLiteral("Label1"), QStringLiteral("Released 22 December 2026"));

    BitBtn1 = new QPushButton(QStringLiteral("OK"), this);
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    BitBtn1->setIcon(style()->standardIcon(QStyle::SP_DialogOkButton));
    BitBtn1->setDefault(true);
    connect(BitBtn1, &QPushButton::clicked, this, &QDialog::accept);
    PlaceControls();
}

void TfrmAbout::PlaceControls() {
    const int w = width(), h = height();
    Label2->setGeometry(8, 32, w - 16, 28);
    Label1->setGeometry(8, 72, w - 16, 28);
    // bottom centre, kept at the bottom edge
    const int bw = 75, bh = 25;
    // At 480 x 203 the button lands at x = 202, y = 162, which leaves 16 pixels below it.
    BitBtn1->setGeometry((w - bw) / 2, h - bh - 16, bw, bh);
}

void TfrmAbout::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    PlaceControls();
}

void TfrmAbout::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // Centred anew at each show; without a screen the dialog stays where it is.
    if (const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen())
        move(s->availableGeometry().center() - QPoint(width() / 2, height() / 2));
}

void TfrmAbout::FormPaint() {
    QPainter p(this);
    const std::vector<QColor> rows = AboutGradientRows(height());
    // one fill per run of equal rows
    int y = 0;
    const int n = static_cast<int>(rows.size());
    while (y < n) {
        int e = y + 1;
        while (e < n && rows[e] == rows[y])
            ++e;
        p.fillRect(0, y, width(), e - y, rows[y]);
        y = e;
    }
}

void TfrmAbout::paintEvent(QPaintEvent*) {
    FormPaint();
}



void ShowAbout(QWidget* owner) {
    // The dialog dies when this function returns, so a hook must neither delete it nor keep the
    // pointer.
    auto dlg = std::make_unique<TfrmAbout>(owner);
    if (TfrmAbout::ShowModalHook)
        TfrmAbout::ShowModalHook(dlg.get());
    else
        dlg->exec();
}
