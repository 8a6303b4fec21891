// The CRC engine of the "CRC" box: the parameterised model (width, poly,
// init, input and output reflection, final xor), table-driven, slicing
// sixteen bytes at a time, with the results of the bit-by-bit definition.
#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <memory>

struct TCRCModel {
    QString Name;
    int32_t Width;   // 1..32
    uint32_t Poly;   // normal form, without its top bit
    uint32_t Init;   // register before the first byte
    bool RefIn;      // each input byte bit-reversed
    bool RefOut;     // register bit-reversed over Width before XorOut
    uint32_t XorOut; // xored into the result
    uint32_t Reg;    // the working register
};

// Taken as listed: "LHA", "XMODEM" and "CRC-32 reverse" are not the
// catalogue models of similar names.
const std::array<TCRCModel, 7>& CRCModels();

class TCRC {
public:
    TCRC(); // holds entry 0 of CRCModels()

    // The current model with its register; writing copies the whole record,
    // register included. A width outside 1..32 is a range error.
    TCRCModel CRC() const;
    void SetCRC(const TCRCModel& model);

    // V with its lowest B bits in reverse order; the bits above stay.
    static uint32_t Reflect(uint32_t v, int b);
    uint32_t WidthMask() const;

    void Start(); // Reg := Init
    void AddByte(uint8_t b);
    void AddBlock(const uint8_t* p, int n); // n of 0 or less adds nothing
    // Feeds n copies of one byte (the default value read past an image).
    void AddRepeated(uint8_t b, int64_t n);
    // The CRC value; Reg stays, so more bytes can follow.
    uint32_t Finish() const;

    struct Tables;

private:
    void Update(const uint8_t* p, size_t n);

    TCRCModel model_;
    // Register as the engine keeps it: reflected in the low Width bits when
    // RefIn, else left-aligned in 32 bits.
    uint32_t reg_ = 0;
    std::shared_ptr<const Tables> tables_;
};
