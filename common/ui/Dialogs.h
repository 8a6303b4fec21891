// Every modal box and picker goes through these seams, so tests can answer
// them and never block.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/DialogTypes.h"

class QAbstractButton;
class QMessageBox;
class QWidget;

struct TMessageBox {
    QString Caption; // empty: the application title
    QString Text;
    TMsgDlgType Kind = mtInformation;
    TMsgDlgButtons Buttons = mbOK;
};

using MessageHandler = std::function<int(const TMessageBox&)>;

// Shows a modal box and returns the TModalResult of the pressed button.
int MessageDlg(const QString& text, TMsgDlgType kind, TMsgDlgButtons buttons);
int MessageDlgCaption(const QString& caption, const QString& text, TMsgDlgType kind,
                      TMsgDlgButtons buttons);

// Installs a handler (empty: the real boxes); returns the previous one.
MessageHandler SetMessageHandler(MessageHandler handler);

// The real box for a request, not yet shown, and its buttons in order with
// their TModalResult. Its text is plain text: file names, chip answers and
// settings values must never be taken for markup.
struct TRealMessageBox {
    std::unique_ptr<QMessageBox> Box;
    std::vector<std::pair<QAbstractButton*, int>> Buttons;
};
TRealMessageBox MakeMessageBox(const TMessageBox& box, QWidget* parent);

// A tooltip that shows text as it is. Qt takes a tooltip that might be rich
// text for rich text, so the text goes escaped into a rich-text frame.
QString PlainToolTip(const QString& text);

// The title of the program's message boxes ("Kel-Vora").
QString ApplicationTitle();
void SetApplicationTitle(const QString& title);

// File dialogs: return the chosen name, or nullopt when cancelled.
struct TFileDialogRequest {
    bool Save = false;
    QString Title;
    QString Filter; // Qt filter string "Hex files (*.hex);;All files (*)"
    QString InitialName;
    QString DefaultExt; // without the dot
    int FilterIndex = 0;
    bool OverwritePrompt = false;
    bool FileMustExist = false;
};
using FileDialogHandler = std::function<std::optional<QString>(const TFileDialogRequest&)>;
std::optional<QString> RunFileDialog(QWidget* parent, const TFileDialogRequest& req);
FileDialogHandler SetFileDialogHandler(FileDialogHandler handler);

// The font and colour pickers: return the picked value, nullopt when cancelled.
using FontDialogHandler = std::function<std::optional<QFont>(const QFont& initial)>;
using ColorDialogHandler = std::function<std::optional<QColor>(const QColor& initial)>;
std::optional<QFont> RunFontDialog(QWidget* parent, const QFont& initial);
std::optional<QColor> RunColorDialog(QWidget* parent, const QColor& initial);
FontDialogHandler SetFontDialogHandler(FontDialogHandler handler);
ColorDialogHandler SetColorDialogHandler(ColorDialogHandler handler);
