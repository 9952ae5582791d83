// The kernel's string functions over cStringObj (module PID_STRING):
// ReplaceBuffInPos replaces a range of a string with a text, CompareBuff
// compares a range with a text.  The implementations here are what the
// engine stand-in's module exports; the binding reaches them through the
// kernel (inl_ReplaceBuffInPos, inl_CompareBuff).
#pragma once

#include <cstdint>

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

// Decodes a text of the given codepage into wide characters; 8-bit text goes
// through the current locale, a byte that does not convert stands for itself.
// Reads at most `size` bytes (0: up to the terminator, at most 1 MiB).
bool DecodeText(const void* text, uint32_t size, int32_t codepage, std::wstring& out);

}  // namespace vxrec
