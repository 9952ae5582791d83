// What the makers of sample archives share: a text that is no archive,
// and a sample written whole into the directory they make their files in.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace vxtest {

// Forty lines of text that is no archive (1 071 bytes).
inline std::string plain_text() {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + " of a text that is no archive\n";
  return text;
}

// `data` written as file `file` of `dir`; its path.
inline std::filesystem::path write_sample(const std::filesystem::path& dir, const std::string& file,
                                          const std::string& data) {
  std::ofstream(dir / file, std::ios::binary) << data;
  return dir / file;
}

}  // namespace vxtest
