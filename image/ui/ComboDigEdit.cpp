#include "image/ui/ComboDigEdit.h"

#include "common/ui/Command.h"
#include "common/SysUtils.h"

#include <QFocusEvent>
#include <QIcon>
#include <QImage>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPixmap>
#include <QToolButton>
#include <algorithm>
#include <optional>

namespace {

constexpr int kButtonWidth = 20;

// A capital letter drawn with 2-pixel strokes: each string is one row, '#' is black.
QImage GlyphFromRows(const char* const rows[16]) {
    QImage img(16, 16, QImage::Format_RGB32);
    img.fill(Qt::white);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16 && rows[y][x]; ++x)
            if (rows[y][x] == '#') img.setPixel(x, y, qRgb(0, 0, 0));
    return img;
}

const char* const kGlyphH[16] = {
    "................", "................", "...##......##...", "...##......##...",
    "...##......##...", "...##......##...", "...##......##...", "...##########...",
    "...##########...", "...##......##...", "...##......##...", "...##......##...",
    "...##......##...", "...##......##...", "................", "................",
};

const char* const kGlyphD[16] = {
    "................", "................", "...#######......", "...########.....",
    "...##.....##....", "...##......##...", "...##......##...", "...##......##...",
    "...##......##...", "...##......##...", "...##......##...", "...##.....##....",
    "...########.....", "...#######......", "................", "................",
};

QString NotationText(int64_t v, TNotation n) {
    return n == ntHEX ? Format(QStringLiteral("%x"), {static_cast<long long>(v)})
                      : Format(QStringLiteral("%d"), {static_cast<long long>(v)});
}

// The integer conversion; in a field wider than Integer, eight hexadecimal
// digits are a Cardinal and a decimal number may reach FFFFFFFFh.
std::optional<int64_t> TryFieldValue(const QString& text, TNotation n, int64_t maxValue) {
    const auto v = TryStrToInt(n == ntHEX ? QStringLiteral("$") + text : text);
    if (maxValue <= INT32_MAX) {
        if (!v) return std::nullopt;
        return *v;
    }
    if (v) return n == ntHEX ? int64_t(uint32_t(*v)) : int64_t(*v);
    bool ok = false;
    const qulonglong wide = n == ntDEC ? text.trimmed().toULongLong(&ok, 10) : 0;
    if (ok && wide <= 0xFFFFFFFFull) return int64_t(wide);
    return std::nullopt;
}

} // namespace

QImage TComboDigEdit::Glyph(TNotation n) {
    static const QImage h = GlyphFromRows(kGlyphH);
    static const QImage d = GlyphFromRows(kGlyphD);
    return n == ntHEX ? h : d;
}

TComboDigEdit::TComboDigEdit(QWidget* parent) : QLineEdit(parent) {
    setText(QStringLiteral("0"));

    button_ = new QToolButton(this);
    button_->setObjectName(QStringLiteral("Button"));
    button_->setFocusPolicy(Qt::NoFocus); // a click must not make the field lose the focus
    button_->setCursor(Qt::ArrowCursor);
    button_->setIconSize(QSize(16, 16));
    button_->setIcon(QIcon(QPixmap::fromImage(Glyph(notation_))));
    setTextMargins(0, 0, kButtonWidth + 2, 0);

    connect(this, &QLineEdit::textChanged, this, [this] { RunCommand([this] { Change(); }); });
    connect(button_, &QToolButton::clicked, this,
            [this] { RunCommand([this] { ButtonClick(); }); });
}

void TComboDigEdit::SetNotation(TNotation n) {
    notation_ = n;
    button_->setIcon(QIcon(QPixmap::fromImage(Glyph(n))));
    UpdateText();
}

void TComboDigEdit::SetMaxValue(int64_t v) {
    maxValue_ = v;
    if (Value() > maxValue_) SetValue(maxValue_);
}

int64_t TComboDigEdit::Value() {
    ParseText();
    return value_;
}

void TComboDigEdit::SetValue(int64_t v) {
    value_ = std::min(v, maxValue_);
    UpdateText();
}

void TComboDigEdit::SetText(const QString& t) {
    setText(t);
}

void TComboDigEdit::UpdateText() {
    setText(NotationText(value_, notation_));
}

void TComboDigEdit::ParseText() {
    if (text().isEmpty()) {
        value_ = 0;
        setText(QStringLiteral("0"));
        return;
    }
    // A value the program set below 0 (End of an empty image at address 0)
    // shows as FFFFFFFF, which a wide field would read as a Cardinal.
    if (maxValue_ > INT32_MAX && value_ < 0 && text() == NotationText(value_, notation_)) return;
    if (const auto v = TryFieldValue(text(), notation_, maxValue_)) {
        value_ = *v;
        return;
    }
    value_ = StrToInt(notation_ == ntHEX ? QStringLiteral("$") + text() : text()); // the error
}

QChar TComboDigEdit::FilterKey(QChar key) const {
    int pos = cursorPosition();
    int selLen = 0;
    if (hasSelectedText()) {
        pos = selectionStart();
        selLen = static_cast<int>(selectedText().size());
    }
    return FilterKeyOn(text(), pos, selLen, key, notation_, maxValue_);
}

QChar TComboDigEdit::FilterKeyOn(const QString& text, int pos, int selLength, QChar key,
                                 TNotation notation, int64_t maxValue) {
    if (key.unicode() < 32) return key;
    const ushort u = key.unicode();
    const bool digit = u >= '0' && u <= '9';
    if (notation == ntDEC) {
        if (!digit) return QChar();
    } else {
        if (u >= 'a' && u <= 'f')
            key = QChar(u - 'a' + 'A');
        else if (!digit && !(u >= 'A' && u <= 'F'))
            return QChar();
    }

    QString copy = text;
    pos = std::clamp(pos, 0, static_cast<int>(copy.size()));
    copy.remove(pos, selLength);
    copy.insert(pos, key);

    const auto v = TryFieldValue(copy, notation, std::max<int64_t>(maxValue, int64_t(INT32_MAX) + 1));
    if (!v) return QChar();
    // compared as Delphi compares a Cardinal with an Integer: both widened
    if (static_cast<int64_t>(static_cast<uint32_t>(*v)) > maxValue) return QChar();
    if (copy.size() > NotationText(maxValue, notation).size()) return QChar();
    return key;
}

void TComboDigEdit::ButtonClick() {
    Change();
    ParseText();
    SetNotation(notation_ == ntHEX ? ntDEC : ntHEX);
    if (OnButtonClick) OnButtonClick(this);
}

void TComboDigEdit::Change() {
    if (OnChange) OnChange(this);
    if (!text().isEmpty()) ParseText();
}

void TComboDigEdit::DoExit() {
    ParseText();
    if (OnExit) OnExit(this);
}

void TComboDigEdit::InsertFiltered(QChar key) {
    key = FilterKey(key);
    if (!key.isNull()) insert(QString(key)); // the base then runs Change
}

void TComboDigEdit::TypeKey(QChar key) {
    if (OnKeyPress && !RunCommand([&] { OnKeyPress(this, key); })) return;
    // a control key made up by a handler has no key of the base to go to: dropped
    if (key.isNull() || key.unicode() < 32) return;
    InsertFiltered(key);
}

void TComboDigEdit::keyPressEvent(QKeyEvent* e) {
    const QString t = e->text();
    if (t.isEmpty() || isReadOnly()) { // navigation and Delete: no character
        QLineEdit::keyPressEvent(e);
        return;
    }
    QChar key = t.front();
    // shortcuts reach the handler as the control character Delphi would see
    const ushort up = key.toUpper().unicode();
    if (e->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) {
        if (up < 'A' || up > 'Z') { // not a character key: a shortcut for the base
            QLineEdit::keyPressEvent(e);
            return;
        }
        key = QChar(up - 'A' + 1);
    }
    if (key.unicode() < 32) {
        QChar k = key;
        if (OnKeyPress && !RunCommand([&] { OnKeyPress(this, k); })) {
            e->accept();
            return;
        }
        if (k == key) { // control keys and clipboard shortcuts pass untouched
            QLineEdit::keyPressEvent(e);
            return;
        }
        if (!k.isNull() && k.unicode() >= 32) InsertFiltered(k);
        e->accept();
        return;
    }
    for (QChar c : t)
        TypeKey(c);
    e->accept(); // a discarded key makes no sound and goes nowhere else
}

void TComboDigEdit::inputMethodEvent(QInputMethodEvent* e) {
    const QString commit = e->commitString();
    if (commit.isEmpty() || isReadOnly()) {
        QLineEdit::inputMethodEvent(e);
        return;
    }
    // let the base handle the preedit part; the committed characters are typed ones
    QInputMethodEvent rest(e->preeditString(), e->attributes());
    QLineEdit::inputMethodEvent(&rest);
    for (QChar c : commit)
        TypeKey(c);
    e->accept();
}

void TComboDigEdit::focusOutEvent(QFocusEvent* e) {
    QLineEdit::focusOutEvent(e);
    // switching windows or opening a popup is not leaving the field (the error box itself
    // takes the activation)
    if (e->reason() == Qt::ActiveWindowFocusReason || e->reason() == Qt::PopupFocusReason) return;
    if (inExit_) return;
    inExit_ = true;
    RunCommand([this] { DoExit(); });
    inExit_ = false;
}

void TComboDigEdit::resizeEvent(QResizeEvent* e) {
    QLineEdit::resizeEvent(e);
    const int h = std::max(0, height() - 4);
    button_->setGeometry(width() - kButtonWidth - 2, 2, kButtonWidth, h);
}
