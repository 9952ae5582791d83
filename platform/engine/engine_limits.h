// Limits of the scanning-engine stand-in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vxengine {
// A base file larger than this is refused as damaged rather than read.
constexpr uint64_t kMaxBaseFileSize = 64u << 20;
// At most this many detection records are kept.
constexpr size_t kMaxSignatures = 1u << 20;
// Objects are read in chunks of this size (one progress tick per chunk).
constexpr uint32_t kChunkSize = 64u << 10;
// Named memory objects are the files of this directory (POSIX shared memory).
constexpr const char* kMemoryObjectDir = "/dev/shm";
constexpr size_t kMaxMemoryObjects = 1u << 16;
}  // namespace vxengine
