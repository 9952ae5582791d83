// The fixed 32-bit layout of the records that the binding hands to the
// engine or receives from it, written field by field in little-endian words.
// The image carries no addresses: the table pointer, string and array data
// pointers and owned-record pointers are written as 0; a string is its
// pointer, length and capacity (characters), an array its pointer, used and
// allocated size in bytes of the layout's element size.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/records.h"

namespace vxrec {

std::vector<uint8_t> Image(const cAVSStatistics& r);
std::vector<uint8_t> Image(const cScanProcessInfo& r);
std::vector<uint8_t> Image(const cObjectInfo& r);
std::vector<uint8_t> Image(const cDetectObjectInfo& r);
std::vector<uint8_t> Image(const cProtectionSettings& r);
std::vector<uint8_t> Image(const cAVSSettings& r);
std::vector<uint8_t> Image(const cAVSUpdateInfo& r);

}  // namespace vxrec
