// CRC-32 of ISO-HDLC (the ZIP and zlib CRC: reflected, polynomial 0xEDB88320).
// Starting from 0 and chaining calls over consecutive pieces gives the CRC of
// the whole.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx::crc {

// Reference form, bit by bit without a table.
uint32_t crc32_bitwise(uint32_t crc, const uint8_t* data, size_t len);

// Table-driven form (same values), used on bulk data.
uint32_t crc32(uint32_t crc, const uint8_t* data, size_t len);

// Raw update of a complemented running value (no pre/post complement): the
// form kept while data streams by (start from 0xFFFFFFFF, complement at the end).
uint32_t crc32_update_raw(uint32_t state, const uint8_t* data, size_t len);

// The 256-entry table (entry n is the CRC register after byte n).
const uint32_t* crc32_table();

}  // namespace vx::crc
