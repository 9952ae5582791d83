// The engine's scripted mode: a small directive format that test fixtures
// carry to make the engine report what real data cannot (every object
// status and not-processed reason, processing errors, slow progress, failed
// loads, disinfect and delete answers).  A script is a text whose first line
// is exactly kMagic; README.md describes the directives.
//
// Parsing is a pure function over a bounded text; nothing here talks to the
// kernel.  The engine runs the steps of an object script (scan.cpp) and
// applies the load directives of the script in the bases folder (engine.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vxengine::script {

constexpr std::string_view kMagic = "#!vxengine-script";
// The name of the script in a bases folder.
constexpr const char* kBasesScriptName = "engine.script";

// Bounds of a script: longer texts, more steps or larger values are errors.
constexpr size_t kMaxText = 64u << 10;
constexpr size_t kMaxSteps = 4096;
constexpr size_t kMaxToken = 1024;
constexpr uint32_t kMaxTicks = 100000;
constexpr uint32_t kMaxSleepMs = 10000;
constexpr uint32_t kMaxLevel = 64;
// A wait ticks every kWaitTickMs milliseconds, kMaxTicks times at most.
constexpr uint32_t kWaitTickMs = 10;

enum class Op {
  Status,  // an object status message
  Begin,   // an object-begin message for a nested object
  Tick,    // progress ticks, each after an optional sleep
  Ask,     // an action request: disinfect (0xF0800) or QBAction (0xF0C00, 0xF0C01)
  Mask,    // the process status mask that the scan ends with
  Fail,    // the scan ends with this result code
  Wait,    // progress ticks until a file of a name beside the scripted file is there
};

struct Step {
  Op op = Op::Status;
  uint32_t line = 0;      // line number in the script, for messages
  uint32_t status = 0;    // Status: an OBJSTATUS value
  uint32_t level = 0;     // Status, Begin: nesting level
  bool hasName = false;   // name= replaces the object's name ...
  bool hasEntry = false;  // ... entry= appends "/" and the entry to it
  std::string name;       // Wait: the file's plain name
  std::string entry;
  std::string detect;                                        // Status: the detected name
  uint32_t type = 0, danger = 0, certainty = 0, reason = 0;  // Status
  uint32_t count = 0;                                        // Tick
  uint32_t sleepMs = 0;                                      // Tick
  uint32_t request = 0;                                      // Ask: the request id
  uint32_t value = 0;                                        // Ask: the actions offered; Mask: the bits; Fail: the code
};

// Directives for the engine object, read from the script in a bases folder.
struct LoadDirectives {
  bool failSetSettings = false, failCreateSession = false, failUpdate4 = false, failUpdate8 = false,
       failSetState = false;
  uint32_t setSettingsCode = 0, createSessionCode = 0, update4Code = 0, update8Code = 0, setStateCode = 0;
  uint32_t depth = 0;    // limit depth=: 0 keeps the scan's own
  uint64_t total = 0;    // limit total=: 0 keeps the engine's
  uint32_t objects = 0;  // limit objects=: 0 keeps the engine's
};

struct Script {
  std::vector<Step> steps;
  LoadDirectives load;
};

// True when the data begin with the magic line (kMagic, then "\n" or "\r\n").
bool IsScript(const uint8_t* data, size_t size);

// Parses a whole script text, magic line included.  On failure returns false
// with a message naming the line.
bool Parse(std::string_view text, Script* out, std::string* error);

// OBJSTATUS value of a status name ("INFECTED", "OBJSTATUS_INFECTED") or of
// a number; false for anything else.
bool StatusValue(std::string_view token, uint32_t* out);

// Reads the script of the bases folder `folder` (kBasesScriptName), as the
// engine reads it when its settings name the folder (bases_script.cpp): no
// folder, no such regular file, or a file without the magic line gives no
// directives.  False with `error` (the parser's words, "line 3: unknown
// directive 'x'", or that the file is too large to be read) for a script
// that the engine refuses; the tools that start the engine check the folder
// with it first, so that their refusal names the file and the line.
bool ReadBasesScript(const std::string& folder, LoadDirectives* out, std::string* error);

}  // namespace vxengine::script
