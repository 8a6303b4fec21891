// Every modal box and picker goes through these seams, so tests can answer
// them and never block.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "common/DialogTypes.h"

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
