// What makes a cabinet set one that a process may keep (vx/set_memory.h):
// the digest of a member's reading, whether a set reads alike from each of
// its members, and where a reading falls short of the set.
//
// A set is read whole from any of its members: back to its first cabinet,
// then forward to its last (Archive::open), kMaxVolumes members at most.
// The answer SetMemory keeps is the one a reading from that member would
// give, for a set whose reading is the same from every member
// (reads_alike_from_each_volume): its first cabinet names no previous one,
// each cabinet names the next by the very name under which that one was
// opened and is named back by it the same way.  A member whose set does not
// read so is never answered from memory.
#pragma once

#include "vx/cab_format.h"
#include "vx/set_memory.h"

namespace vx::cab {

// The MD5 of everything read_cabinet read of a cabinet file (header,
// neighbour names, folder and block records, file records), each field at a
// fixed width and each name with its length: two readings of a file with
// the same digest list and chain alike.
using Digest = ReadingDigest;
Digest cabinet_digest(const Cabinet& c);

// Whether an opening of the set `a` from any one of its volumes reads these
// same volumes in this order, as said above.  False for a single cabinet.
bool reads_alike_from_each_volume(const Archive& a);

// Whether the reading `a` walked back as far as a reading goes (the bound
// on members) and its first cabinet still names a previous one: the set's
// first cabinet lies further back, and no reading that starts there
// reaches the cabinet opened, which is to be read alone.
bool short_of_first(const Archive& a);

// Whether the reading `a` stopped at the bound on members where its last
// cabinet names a next one: that one and those after it lie past the reach
// of every reading of the set that includes these members.
bool cut_at_bound(const Archive& a);

}  // namespace vx::cab
