// Hostile directive texts: the parser of the scripted mode bounds every
// value and never reads past the text.
#include <string>
#include <string_view>

#include "script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxengine::script::Script s;
  std::string error;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (vxengine::script::IsScript(data, size)) vxengine::script::Parse(text, &s, &error);
  // Also as a body after the magic line.
  std::string whole = std::string(vxengine::script::kMagic) + "\n" + std::string(text);
  vxengine::script::Parse(whole, &s, &error);
  return 0;
}
