// Reading back what an archive reader hands out, in the plug-in tests: the
// whole of an entry's stream and a property as text.
#pragma once

#include <cstdint>
#include <string>

#include "framework/interfaces.h"

namespace vxtest {

// Stream `io` from offset 0 to its end, in reads of `chunk` bytes; *end is
// the answer of the last read: RC_END_OF_DATA, RC_OK when a read brought
// nothing, or the failure that ended it (with the bytes it brought).
inline std::string read_to_end(vx::hOBJ io, vx::rc_t* end, uint32_t chunk = 4096) {
  std::string s;
  std::string buf(chunk, '\0');
  for (uint64_t off = 0;;) {
    uint32_t got = 0;
    *end = vx::io::SeekRead(io, &got, off, buf.data(), chunk);
    s.append(buf, 0, got);  // a failed read may bring the last bytes
    off += got;
    if (got == 0 || *end != vx::RC_OK) return s;
  }
}

// Stream `io` from offset 0 to its end.  A read past the end (the stream's
// RC_OUTSIDE_OBJECT) ends it as well; any other failure gives "<error>".
inline std::string read_all(vx::hOBJ io) {
  vx::rc_t end = vx::RC_OK;
  std::string s = read_to_end(io, &end);
  return vx::failed(end) && end != vx::RC_OUTSIDE_OBJECT ? "<error>" : s;
}

// Property `id` of `obj` read as a string of up to 599 bytes; a failure
// gives the code in angle brackets, as "<NNN>".
inline std::string prop_string(vx::hOBJ obj, uint32_t id) {
  char buf[600] = {};
  uint32_t got = 0;
  vx::rc_t r = vx::GetProperty(obj, &got, id, buf, sizeof buf);
  if (vx::failed(r)) return "<" + std::to_string(static_cast<uint32_t>(r)) + ">";
  return buf;
}

}  // namespace vxtest
