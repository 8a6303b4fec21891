/*
 * Puts message boxes and the file, font and colour pickers behind replaceable handlers. Each
 * request first looks at its handler slot: an installed handler answers and no widget is made,
 * otherwise the Qt dialog runs modally. The slots and the title are process-wide and have no lock,
 * so they belong to the GUI thread like the dialogs themselves. A handler must be installed before
 * the request that it is to answer.
 */
#include "common/ui/Dialogs.h"

#include <QApplication>
#include <QColorDialog>
#include <QFileDialog>
#include <QFontDialog>
#include <QMessageBox>
#include <QPushButton>

namespace {

// A function-local static is built at first use, so a handler can be installed even while other
// files' statics are still being initialised.
MessageHandler& Handler() {
    static MessageHandler h;
    return h;
}
FileDialogHandler& FileHandler() {
    static FileDialogHandler h;
    return h;
}
FontDialogHandler& FontHandler() {
    static FontDialogHandler h;
    return h;
}
ColorDialogHandler& ColorHandler() {
    static ColorDialogHandler h;
    return h;
}

} // namespace

// Builds the box without running it. The button pointers belong to the box and are valid only
// while Box lives; moving the result keeps them valid, since the box itself stays where it is.
TRealMessageBox MakeMessageBox(const TMessageBox& box, QWidget* parent) {
    TRealMessageBox real{std::make_unique<QMessageBox>(parent), {}};
    QMessageBox& mb = *real.Box;
    mb.setWindowTitle(box.Caption.isEmpty() ? ApplicationTitle() : box.Caption);
    mb.setTextFormat(Qt::PlainText);
    mb.setText(box.Text);
    switch (box.Kind) {
    case mtWarning: mb.setIcon(QMessageBox::Warning); break;
    case mtError: mb.setIcon(QMessageBox::Critical); break;
    case mtInformation: mb.setIcon(QMessageBox::Information); break;
    case mtConfirmation: mb.setIcon(QMessageBox::Question); break;
    case mtCustom: mb.setIcon(QMessageBox::NoIcon); break;
    }
    struct B {
        TMsgDlgBtn flag;
        const char* text;
        QMessageBox::ButtonRole role;
        int result;
    };
    // The order of the rows sets the order of Buttons, whatever the order of the flags in the
    // request. The default button and the results for a closed box depend on it.
    static const B all[] = {
        {mbYes, "&Yes", QMessageBox::YesRole, mrYes},
        {mbNo, "&No", QMessageBox::NoRole, mrNo},
        {mbOK, "OK", QMessageBox::AcceptRole, mrOk},
        {mbSave, "&Save", QMessageBox::AcceptRole, mrSave},
        {mbDiscard, "&Discard", QMessageBox::DestructiveRole, mrDiscard},
        {mbCancel, "Cancel", QMessageBox::RejectRole, mrCancel},
        {mbAbort, "&Abort", QMessageBox::RejectRole, mrAbort},
        {mbRetry, "&Retry", QMessageBox::AcceptRole, mrRetry},
        {mbIgnore, "&Ignore", QMessageBox::AcceptRole, mrIgnore},
        {mbAll, "&All", QMessageBox::AcceptRole, mrAll},
    };
    auto& made = real.Buttons;
    for (const B& b : all) {
        if (box.Buttons & b.flag) {
            QPushButton* p = mb.addButton(QString::fromLatin1(b.text), b.role);
            made.emplace_back(p, b.result);
            // The first button made answers Enter: Yes for mbYes | mbNo, Abort for mbAbort |
            // mbRetry | mbIgnore.
            if (made.size() == 1) mb.setDefaultButton(p);
        }
    }
    // A request with no known flag still gets a button, so Buttons is never empty and ShowRealBox
    // can rely on its last element.
    if (made.empty()) made.emplace_back(mb.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole), mrOk);
    return real;
}

namespace {

int ShowRealBox(const TMessageBox& box) {
    const TRealMessageBox real = MakeMessageBox(box, QApplication::activeWindow());
    // The return value of exec is not used: for buttons added by text and role it is no
    // TModalResult, so the result is found through clickedButton.
    real.Box->exec();
    for (auto& [btn, res] : real.Buttons)
        if (real.Box->clickedButton() == btn) return res;
    // closed by Escape: the last escape-like button, as the VCL does
    for (auto& [btn, res] : real.Buttons)
        if (res == mrCancel || res == mrAbort || res == mrNo) return res;
    // Reached when the box was closed without a click and has no Cancel, Abort or No: a box with
    // OK alone gives mrOk.
    return real.Buttons.back().second;
}

} // namespace

namespace {
QString& Title() {
    static QString t = QStringLiteral("Kel-Vora");
    return t;
}
} // namespace

QString ApplicationTitle() { return Title(); }
// MakeMessageBox reads the title when it builds a box, so a change affects later boxes but not one
// already made.
void SetApplicationTitle(const QString& title) { Title() = title; }

QString PlainToolTip(const QString& text) {
    // Framing an empty text would make it non-empty, and Qt would then show a blank tooltip.
    if (text.isEmpty()) return text; // no tooltip
    // The pre style keeps line breaks and runs of blanks, which rich text would otherwise fold.
    // Escaping turns "a<b" into "a&lt;b", which shows as typed.
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() +
           QStringLiteral("</p>");
}

// Returns the previous handler so that a caller can put it back afterwards. The slot is assigned
// right after the move, so its moved-from state is never used.
MessageHandler SetMessageHandler(MessageHandler handler) {
    MessageHandler old = std::move(Handler());
    Handler() = std::move(handler);
    return old;
}

int MessageDlgCaption(const QString& caption, const QString& text, TMsgDlgType kind,
                      TMsgDlgButtons buttons) {
    TMessageBox box{caption, text, kind, buttons};
    // The handler sees the request as it was made: an empty caption stays empty, because the title
    // is filled in only by MakeMessageBox.
    if (Handler()) return Handler()(box);
    return ShowRealBox(box);
}

int MessageDlg(const QString& text, TMsgDlgType kind, TMsgDlgButtons buttons) {
    return MessageDlgCaption(QString(), text, kind, buttons);
}

FileDialogHandler SetFileDialogHandler(FileDialogHandler handler) {
    FileDialogHandler old = std::move(FileHandler());
    FileHandler() = std::move(handler);
    return old;
}

// An installed handler gets the request but not the parent, and its answer is returned unchanged,
// nullopt included.
std::optional<QString> RunFileDialog(QWidget* parent, const TFileDialogRequest& req) {
    if (FileHandler()) return FileHandler()(req);
    QFileDialog dlg(parent, req.Title);
    dlg.setAcceptMode(req.Save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // FileMustExist counts only when opening; without it an open dialog also accepts a name that
    // does not exist yet.
    dlg.setFileMode(req.Save ? QFileDialog::AnyFile
                             : (req.FileMustExist ? QFileDialog::ExistingFile : QFileDialog::AnyFile));
    dlg.setNameFilters(req.Filter.split(QStringLiteral(";;")));
    const QStringList filters = dlg.nameFilters();
    // FilterIndex counts from 0: with "Hex files (*.hex);;All files (*)", 1 selects all files. An
    // index out of range leaves the dialog's own choice.
    if (req.FilterIndex >= 0 && req.FilterIndex < filters.size())
        dlg.selectNameFilter(filters[req.FilterIndex]);
    if (!req.DefaultExt.isEmpty()) dlg.setDefaultSuffix(req.DefaultExt);
    // Qt asks before overwriting unless told otherwise, so the option is set when no prompt is
    // wanted.
    if (!req.OverwritePrompt) dlg.setOption(QFileDialog::DontConfirmOverwrite);
    if (!req.InitialName.isEmpty()) dlg.selectFile(req.InitialName);
    // An accepted dialog without a selection counts as cancelled, which also keeps first() off an
    // empty list.
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return std::nullopt;
    return dlg.selectedFiles().first();
}

FontDialogHandler SetFontDialogHandler(FontDialogHandler handler) {
    FontDialogHandler old = std::move(FontHandler());
    FontHandler() = std::move(handler);
    return old;
}

ColorDialogHandler SetColorDialogHandler(ColorDialogHandler handler) {
    ColorDialogHandler old = std::move(ColorHandler());
    ColorHandler() = std::move(handler);
    return old;
}

std::optional<QFont> RunFontDialog(QWidget* parent, const QFont& initial) {
    if (FontHandler()) return FontHandler()(initial);
    bool ok = false;
    const QFont f = QFontDialog::getFont(&ok, initial, parent);
    // A cancelled getFont still returns a usable font, the initial one, so only ok tells a choice
    // from a cancel.
    if (!ok) return std::nullopt;
    return f;
}

std::optional<QColor> RunColorDialog(QWidget* parent, const QColor& initial) {
    if (ColorHandler()) return ColorHandler()(initial);
    const QColor c = QColorDialog::getColor(initial, parent);
    // The colour picker has no ok flag; it reports a cancel as an invalid colour.
    if (!c.isValid()) return std::nullopt;
    return c;
}
