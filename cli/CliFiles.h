// Image files for the command line: binary or Intel HEX by the ".hex"
// extension, read and written with the program's record code
// (files/RUtilites) and its safe file replacement.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

struct TImageFile {
    std::vector<uint8_t> Data;
    uint32_t Base = 0; // byte address of Data[0]: a HEX file's lowest, 0 for a binary
};

bool IsHexFileName(const QString& name);

// Throws Exception with the program's texts: a file that cannot be opened,
// one too long, a HEX file with a bad record or without data.
TImageFile LoadImageFile(const QString& name, uint8_t fill = 0xFF);

// count bytes from data; base is the HEX address of the first byte.
void SaveImageFile(const QString& name, const uint8_t* data, size_t count, uint32_t base);
