/*
 * Builds the settings dialog in code and moves one grid's appearance into its controls and back.
 * LoadFromGrid fills the controls and remembers the grid, the picker buttons change the font and
 * colours held by the dialog, and BitBtn3Click writes everything to the grid and leaves the dialog
 * open. Nothing reaches the grid before that click, and without a loaded grid the click does
 * nothing. The grid is not owned, so it must outlive the use of the dialog.
 */
#include "image/ui/GridSettings.h"

#include "common/ui/Command.h"
#include "common/ui/Dialogs.h"
#include "common/SysUtils.h"
#include "image/ui/HexGrid.h"

#include <QCheckBox>
#include <QFontInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

// Empty unless set, and shared by all instances; ShowModal then runs exec().
std::function<int(TfrmGridSettings*)> TfrmGridSettings::ShowModalHook;

namespace {

// The option bits this dialog controls; Apply clears just these and keeps the grid's other
// options.
constexpr TGridOptions kLineOptions = goVertLine | goHorzLine | goFixedVertLine | goFixedHorzLine;
// With 256 data columns the grid's two-digit column headers run from 00 to FF.
constexpr int kMaxColCount = 256;
constexpr int kColCountFallback = 8; // an unreadable column count
// The sizes the settings store reads back: within 0..10000, as here.
constexpr int kMaxCellSize = 10000;

// Limits v to lo..kMaxCellSize: with lo = 0, -5 becomes 0 and 20000 becomes 10000. lo must not
// exceed the maximum, as std::clamp requires.
int CellSize(int v, int lo) {
    return std::clamp(v, lo, kMaxCellSize);
}

// QFont reports -1 points when its size was set in pixels; QFontInfo then gives the size of the
// font actually matched.
int PointSize(const QFont& f) {
    return f.pointSize() > 0 ? f.pointSize() : QFontInfo(f).pointSize();
}

QToolButton* Ellipsis(QWidget* parent, const char* name) {
    auto* b = new QToolButton(parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setText(QStringLiteral("..."));
    b->setAutoRaise(true);
    return b;
}

// The field has no validator, so it can hold any text; its readers must cope with what is not a
// number.
QLineEdit* NumberField(QWidget* parent, const char* name) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    e->setMaximumWidth(80);
    return e;
}

} // namespace

// ---- TShape ---------------------------------------------------------------

TShape::TShape(QWidget* parent) : QWidget(parent) {
    // A plain QWidget has no size hint, so without a minimum the layout could squeeze the swatch
    // away.
    setMinimumSize(65, 20);
}

void TShape::SetBrushColor(const QColor& c) {
    if (c == brush_) return;
    brush_ = c;
    update();
}

void TShape::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), pen_);
    // The frame is what the inner fill leaves uncovered: at 65 by 20 with a pen of 2, the brush
    // fills 61 by 16.
    p.fillRect(rect().adjusted(penWidth_, penWidth_, -penWidth_, -penWidth_), brush_);
}

// ---- TfrmGridSettings -----------------------------------------------------

TfrmGridSettings::TfrmGridSettings(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmGridSettings"));
    setWindowTitle(QStringLiteral("Настройка "));

    auto* grid = new QGridLayout;
    // The next free layout row. The lambdas below share it by reference and advance it, so the
    // order of the calls is the order on screen.
    int row = 0;

    Label1 = new QLabel(QStringLiteral("Font:"), this);
    edFont = new QLineEdit(this);
    edFont->setObjectName(QStringLiteral("edFont"));
    edFont->setReadOnly(true);
    sbtFont = Ellipsis(this, "sbtFont");
    grid->addWidget(Label1, row, 0);
    grid->addWidget(edFont, row, 1);
    grid->addWidget(sbtFont, row++, 2);

    auto check = [&](const char* name, const char* text) {
        auto* c = new QCheckBox(QString::fromUtf8(text), this);
        c->setObjectName(QString::fromLatin1(name));
        grid->addWidget(c, row++, 0, 1, 3);
        return c;
    };
    cbVertD = check("cbVertD", "Show vertical lines ");
    cbHorD = check("cbHorD", "Show horizontal lines");
    cbVertA = check("cbVertA", "Show vertical fixed lines");
    cbHorA = check("cbHorA", "Show horizontal fixed lines");

    Label2 = new QLabel(QStringLiteral("Data cells color:"), this);
    shColor = new TShape(this);
    shColor->setObjectName(QStringLiteral("shColor"));
    // This colour and the one for the address cells stand in until LoadFromGrid replaces them.
    shColor->SetBrushColor(QColor(192, 192, 192)); // silver
    sbtColor = Ellipsis(this, "sbtColor");
    grid->addWidget(Label2, row, 0);
    grid->addWidget(shColor, row, 1);
    grid->addWidget(sbtColor, row++, 2);

    Label3 = new QLabel(QStringLiteral("Address cells color"), this);
    shFixColor = new TShape(this);
    shFixColor->setObjectName(QStringLiteral("shFixColor"));
    shFixColor->SetBrushColor(QColor(0, 255, 255)); // aqua
    sbtFixColor = Ellipsis(this, "sbtFixColor");
    grid->addWidget(Label3, row, 0);
    grid->addWidget(shFixColor, row, 1);
    grid->addWidget(sbtFixColor, row++, 2);

    // Label and field are references to the member pointers, so the call itself sets the members.
    auto number = [&](QLabel*& label, const char* text, QLineEdit*& field, const char* name) {
        label = new QLabel(QString::fromLatin1(text), this);
        field = NumberField(this, name);
        grid->addWidget(label, row, 0);
        grid->addWidget(field, row++, 1, Qt::AlignLeft);
        // Each number field calls this handler, though it looks at the column count alone.
        connect(field, &QLineEdit::textChanged, this, [this] { edColCountChange(); });
    };
    number(K, "Column count", edColCount, "edColCount");
    number(Label4, "Fixed column width", edFixColW, "edFixColW");
    number(Label5, "Fixed row height", edFixRowH, "edFixRowH");
    number(Label6, "Default columns widths", edDefColW, "edDefColW");
    number(Label7, "Default rows heights", edDefRowH, "edDefRowH");

    BitBtn3 = new QPushButton(QStringLiteral("Apply"), this);
    BitBtn3->setObjectName(QStringLiteral("BitBtn3"));
    BitBtn3->setIcon(style()->standardIcon(QStyle::SP_DialogApplyButton));
    BitBtn3->setDefault(true);
    BitBtn2 = new QPushButton(QStringLiteral("Close"), this);
    BitBtn2->setObjectName(QStringLiteral("BitBtn2"));
    BitBtn2->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
    // Otherwise Close would become the default button whenever it had the focus, and Enter would
    // close the dialog instead of applying.
    BitBtn2->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(BitBtn3);
    buttons->addWidget(BitBtn2);

    auto* top = new QVBoxLayout(this);
    top->addLayout(grid);
    top->addLayout(buttons);
    // Keeps the dialog at the size its layout asks for; the user cannot resize it.
    top->setSizeConstraint(QLayout::SetFixedSize);

    // Wraps a handler so that a click runs it through RunCommand. The inner lambda copies fn,
    // because the parameter is gone by the time of the click.
    auto command = [](auto fn) { return [fn] { RunCommand(fn); }; };
    connect(sbtFont, &QToolButton::clicked, this, command([this] { sbtFontClick(); }));
    connect(sbtColor, &QToolButton::clicked, this, command([this] { sbtColorClick(); }));
    connect(sbtFixColor, &QToolButton::clicked, this, command([this] { sbtFixColorClick(); }));
    connect(BitBtn3, &QPushButton::clicked, this, command([this] { BitBtn3Click(); }));
    connect(BitBtn2, &QPushButton::clicked, this, &QDialog::reject);

    // The pickers start from the colours the swatches show, even before a grid is loaded.
    dlgColorColor = shColor->BrushColor();
    dlgFixColorColor = shFixColor->BrushColor();
}

void TfrmGridSettings::LoadFromGrid(THexGrid* grid) {
    try {
        EditedGrid = grid;
        FontDialog1Font = grid->Font();
        edFont->setText(FontDialog1Font.family());
        shColor->SetBrushColor(grid->Color());
        shFixColor->SetBrushColor(grid->FixedColor());
        dlgColorColor = shColor->BrushColor();
        dlgFixColorColor = shFixColor->BrushColor();
        const TGridOptions o = grid->Options();
        cbVertD->setChecked(o & goVertLine);
        cbHorD->setChecked(o & goHorzLine);
        cbVertA->setChecked(o & goFixedVertLine);
        cbHorA->setChecked(o & goFixedHorzLine);
        // GridColCount leaves out the fixed columns, which SetGridColCount adds again on Apply.
        edColCount->setText(QString::number(grid->GridColCount()));
        // Column 0 holds the addresses and row 0 the column headers; their sizes are edited apart
        // from the defaults.
        edFixColW->setText(QString::number(grid->ColWidth(0)));
        edDefColW->setText(QString::number(grid->DefaultColWidth()));
        edFixRowH->setText(QString::number(grid->RowHeight(0)));
        edDefRowH->setText(QString::number(grid->DefaultRowHeight()));
    } catch (...) {
        MessageDlgCaption(QStringLiteral("Error"), ExceptionMessage(std::current_exception()),
                          mtError, mbOK);
    }
}

void TfrmGridSettings::sbtFontClick() {
    // A cancelled picker leaves the font as it was, but the field is still refreshed below and now
    // shows the point size too.
    if (const auto f = RunFontDialog(this, FontDialog1Font)) FontDialog1Font = *f;
    // the field keeps its own size: only the typeface follows the picker
    QFont shown = edFont->font();
    shown.setFamily(FontDialog1Font.family());
    shown.setBold(FontDialog1Font.bold());
    shown.setItalic(FontDialog1Font.italic());
    edFont->setFont(shown);
    edFont->setText(FontDialog1Font.family() + QStringLiteral(",  ") +
                    QString::number(PointSize(FontDialog1Font)) + QStringLiteral(" pt"));
}

void TfrmGridSettings::sbtColorClick() {
    if (const auto c = RunColorDialog(this, dlgColorColor)) {
        // The picker's start colour and the swatch change together, since Apply reads the swatch.
        dlgColorColor = *c;
        shColor->SetBrushColor(dlgColorColor);
    }
}

void TfrmGridSettings::sbtFixColorClick() {
    if (const auto c = RunColorDialog(this, dlgFixColorColor)) {
        dlgFixColorColor = *c;
        shFixColor->SetBrushColor(dlgFixColorColor);
    }
}

void TfrmGridSettings::edColCountChange() {
    const auto n = TryStrToInt(edColCount->text());
    // setText fires textChanged and enters this method again, but 256 is not above the limit, so
    // it ends there. Typing 300 leaves 256; text that is no number stays untouched.
    if (n && *n > kMaxColCount) edColCount->setText(QString::number(kMaxColCount));
}

void TfrmGridSettings::BitBtn3Click() {
    THexGrid* g = EditedGrid;
    if (!g) return;
    try {
        g->SetColor(shColor->BrushColor());
        g->SetFixedColor(shFixColor->BrushColor());
        // A font change can widen the address column, so the font goes in before the widths.
        g->SetFont(FontDialog1Font);

        TGridOptions o = g->Options() & ~kLineOptions;
        if (cbVertD->isChecked()) o |= goVertLine;
        if (cbHorD->isChecked()) o |= goHorzLine;
        if (cbVertA->isChecked()) o |= goFixedVertLine;
        if (cbHorA->isChecked()) o |= goFixedHorzLine;
        g->SetOptions(o);

        // typing keeps the count at 256 at most; the grid makes a count below 1 a 1
        const auto cols = TryStrToInt(edColCount->text());
        // 300 gives 256, unreadable text gives 8, and 0 is passed on for the grid to raise to 1.
        g->SetGridColCount(cols ? std::min(*cols, kMaxColCount) : kColCountFallback);

        // the default width sets every column, so the address column follows it
        g->SetDefaultColWidth(CellSize(StrToInt(edDefColW->text()), 0));
        // The grid asks for room for its addresses here, so a small number may come out wider: six
        // digits of 8 pixels need 4 + 48 = 52.
        g->SetColWidth(0, CellSize(StrToInt(edFixColW->text()), 0));
        // a data row needs at least one pixel to show anything
        g->SetDefaultRowHeight(CellSize(StrToInt(edDefRowH->text()), 1));
        // Must follow the default height, which drops all row overrides, the header row's
        // included.
        g->SetRowHeight(0, CellSize(StrToInt(edFixRowH->text()), 0));
    } catch (...) {
        // Settings written before the exception stay in the grid; those after it are not applied.
        MessageDlgCaption(QStringLiteral("Error"), ExceptionMessage(std::current_exception()),
                          mtError, mbOK);
    }
}

int TfrmGridSettings::ShowModal() {
    if (ShowModalHook) return ShowModalHook(this);
    return exec();
}
