// File names are bytes, and need not be UTF-8. Qt's own conversion
// (QFile::decodeName, QCoreApplication::arguments) puts U+FFFD for every byte
// that is not UTF-8, in any locale, so such a name could neither be opened
// nor written again. Here a QString holds any byte name without loss: valid
// UTF-8 decodes as usual, every other byte B becomes the lone surrogate
// U+DC00 + B, which valid UTF-8 never yields, and encoding gives B back.
// Names are opened only through EncodeFileName, never through QFile.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

QString DecodeFileName(QByteArrayView bytes);
QByteArray EncodeFileName(const QString& name);

// For messages, captions and menus: each byte that is not UTF-8, and each
// control character, as "\xE9".
QString DisplayFileName(const QString& name);

// A file dialog hands back its names through Qt's conversion. Each part of
// the path that holds U+FFFD is looked up in its folder: the one entry that
// reads the same that way is the name meant. A part without such an entry
// (a name being typed) stays as it is.
QString ResolveDialogFileName(const QString& name);
