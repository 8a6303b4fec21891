#include "tools/CRC.h"

const std::array<TCRCModel, 7>& CRCModels() {
    static const std::array<TCRCModel, 7> models{{
        {QStringLiteral("CRC-16 standart"), 16, 0x8005, 0x0000, false, false, 0x0000, 0},
        {QStringLiteral("LHA"), 16, 0x4003, 0xFFFF, false, false, 0x0000, 0},
        {QStringLiteral("CRC-16/CITT"), 16, 0x1021, 0xFFFF, false, false, 0x0000, 0},
        {QStringLiteral("XMODEM"), 16, 0x8408, 0x0000, true, true, 0x0000, 0},
        {QStringLiteral("ARC"), 16, 0x8005, 0x0000, true, true, 0x0000, 0},
        {QStringLiteral("CRC-32"), 32, 0x04C11DB7, 0xFFFFFFFF, true, true, 0xFFFFFFFF, 0},
        {QStringLiteral("CRC-32 reverse"), 32, 0xDB710641, 0xFFFFFFFF, true, true, 0xFFFFFFFF, 0},
    }};
    return models;
}
