// Bytes as hex text and back, for the clipboard.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

// Upper-case digit pairs; group bytes make one word (1 or 2), words are
// separated by a blank.
QString BytesToHexText(const uint8_t* bytes, int n, int group);

// Text that is only hex digits and blanks, every blank-separated word of
// an even number of digits: its bytes in order. Anything else: nullopt.
std::optional<QByteArray> HexTextToBytes(const QString& text);
