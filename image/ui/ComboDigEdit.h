// The one-line number field: a key filter, hex or decimal, and a button at
// its right end that switches the notation (H and D glyphs).
#pragma once

#include <QLineEdit>
#include <cstdint>
#include <functional>

class QToolButton;

enum TNotation { ntHEX, ntDEC };

class TComboDigEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit TComboDigEdit(QWidget* parent = nullptr);

    TNotation Notation() const { return notation_; }
    void SetNotation(TNotation n);
    // Up to FFFFFFFFh: a field above 7FFFFFFFh takes 32-bit addresses, and
    // eight hexadecimal digits then read as a Cardinal.
    int64_t MaxValue() const { return maxValue_; }
    void SetMaxValue(int64_t v);
    int64_t Value(); // ParseText first; may throw EConvertError
    void SetValue(int64_t v);
    QString Text() const { return text(); }
    void SetText(const QString& t); // as the program sets it: not filtered

    void UpdateText();
    void ParseText();
    // The key filter: returns the key to insert, or QChar() to discard it.
    // Tries the key on the current text, selection and caret.
    QChar FilterKey(QChar key) const;
    // The same filter on a given text: the selection [pos, pos + selLength) is
    // replaced by the key.
    static QChar FilterKeyOn(const QString& text, int pos, int selLength, QChar key,
                             TNotation notation, int64_t maxValue);

    QToolButton* Button() const { return button_; }
    void ButtonClick();

    std::function<void(TComboDigEdit*)> OnChange;
    std::function<void(TComboDigEdit*)> OnExit;
    std::function<void(TComboDigEdit*, QChar& key)> OnKeyPress;
    std::function<void(TComboDigEdit*)> OnButtonClick;

    static QImage Glyph(TNotation n); // 16x16, H or D

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void inputMethodEvent(QInputMethodEvent* e) override;

private:
    void Change();
    void DoExit();
    void TypeKey(QChar key);        // OnKeyPress, then the filter
    void InsertFiltered(QChar key); // the filter, then the base's insertion

    bool inExit_ = false;

    TNotation notation_ = ntHEX;
    int64_t maxValue_ = 2147483647;
    int64_t value_ = 0;
    QToolButton* button_ = nullptr;
};
