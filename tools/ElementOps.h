// The eight element operations of the "Data edit" page as loops over a run
// of image bytes, for the large scopes (a 16 MiB image is 16 Mi elements).
#pragma once

#include <cstddef>
#include <cstdint>

enum TElementOp { eoFill, eoAnd, eoOr, eoXor, eoSub, eoAdd, eoMul, eoDiv };

// Applies op with constant c to the whole elements in data[0, count): bytes
// (only the low byte of c is used), or big-endian words when word is set
// (count even). Elements are done in ascending order. A word product that
// reaches 2^31 overflows signed 32-bit arithmetic: the elements before it
// keep their new values, it and the rest are untouched. Returns the number
// of bytes done: count, or the byte offset of the overflowing element.
size_t ApplyElementOp(uint8_t* data, size_t count, bool word, TElementOp op, uint16_t c);

// One element as the per-element definition computes it; false on the
// word-mode multiplication overflow.
bool ElementResult(TElementOp op, bool word, uint16_t v, uint16_t c, uint16_t& out);
