// mkbases DESCRIPTION DIR: writes a bases directory from a text description.
// Exit status 0 written, 1 not (one line on standard error says why).
#include <csignal>
#include <cstdio>

#include "common_files/util/standard_descriptors.h"
#include "vxbases/mkbases_tool.h"

int main(int argc, char** argv) {
  if (!CommonFiles::Util::HoldClosedStandardDescriptors("mkbases")) return 1;
  if (argc != 3) {
    std::fprintf(stderr, "usage: mkbases DESCRIPTION DIR\n");
    return 1;
  }
  // A file-size limit fails the write that would pass it, which is
  // reported, rather than end the tool without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  return vxbases::RunMkbases("mkbases", argv[1], argv[2]);
}
