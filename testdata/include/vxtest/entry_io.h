// Reading back what an archive reader hands out, in the plug-in tests: the
// whole of an entry's stream and a property as text.
#pragma once

#include <cstdint>
#include <string>

#include "framework/interfaces.h"

namespace vxtest {

// Stream `io` from offset 0 to its end.  A read past the end (the stream's
// RC_OUTSIDE_OBJECT) ends it as well; any other failure gives "<error>".
inline std::string read_all(vx::hOBJ io) {
  std::string s;
  char buf[4096];
  for (uint64_t off = 0;;) {
    uint32_t got = 0;
    vx::rc_t r = vx::io::SeekRead(io, &got, off, buf, sizeof buf);
    if (vx::failed(r)) return r == vx::RC_OUTSIDE_OBJECT ? s : "<error>";
    s.append(buf, got);
    off += got;
    if (got == 0 || r == vx::RC_END_OF_DATA) return s;
  }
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
