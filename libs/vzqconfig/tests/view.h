#pragma once

#include <string>

#include "vzqconfig/config_params.h"
#include "vzqconfig/qxparam.h"

namespace vzqtest {

// A section view over a set, named as the loader names it.
class View : public VzqConfig::ParamsIter {
 public:
  View() = default;
  using ParamsIter::operator=;
  View(QXPARAM::Params* set, const std::string& section) : ParamsIter(set) { section_ = section; }
  std::string LastKey() const { return last_key_; }
};

// A set with the given keys; a key given several values holds a list.
inline QXPARAM::Params MakeSet(std::initializer_list<std::pair<const char*, std::initializer_list<const char*>>> keys) {
  QXPARAM::Params p;
  for (const auto& [key, values] : keys) {
    if (values.size() == 1) {
      p.AddParam(key, QXPARAM::StringValue(*values.begin()), true);
    } else {
      QXPARAM::ArrayValue a;
      for (const char* v : values) a.AddValue(QXPARAM::StringValue(v));
      p.AddParam(key, a, true);
    }
  }
  return p;
}

}  // namespace vzqtest
