#include "vxbases/mkbases_tool.h"

#include <cstdio>
#include <exception>
#include <new>

#include "common_files/ipc/signal_cleanup.h"
#include "vxbases/bases.h"
#include "vxtools/printable.h"

namespace vxbases {

int RunMkbases(const char* tool, const std::string& description, const std::string& dir) {
  // SIGINT, SIGTERM and SIGHUP remove the new files that are not in place
  // yet and end the tool by that signal: the bases stay as they were.
  namespace SignalCleanup = CommonFiles::Ipc::SignalCleanup;
  (void)SignalCleanup::Install(SignalCleanup::ForkedChild::kIgnoresTerm);
  std::string line;
  try {
    try {
      const std::string text = ReadDescriptionFile(description);
      const Description parsed = ParseDescription(text);
      WriteBases(parsed, dir);
      return 0;
    } catch (const FileError& e) {
      line = e.Text(&vxtools::printable);
    } catch (const Error& e) {
      // The words of a message are plain; the names and words of the
      // description that it quotes are printed escaped as every name is.
      line = vxtools::printable(description) + ": " + vxtools::printable(e.what());
    } catch (const std::bad_alloc&) {
      line = "out of memory";
    } catch (const std::exception& e) {
      line = vxtools::printable(e.what());
    }
  } catch (const std::bad_alloc&) {
    line.clear();  // the line with its path could not be made
  }
  std::fprintf(stderr, "%s: %s\n", tool, line.empty() ? "out of memory" : line.c_str());
  return 1;
}

}  // namespace vxbases
