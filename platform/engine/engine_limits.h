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

// Nesting: the top-level object is level 0, the entries of an archive one
// level deeper than the archive.  An archive at the scan's maximum level is
// not opened.  A scan that gives no maximum (a memory object) gets the
// default; none goes deeper than kMaxNesting.
constexpr uint32_t kDefaultMaxNesting = 8;
constexpr uint32_t kMaxNesting = 32;
// Entries of one scan are unpacked while their sizes add up to at most this.
constexpr uint64_t kMaxUnpackedTotal = uint64_t{1} << 30;
// One scan looks at no more objects than this.
constexpr uint32_t kMaxObjects = 1u << 16;
// Entry names are read up to this length.
constexpr uint32_t kMaxEntryName = 4096;
}  // namespace vxengine
