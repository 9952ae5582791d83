// The kernel's string functions over cStringObj (module PID_STRING):
// ReplaceBuffInPos replaces a range of a string with a text, CompareBuff
// compares a range with a text.  The implementations here are what the
// engine stand-in's module exports; the binding reaches them through the
// kernel (inl_ReplaceBuffInPos, inl_CompareBuff).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/containers.h"

namespace vxrec {

// (string, position, count or 0xFFFF, text, size in bytes or 0 for a
// zero-terminated text, codepage -11/-12 for 8-bit text, 1200 for wide).
using ReplaceBuffInPosFn = vx::rc_t (*)(cStringObj* s, uint32_t pos, uint32_t count, const void* text, uint32_t size,
                                        int32_t codepage);
// (string, position, count, text, size, codepage, flags, reserved): 0 when
// equal, RC_NO_MATCH when not.
using CompareBuffFn = vx::rc_t (*)(const cStringObj* s, uint32_t pos, uint32_t count, const void* text, uint32_t size,
                                   int32_t codepage, uint32_t flags, uint32_t reserved);

vx::rc_t ReplaceBuffInPos(cStringObj* s, uint32_t pos, uint32_t count, const void* text, uint32_t size,
                          int32_t codepage);
vx::rc_t CompareBuff(const cStringObj* s, uint32_t pos, uint32_t count, const void* text, uint32_t size,
                     int32_t codepage, uint32_t flags, uint32_t reserved);

// Decodes a text of the given codepage into wide characters; 8-bit text as
// WidenBytes does.  Reads at most `size` bytes (0: up to the terminator, at
// most 1 MiB).
bool DecodeText(const void* text, uint32_t size, int32_t codepage, std::wstring& out);

// 8-bit text (names of files and archive entries: bytes, in whatever encoding
// their creator used) and wide characters, both ways without loss and
// whatever the locale.  A well-formed UTF-8 sequence stands for its character;
// every other byte B from 0x80 up stands for the lone surrogate 0xDC00 + B,
// which no UTF-8 sequence decodes to.  NarrowWide(WidenBytes(x)) is x for
// every byte string x.
void WidenBytes(const char* text, size_t size, std::wstring& out);
// The inverse: U+DC80 to U+DCFF give their byte, every other character its
// UTF-8 sequence; a value that is no character (another surrogate, above
// U+10FFFF) gives "?".
std::string NarrowWide(const wchar_t* text, size_t size);
// NarrowWide of a string, "" for a string without data or when memory runs
// out: converting a name never fails an operation.
std::string NarrowOrEmpty(const cStringObj& s) noexcept;

}  // namespace vxrec
