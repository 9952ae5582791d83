// Scripts for the scanning engine stand-in's scripted files.
#pragma once

namespace vxtest {

// The first line of a scripted file: the engine reads the lines after it as
// directives instead of matching the file's bytes.
inline constexpr char kScriptLine[] = "#!vxengine-script\n";

// One object of every kind of event the engine reports: a packed file whose
// entries are clean, encrypted, corrupted, cured, deleted and infected.
inline constexpr char kEveryEventKind[] =
    "status PACKED detect=UPX\n"
    "begin entry=inner level=1\n"
    "status OK entry=inner level=1\n"
    "status ENCRYPTED entry=locked level=1\n"
    "status CORRUPTED entry=broken level=1\n"
    "status CURED entry=cured level=1 detect=Cured.Test type=1 danger=1\n"
    "status DELETED entry=gone level=1\n"
    "status INFECTED entry=bad level=1 detect=Trojan.Test type=1 danger=1\n";

// A script for a bases folder (engine.script) that the engine refuses, and
// the parser's words for it: lines count from the magic line, line 1.
inline constexpr char kBadBasesScript[] = "#!vxengine-script\nlimit depth=2\nlimits total=4096\n";
inline constexpr char kBadBasesScriptError[] = "line 3: unknown directive 'limits'";

}  // namespace vxtest
