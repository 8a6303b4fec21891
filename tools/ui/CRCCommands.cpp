// The editing page's CRC box.
#include "tools/ui/CRCCommands.h"

#include "common/ui/Command.h"
#include "common/Exceptions.h"
#include "common/SysUtils.h"
#include "image/ui/ComboDigEdit.h"
#include "image/ui/HexGrid.h"
#include "image/ui/ImageWindow.h"
#include "tools/ui/RangeCommands.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <algorithm>

namespace {

// The byte a read past the data yields; a default above 255 is the read's
// range error.
uint8_t DefaultByte(const THexGrid* g) {
    if (g->DefaultData() > 255) throw ERangeError();
    return uint8_t(g->DefaultData());
}

// Bytes [from, to) of the image: the stored ones, then the default for
// those past the data (or all of them when there is no block).
void FeedBytes(TCRC& crc, const THexGrid* g, int64_t from, int64_t to) {
    if (from >= to) return;
    const int64_t stored = g->Data() ? std::clamp<int64_t>(g->DataCount(), from, to) : from;
    if (stored > from) crc.AddBlock(g->Data() + from, int(stored - from));
    if (to > stored) crc.AddRepeated(DefaultByte(g), to - stored);
}

} // namespace

TCRCCommands::TCRCCommands(TImageWindow& window, TRangeCommands& range, QWidget* page,
                           QBoxLayout* column)
    : window_(window), range_(range) {
    gbCRC = new QGroupBox(QStringLiteral("CRC"), page);
    gbCRC->setObjectName(QStringLiteral("GroupBox2"));
    auto* cl = new QGridLayout(gbCRC);
    cbCRC = new QComboBox(gbCRC);
    cbCRC->setObjectName(QStringLiteral("cbCRC"));
    edCRC = new QLineEdit(gbCRC);
    edCRC->setObjectName(QStringLiteral("edCRC"));
    sbCalculateCRC = new QPushButton(QStringLiteral("Calculate"), gbCRC);
    sbCalculateCRC->setObjectName(QStringLiteral("sbCalculateCRC"));
    // "Type:" before the model list, "Value:" before the result.
    auto* type = new QLabel(QStringLiteral("Type:"), gbCRC);
    type->setObjectName(QStringLiteral("Label6"));
    type->setBuddy(cbCRC);
    auto* value = new QLabel(QStringLiteral("Value:"), gbCRC);
    value->setObjectName(QStringLiteral("Label5"));
    value->setBuddy(edCRC);
    cl->addWidget(type, 0, 0);
    cl->addWidget(cbCRC, 0, 1, 1, 2);
    cl->addWidget(value, 1, 0);
    cl->addWidget(edCRC, 1, 1);
    cl->addWidget(sbCalculateCRC, 1, 2);
    cl->setColumnStretch(1, 1);
    column->addWidget(gbCRC);

    QFont f(QStringLiteral("Courier New"));
    f.setStyleHint(QFont::TypeWriter); // a fixed-pitch stand-in where the face is missing
    f.setFixedPitch(true);
    cbCRC->setFont(f);
    QFont r(QStringLiteral("Arial"));
    r.setStyleHint(QFont::SansSerif);
    r.setBold(true);
    edCRC->setFont(r);
    QPalette p = edCRC->palette();
    p.setColor(QPalette::Base, p.color(QPalette::Button)); // the system menu colour
    edCRC->setPalette(p);

    for (const TCRCModel& m : CRCModels()) cbCRC->addItem(m.Name);
    cbCRC->setCurrentIndex(-1); // no model until the user picks one
    connect(sbCalculateCRC, &QPushButton::clicked, this,
            [this] { RunCommand([this] { sbCalculateCRCClick(); }); });
}

void TCRCCommands::sbCalculateCRCClick() {
    const int model = cbCRC->currentIndex();
    if (model < 0 || model >= int(CRCModels().size())) return;
    THexGrid* g = window_.ShownGrid();
    const int es = g->DataSize() == dsWord ? 2 : 1;
    // The fields are read before the engine is touched, so a text that does
    // not convert leaves everything as it was.
    const int scope = range_.rgRangeItemIndex();
    int64_t b = 0, e = -1;
    if (scope == 2) {
        b = range_.edBegin->Value();
        e = range_.edEnd->Value();
    }
    CRC1.SetCRC(CRCModels()[size_t(model)]);
    CRC1.Start();
    switch (scope) {
    case 0:
        FeedBytes(CRC1, g, 0, g->DataCount());
        break;
    case 1: {
        const TGridRect s = g->Selection();
        const int left = std::max(s.Left, g->FixedCols()), top = std::max(s.Top, g->FixedRows());
        // Each row of the rectangle is a run of consecutive bytes.
        for (int row = top; left <= s.Right && row <= s.Bottom; ++row)
            FeedBytes(CRC1, g, g->CellIndex(left, row), int64_t(g->CellIndex(s.Right, row)) + es);
        break;
    }
    case 2: {
        if (e < b) break;
        // Addresses before and after the image feed the default value.
        const int64_t beg = g->BegAddr(), n = g->ElementCount();
        const int64_t inFirst = std::clamp(b, beg, beg + n),
                      inEnd = std::clamp(e + 1, beg, beg + n);
        if (inFirst > b) CRC1.AddRepeated(DefaultByte(g), (std::min(inFirst, e + 1) - b) * es);
        FeedBytes(CRC1, g, (inFirst - beg) * es, (inEnd - beg) * es);
        if (e + 1 > inEnd) CRC1.AddRepeated(DefaultByte(g), (e + 1 - std::max(inEnd, b)) * es);
        break;
    }
    default:
        break;
    }
    const int digits = CRC1.CRC().Width / 4;
    edCRC->setText(Format(QStringLiteral("%.") + QString::number(digits) + QStringLiteral("x"),
                          {CRC1.Finish()}));
}
