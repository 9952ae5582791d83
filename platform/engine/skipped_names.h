// The names under which the engine reports objects that it did not read for
// a cause that the binding's generic "not processed" cannot carry.  The
// engine makes them, the scanning commands read them back: both use what is
// here, so the two cannot drift apart.
#pragma once

#include <string>
#include <string_view>

namespace vxengine {

// An entry continued from a volume of its set that is not there: the
// entry's name, then this ("set.a02/file.bin (continued from a missing
// volume)").
inline constexpr const char* kMissingVolumeSuffix = " (continued from a missing volume)";

// A later volume of a set whose entries are scanned, and reported, from
// another file of the set (the one that holds the set's first entry): the
// volume's name, this, that file's name, ")" ("/d/set.a02 (a volume of the
// set scanned from set.arj)").  The file is a sibling of the volume, named
// without a directory.
inline constexpr const char* kVolumeOfSetOpening = " (a volume of the set scanned from ";

inline std::string VolumeOfSetName(std::string const& volume, std::string const& first) {
  return volume + kVolumeOfSetOpening + first + ")";
}

// The file that `reported` names when it is VolumeOfSetName(volume, FILE)
// with a plain file name FILE (not empty, no "/", not "." or ".."); else
// the empty string.  Only the object that was scanned as `volume` itself
// has such a name: the names of the objects below it go on with a "/".
inline std::string VolumeOfSetFirst(std::string_view reported, std::string_view volume) {
  std::string_view const opening = kVolumeOfSetOpening;
  if (reported.size() < volume.size() + opening.size() + 2 || reported.substr(0, volume.size()) != volume ||
      reported.substr(volume.size(), opening.size()) != opening || reported.back() != ')')
    return std::string();
  std::string_view const first =
      reported.substr(volume.size() + opening.size(), reported.size() - volume.size() - opening.size() - 1);
  if (first == "." || first == ".." || first.find('/') != std::string_view::npos) return std::string();
  return std::string(first);
}

// A volume of a set scanned as a named memory object: a memory object has no
// directory in which the other volumes could be found, so the set is not
// read.  The object's name, then this ("vxscan.1.2 (a volume set is not read
// from a memory object)").
inline constexpr const char* kSetInMemorySuffix = " (a volume set is not read from a memory object)";

// `reported` without `suffix` when it ends with it; false otherwise.
inline bool WithoutSuffix(std::string_view reported, std::string_view suffix, std::string* object) {
  if (reported.size() <= suffix.size() || reported.substr(reported.size() - suffix.size()) != suffix) return false;
  object->assign(reported.substr(0, reported.size() - suffix.size()));
  return true;
}

// `reported` without kMissingVolumeSuffix when it ends with it (the name of
// the entry continued from a missing volume); false otherwise.
inline bool ContinuedFromMissingVolume(std::string_view reported, std::string* entry) {
  return WithoutSuffix(reported, kMissingVolumeSuffix, entry);
}

// `reported` without kSetInMemorySuffix when it ends with it (the name of a
// volume of a set scanned as a memory object); false otherwise.
inline bool SetInMemory(std::string_view reported, std::string* object) {
  return WithoutSuffix(reported, kSetInMemorySuffix, object);
}

}  // namespace vxengine
