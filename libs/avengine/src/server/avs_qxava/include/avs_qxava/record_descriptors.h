// The descriptors of this library's record types, for the kernel's record
// services: with them registered, CreateSerializable, DestroySerializable,
// CopySerializable and clearEx work on these records in a real process.
#pragma once

#include <cstdint>

#include "framework/kernel.h"

namespace vxrec {

// The descriptor of a record type of this library, or null.
const vx::SerDescriptor* FindDescriptor(uint32_t id);

// Registers every descriptor with the kernel behind root.  A type the kernel
// already knows by another descriptor is left to it; the first other failure
// is answered, after the remaining types were tried.
vx::rc_t RegisterDescriptors(vx::hOBJ root);

}  // namespace vxrec
