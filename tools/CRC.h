// CRC models of the "CRC" box.
#pragma once

#include <QString>
#include <array>
#include <cstdint>

struct TCRCModel {
    QString Name;
    int32_t Width;
    uint32_t Poly;
    uint32_t Init;
    bool RefIn;
    bool RefOut;
    uint32_t XorOut;
    uint32_t Reg;
};

// Taken as listed: "LHA", "XMODEM" and "CRC-32 reverse" are not the
// catalogue models of similar names.
const std::array<TCRCModel, 7>& CRCModels();

// The CRC engine of the main window.
class TCRC {
public:
    TCRCModel CRC = CRCModels()[0];
};
