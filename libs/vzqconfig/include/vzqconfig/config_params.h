// Typed, validating view of one section of the configuration tree, and the
// cursor that walks a section's groups.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vzqconfig/config_error.h"
#include "vzqconfig/qxparam.h"

namespace VzqConfig {

// Word order of choice tables: letter case is ignored.
struct enum_ltstr {
  bool operator()(const std::string& a, const std::string& b) const;
};
using enum_table = std::map<std::string, int32_t, enum_ltstr>;

// Declared ahead because the friend line in ConfigParams names it, while config.h includes this
// header and so cannot be included from here.
class Config;

// Each getter takes a key, a default text and an element index. Config passes index 0 for single
// values and counts up from 0 for lists, stopping when the getter throws PARAM_NO_INDEX.
class ConfigParams {
 public:
  ConfigParams() = default;

  std::string GetSectionName() const { return section_; }
  std::string GetGroupName() const { return group_; }

  // The text of key at element index, or its default (null: mandatory).
  void GetParamsValue(const std::string& key, const char* def, std::string& out, int32_t index);

  bool Str_To_Bool(const std::string& text);
  int32_t Str_To_Int(const std::string& text, int32_t base);
  double Str_To_Double(const std::string& text);
  void Parse_Comma(const std::string& text, const std::string& separator, std::vector<std::string>& items);

  // Scalars.
  std::string GetString(const char* key, const char* def, int32_t index);
  bool GetBool(const char* key, const char* def, int32_t index);
  int32_t GetInteger(const char* key, const char* def, int32_t index);
  int32_t GetNumber(const char* key, const char* def, int32_t index);
  int32_t GetHexNumber(const char* key, const char* def, int32_t index);
  int32_t GetOctalNumber(const char* key, const char* def, int32_t index);
  double GetDouble(const char* key, const char* def, int32_t index);
  int32_t GetSize(const char* key, const char* def, int32_t index);
  int32_t GetReportLevel(const char* key, const char* def, int32_t index);

  // Lists, choices, actions.
  std::vector<bool> GetBoolArray(const char* key, const char* def, int32_t index);
  std::vector<int32_t> GetNumberArray(const char* key, const char* def, int32_t index);
  std::vector<std::string> GetStringArray(const char* key, const char* def, int32_t index);
  int32_t GetEnum(const char* key, const enum_table& table, const char* def, int32_t index);
  std::pair<std::string, std::string> GetFileAction(const char* key, const char* def, int32_t index);

  // File system, accounts, network.
  std::string GetExistingFile(const char* key, const char* def, int32_t index);
  std::string GetExistingDir(const char* key, const char* def, int32_t index);
  uint32_t GetPWDuser(const char* key, const char* def, int32_t index);
  uint32_t GetPWDgroup(const char* key, const char* def, int32_t index);
  sockaddr_in GetIpAddr(const char* key, const char* def, int32_t index);
  sockaddr_in GetIpPort(const char* key, const char* def, int32_t index);
  sockaddr_in GetListenIpAddr(const char* key, const char* def, int32_t index);
  sockaddr_in GetListenIpPort(const char* key, const char* def, int32_t index);
  uint16_t GetPort(const char* key, const char* def, int32_t index);

 protected:
  // Config::GetSection needs this access: it writes section_ after building the iterator, because
  // a bare set does not carry its own name.
  friend class Config;

  // Being noreturn, it can end a function that returns a value without a return statement after
  // it.
  [[noreturn]] void fail(ConfigErrors code, const std::string& message) const;
  std::string lookup(const char* key, const char* def, int32_t index);
  in_addr_t resolve_host(const std::string& host) const;
  // Shared body of the four address getters.
  sockaddr_in get_address(const char* key, const char* def, int32_t index, bool listen, bool with_port);

  std::string section_;
  std::string group_;
  // Borrowed, null in a default-made view. Config hands in sets that live inside the reader's
  // tree, so a view must not be used once that tree is destroyed.
  QXPARAM::Params* params_ = nullptr;
  std::string last_key_;
};

class ParamsIter : public ConfigParams {
 public:
  struct group_type {
    std::string name;
    // Borrowed as well: copying a group_type copies the pointer, and both copies then refer to the
    // same set.
    QXPARAM::Params* params;
  };

  ParamsIter() = default;
  explicit ParamsIter(QXPARAM::Params* set);
  void operator=(QXPARAM::Params* set);
  ParamsIter(const ParamsIter&) = default;
  ParamsIter& operator=(const ParamsIter&) = default;

  void add_stack_params(const std::string& path, QXPARAM::Params* set);
  void Begin();
  // An empty group list is at its end at once, since 0 >= 0 holds, so a loop over it runs no body.
  bool End() const { return index_ >= groups_.size(); }
  // Only the postfix form exists and it returns nothing, so loops write it++ and cannot use the
  // old position.
  void operator++(int);

  // A caller can index this list with its own counter, stepped together with the cursor from
  // Begin, to reach the set behind the current group.
  const std::vector<group_type>& Groups() const { return groups_; }

 private:
  // Copying a cursor copies this list and the position, but the sets behind the pointers stay
  // shared.
  std::vector<group_type> groups_;
  unsigned index_ = 0;
};

}  // namespace VzqConfig
