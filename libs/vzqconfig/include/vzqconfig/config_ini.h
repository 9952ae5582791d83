// INI configuration reader: one or more files into a parameter tree.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "vzqconfig/qxparam.h"

namespace VzqConfig {

class Config_Base {
 public:
  virtual ~Config_Base() = default;
  virtual void Load() = 0;
  virtual QXPARAM::Params* GetParams() = 0;
};

class ConfigIni : public Config_Base {
 public:
  // Deepest nesting of sections below the root that a file may build.
  static constexpr size_t kMaxSectionDepth = 64;
  // Most sections and groups that one file may make.
  static constexpr size_t kMaxSections = 1024;
  // Most bytes read of one file.  A configuration file is a few kilobytes;
  // this stops a file that keeps growing from eating the memory.
  static constexpr size_t kMaxFileBytes = size_t{16} << 20;

  explicit ConfigIni(const std::vector<std::string>& files);
  explicit ConfigIni(const char* file);
  ~ConfigIni() override;
  ConfigIni(const ConfigIni&) = delete;
  ConfigIni& operator=(const ConfigIni&) = delete;

  void Load() override;
  QXPARAM::Params* GetParams() override { return &params_; }
  // The section named by the last header read (lower case, as stored); after
  // a failure, the one whose line failed.
  const std::string& current_section() const { return section_; }

  void get_sections(const char* file, QXPARAM::Params* root);
  void store_section(const std::string& section, const std::string& key, const std::string& value,
                     QXPARAM::Params* root);
  QXPARAM::Params* get_params(QXPARAM::Params* set, const std::string& name);
  QXPARAM::Params* create_params_section(QXPARAM::Params* set, const std::string& name);

 private:
  QXPARAM::Params* resolve_section(const std::string& section, QXPARAM::Params* root);
  void store_key(QXPARAM::Params* set, const std::string& section, const std::string& key, const std::string& value);

  QXPARAM::Params params_;
  std::vector<std::string> files_;
  std::FILE* stream_ = nullptr;
  size_t sections_ = 0;  // sets made by the file being read
  std::string section_;  // current section of the file being read
};

}  // namespace VzqConfig
