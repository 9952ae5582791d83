// The passwords that the engines of a process offer to the archive readers
// for encrypted entries.  A host that has any (a scanning tool given them on
// its command line) hands them over before it creates its engine or forks
// the server that does; forked processes keep them with the rest of their
// memory.  They never pass through the environment, a file or a trace.
#pragma once

#include <string>
#include <vector>

namespace AvEngine {
namespace Server {

// Engines created after this call answer each password request of a reader
// with these passwords in turn (empty ones are dropped); an empty list, the
// default, leaves encrypted entries unopened.  The previous list is wiped.
void SetArchivePasswords(std::vector<std::string> passwords);

}  // namespace Server
}  // namespace AvEngine
