// Recognition of runnable content and executable names over byte buffers:
// the logic behind exeprobe's exported functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace exeprobe {

inline constexpr int32_t kOk = 0;
inline constexpr int32_t kBadArgument = static_cast<int32_t>(0x80000046u);

inline constexpr uint32_t kFlagExtension = 1;   // executable extension
inline constexpr uint32_t kFlagProgram = 2;     // runnable content or a format that can carry code
inline constexpr uint32_t kFlagStreamPart = 4;  // the name has a ":" after its last separator

inline constexpr uint32_t kProbeSize = 512;  // bytes of content looked at
inline constexpr uint8_t kPadByte = 0x0F;
inline constexpr size_t kMaxExtension = 64;

// The key of an extension (without its dot): up to four characters, padded
// with zero bytes, each byte OR-ed with 0x20; the first character is the low
// byte.
uint32_t ExtensionKey(std::string_view after_dot);

// flags = kFlagExtension when the extension ("." included) is in the list.
// Missing arguments or an extension of 3 or more characters without a leading
// "." give kBadArgument; 2 characters or fewer give 0 with flags 0.
int32_t IsExecutableExtension(const char* ext, uint32_t length, uint32_t* flags);

// The extension of a name: from the last "." of its last component up to the
// first ":" after it (or the end), cut to kMaxExtension characters; "." alone
// when the last component has no dot.
std::string ExtractExtension(std::string_view name);

// True when a ":" follows the last "/" or backslash of the name.
bool HasStreamPart(std::string_view name);

// Content tests over the first kProbeSize bytes (shorter data are padded with
// kPadByte).  flags = kFlagProgram or 0; missing arguments or no data give
// kBadArgument.
int32_t IsCodeFormatData(const void* data, uint32_t length, uint32_t* flags);
int32_t IsProgramData(const void* data, uint32_t length, uint32_t* flags);

// The recogniser's own running hash used by the exemption test.
uint32_t OwnHash(const uint8_t* data, size_t size);

// True when the entry name ends, folded to lower case, in one of the small
// program extensions that an archive of a single program is handed on for.
bool IsSingleProgramName(std::string_view name);

}  // namespace exeprobe
