// CRC-16 of the LZH and ARJ formats: reflected polynomial 0xA001, initial
// value 0, no final XOR.  Feed a stream in pieces by passing the previous
// result back in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx {

uint16_t crc16(uint16_t crc, const uint8_t* data, size_t size);

}  // namespace vx
