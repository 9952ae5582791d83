// mkbases DESCRIPTION DIR: writes a bases directory from a text description.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "vxbases/bases.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mkbases DESCRIPTION DIR\n");
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "mkbases: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    vxbases::WriteBases(vxbases::ParseDescription(text), argv[2]);
  } catch (const vxbases::Error& e) {
    std::fprintf(stderr, "mkbases: %s: %s\n", argv[1], e.what());
    return 1;
  }
  return 0;
}
