// The image the fault cases save: no two neighbouring bytes alike, so a cut
// or shifted file shows.
#pragma once

#include <cstdint>

inline uint8_t FaultPattern(int i) {
    return uint8_t(i * 7 + 3 + (i >> 8));
}
