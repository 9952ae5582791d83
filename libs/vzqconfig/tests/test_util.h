#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vzqconfig/config_error.h"
#include "vzqconfig/qxparam.h"

namespace vzqtest {

// A private temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes text to name inside the directory and returns the full path.
  std::string write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// What a ConfigError must hold; a null field is not compared.
struct ExpectedError {
  int32_t code;
  const char* section;
  const char* key;
  const char* message;
};

// Runs f and checks that it raises exactly this ConfigError.
::testing::AssertionResult RaisesConfigError(const std::function<void()>& f, const ExpectedError& want);
// Runs f and checks that it raises QXPARAM::Error with this code.
::testing::AssertionResult RaisesTreeError(const std::function<void()>& f, int32_t code);

// A compact text of a tree: 'text', [a,b], {name:value,...}.
std::string Dump(const QXPARAM::Params& params);

}  // namespace vzqtest
