// The Registry contract (IID_REGISTRY): 23 methods, keys are 32-bit handles
// and key 0 is the registry's root key.  Strings are 8-bit text with a
// terminator; sizes count bytes.
#pragma once

#include <cstdint>

#include "framework/kernel.h"

namespace vxreg {

using vx::hOBJ;
using vx::rc_t;
using hKEY = uint32_t;

enum : unsigned {
  OPEN_KEY = 0,                 // (hKEY* out, hKEY key, const char* name, u32 create)
  OPEN_KEY_BY_INDEX = 1,        // (hKEY* out, hKEY key, u32 index, u32 create)
  OPEN_NEXT_KEY = 2,            // (hKEY* out, hKEY key, u32 create)
  CLOSE_KEY = 3,                // (hKEY key)
  GET_KEY_NAME = 4,             // (u32* out size, hKEY key, char* buf, u32 size, u32 full path)
  GET_VALUE = 5,                // (u32* out size, hKEY key, const char* name, u32* type, void* buf, u32 size)
  GET_VALUE_BY_INDEX = 6,       // (u32* out size, hKEY key, u32 index, u32* type, void* buf, u32 size)
  GET_VALUE_NAME_BY_INDEX = 7,  // (u32* out size, hKEY key, u32 index, char* buf, u32 size)
  GET_KEY_NAME_BY_INDEX = 8,    // (u32* out size, hKEY key, u32 index, char* buf, u32 size, u32 full path)
  SET_VALUE = 9,                // (hKEY key, const char* name, u32 type, const void* buf, u32 size, u32 create)
  SET_VALUE_BY_INDEX = 10,      // (hKEY key, u32 index, u32 type, const void* buf, u32 size, u32 create)
  GET_KEY_COUNT = 11,           // (u32* count, hKEY key)
  GET_VALUE_COUNT = 12,         // (u32* count, hKEY key)
  DELETE_KEY = 13,              // (hKEY key, const char* name)
  DELETE_KEY_BY_INDEX = 14,     // (hKEY key, u32 index)
  DELETE_VALUE = 15,            // (hKEY key, const char* name)
  DELETE_VALUE_BY_INDEX = 16,   // (hKEY key, u32 index)
  CLEAN = 17,                   // (hKEY key): deletes every subkey and value of the key
  METHOD18 = 18,                // (uintptr_t, uintptr_t, uintptr_t, uintptr_t): passed on as it stands
  METHOD19,
  METHOD20,
  METHOD21,
  METHOD22,
  METHOD_COUNT = 23
};

using OpenKeyFn = rc_t (*)(hOBJ, hKEY*, hKEY, const char*, uint32_t);
using OpenKeyByIndexFn = rc_t (*)(hOBJ, hKEY*, hKEY, uint32_t, uint32_t);
using OpenNextKeyFn = rc_t (*)(hOBJ, hKEY*, hKEY, uint32_t);
using CloseKeyFn = rc_t (*)(hOBJ, hKEY);
using GetKeyNameFn = rc_t (*)(hOBJ, uint32_t*, hKEY, char*, uint32_t, uint32_t);
using GetValueFn = rc_t (*)(hOBJ, uint32_t*, hKEY, const char*, uint32_t*, void*, uint32_t);
using GetValueByIndexFn = rc_t (*)(hOBJ, uint32_t*, hKEY, uint32_t, uint32_t*, void*, uint32_t);
using GetValueNameByIndexFn = rc_t (*)(hOBJ, uint32_t*, hKEY, uint32_t, char*, uint32_t);
using GetKeyNameByIndexFn = rc_t (*)(hOBJ, uint32_t*, hKEY, uint32_t, char*, uint32_t, uint32_t);
using SetValueFn = rc_t (*)(hOBJ, hKEY, const char*, uint32_t, const void*, uint32_t, uint32_t);
using SetValueByIndexFn = rc_t (*)(hOBJ, hKEY, uint32_t, uint32_t, const void*, uint32_t, uint32_t);
using CountFn = rc_t (*)(hOBJ, uint32_t*, hKEY);
using DeleteByNameFn = rc_t (*)(hOBJ, hKEY, const char*);
using DeleteByIndexFn = rc_t (*)(hOBJ, hKEY, uint32_t);
using CleanFn = rc_t (*)(hOBJ, hKEY);
using Method18Fn = rc_t (*)(hOBJ, uintptr_t, uintptr_t, uintptr_t, uintptr_t);

template <class Fn>
inline Fn method(hOBJ o, unsigned slot) {
  return vx::detail::method<Fn>(o, slot);
}

}  // namespace vxreg
