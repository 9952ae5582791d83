/*
 * Supplies the helpers that the tests share: a temporary directory tied to an object's lifetime,
 * checks that turn a raised error into a gtest result, and a text form of a value tree. The two
 * checks run a callable and report what it raised instead of letting the exception escape. Dump
 * and dump_value call each other to walk nested sets.
 */
#include "test_util.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vzqtest {

TempDir::TempDir() {
  // mkdtemp needs the six trailing X characters and overwrites them in place, so the template must
  // be a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vzqconfig-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code remove_all reports failure there instead of throwing filesystem_error,
  // which must not leave a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
  std::string full = path_ + "/" + name;
  std::ofstream out(full, std::ios::binary);
  out << text;
  // A failed open also sets the stream's fail state, so this covers a missing parent directory
  // too.
  if (!out) throw std::runtime_error("cannot write " + full);
  return full;
}

::testing::AssertionResult RaisesConfigError(const std::function<void()>& f, const ExpectedError& want) {
  try {
    f();
  } catch (const VzqConfig::ConfigError& e) {
    std::string got = "code " + std::to_string(e.code) + ", section '" + e.section + "', key '" + e.key +
                      "', message '" + e.message + "'";
    // The code is compared every time, the other fields only when given.
    if (e.code != want.code || (want.section && e.section != want.section) || (want.key && e.key != want.key) ||
        (want.message && e.message != want.message)) {
      return ::testing::AssertionFailure() << "raised " << got;
    }
    return ::testing::AssertionSuccess();
  } catch (const QXPARAM::Error& e) {
    return ::testing::AssertionFailure() << "raised QXPARAM::Error " << e.code_;
  } catch (...) {
    return ::testing::AssertionFailure() << "raised something else";
  }
  // Reached only when f returns normally.
  return ::testing::AssertionFailure() << "raised nothing";
}

::testing::AssertionResult RaisesTreeError(const std::function<void()>& f, int32_t code) {
  try {
    f();
  } catch (const QXPARAM::Error& e) {
    // A right type with a wrong code is still a failure, and the actual code is reported.
    if (e.code_ == code) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "raised QXPARAM::Error " << e.code_;
  } catch (const VzqConfig::ConfigError& e) {
    return ::testing::AssertionFailure() << "raised ConfigError " << e.code << " " << e.message;
  } catch (...) {
    return ::testing::AssertionFailure() << "raised something else";
  }
  return ::testing::AssertionFailure() << "raised nothing";
}

namespace {

// The kind code decides the cast. Text is not escaped, so a string holding quotes or commas can
// look like structure.
std::string dump_value(const QXPARAM::Value* v) {
  // Slots added by growing a list are null.
  if (!v) return "<empty>";
  switch (v->GetType()) {
    case QXPARAM::kString:
      return "'" + std::string(static_cast<const QXPARAM::StringValue*>(v)->GetValue()) + "'";
    case QXPARAM::kArray: {
      auto* a = static_cast<const QXPARAM::ArrayValue*>(v);
      std::string s = "[";
      for (unsigned i = 0; i < a->GetSize(); ++i) s += (i ? "," : "") + dump_value(a->GetAt(i));
      return s + "]";
    }
    case QXPARAM::kParams:
      return Dump(static_cast<const QXPARAM::ParamsValue*>(v)->GetValue());
    default:
      return "?";
  }
}

}  // namespace

std::string Dump(const QXPARAM::Params& params) {
  std::vector<std::string> names;
  // Names come in byte order, so equal sets give equal text whatever the order of insertion.
  params.GetParamsNames(names);
  std::string s = "{";
  bool first = true;
  for (const auto& n : names) {
    s += (first ? "" : ",") + n + ":" + dump_value(params.GetParam(n, true));
    first = false;
  }
  return s + "}";
}

}  // namespace vzqtest
