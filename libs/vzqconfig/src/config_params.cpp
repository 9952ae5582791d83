/*
 * Turns the text values of a parameter set into typed ones: numbers, flags, lists, enum choices,
 * paths, account ids and IPv4 addresses. The getters fetch their text through lookup, which wraps
 * GetParamsValue, and then convert or check it; a default takes the same path as a stored value,
 * so a malformed default is refused too. GetParamsValue records the key in last_key_, which fail
 * uses to name the key in the ConfigError it throws. ParamsIter flattens a tree of nested sets
 * into a list once, then Begin and the increment move params_ and group_ along it.
 */
#include "vzqconfig/config_params.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <charconv>
#include <cfloat>
#include <cstring>
#include <limits>

#include "vzqconfig/text.h"

namespace VzqConfig {

// Ignores case, so "On" and "ON" are one key in a container ordered by this.
bool enum_ltstr::operator()(const std::string& a, const std::string& b) const {
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

// Never returns, so converters may end in it without a result. It reports the key of the latest
// lookup, so a getter must look its key up before it can fail.
void ConfigParams::fail(ConfigErrors code, const std::string& message) const {
  throw ConfigError(code, section_, last_key_, message);
}

// ---- lookup --------------------------------------------------------------

void ConfigParams::GetParamsValue(const std::string& key, const char* def, std::string& out, int32_t index) {
  // Thrown without fail, because last_key_ still names the previous lookup here.
  if (!params_ || key.empty()) throw ConfigError(PARAMS_NOT_SET, "", "", "params are not set for iter");
  last_key_ = key;

  // For a list, index picks the element; a lone string counts as element 0. A caller counting up
  // from 0 therefore meets PARAM_NO_INDEX both at the end of a list and after a lone string.
  const QXPARAM::Value* value = params_->GetParam(key, false);
  if (value) {
    if (value->GetType() == QXPARAM::kArray) {
      auto* list = static_cast<const QXPARAM::ArrayValue*>(value);
      if (index < 0) {
        // A negative index is out of range for the list itself.
        value = list->GetAt(static_cast<unsigned>(index));
      } else if (static_cast<uint32_t>(index) < list->GetSize()) {
        value = list->GetAt(static_cast<unsigned>(index));
      } else {
        fail(PARAM_NO_INDEX, "");
      }
    } else if (index > 0) {
      fail(PARAM_NO_INDEX, "");
    }
    // Nested sets, and lists held inside lists, are refused here as well.
    if (!value || value->GetType() != QXPARAM::kString) fail(PARAM_BAD_VALUE, "unknown value type in params");
    out = static_cast<const QXPARAM::StringValue*>(value)->GetValue();
    return;
  }

  // A null default marks the key as mandatory, while an empty string is a real default and yields
  // empty text.
  if (!def) fail(PARAM_MANDATORY, "");
  if (index > 0) fail(PARAM_NO_INDEX, "");
  if (!std::strchr(def, ',')) {
    out = def;
    return;
  }
  // A list default: from now on the key holds the list in this set.
  std::vector<std::string> items;
  // With the key absent and def "a, b", index 0 stores the list "a", "b" and returns "a"; a later
  // call with index 1 finds that list and returns "b". Asking for index 1 first fails above, since
  // nothing is stored yet. The comma guarantees at least two items, so front() is valid.
  Parse_Comma(def, ",", items);
  QXPARAM::ArrayValue list;
  for (const auto& item : items) list.AddValue(QXPARAM::StringValue(item));
  params_->AddParam(key, list, true);
  out = items.front();
}

std::string ConfigParams::lookup(const char* key, const char* def, int32_t index) {
  std::string out;
  GetParamsValue(key ? key : "", def, out, index);
  return out;
}

// ---- conversions ---------------------------------------------------------

bool ConfigParams::Str_To_Bool(const std::string& text) {
  const char* s = text.c_str();
  if (!::strcasecmp(s, "yes") || !::strcasecmp(s, "on") || !::strcasecmp(s, "true") || text == "1") return true;
  if (!::strcasecmp(s, "no") || !::strcasecmp(s, "off") || !::strcasecmp(s, "false") || text == "0") return false;
  fail(PARAM_BAD_VALUE, "this value is not bool");
}

// Takes bare digits only: no sign, blanks or "0x", and hex letters in upper case. The result is
// thus never negative, and empty text gives 0. In base 16, "7F" becomes 7, then 7 * 16 + 15 = 127.
int32_t ConfigParams::Str_To_Int(const std::string& text, int32_t base) {
  if (text.empty()) return 0;
  if (base != 8 && base != 10 && base != 16) fail(PARAM_BAD_VALUE, "this value is not number");
  int64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      fail(PARAM_BAD_VALUE, "this value is not number");
    }
    // Catches 8 and 9 in octal text, which pass the digit test above.
    if (digit >= base) fail(PARAM_BAD_VALUE, "this value is not number");
    // The range is checked after each digit, so value is at most 2147483647 here and this step
    // cannot overflow 64 bits. "2147483648" is refused on its last digit.
    value = value * base + digit;
    // Past the signed 32-bit range the text is no number of ours: refused,
    // never wrapped or clamped.
    if (value > std::numeric_limits<int32_t>::max()) fail(PARAM_BAD_VALUE, "this value is not number");
  }
  return static_cast<int32_t>(value);
}

double ConfigParams::Str_To_Double(const std::string& text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.')) fail(PARAM_BAD_VALUE, "this value is not double");
  }
  double value = 0.0;
  const char* first = text.data();
  const char* last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::fixed);
  // Empty text and a lone "." contain no digits and end up here.
  if (ec == std::errc::invalid_argument) return 0.0;
  // A range error leaves value unset, so the text shows which end was passed. A nonzero digit
  // before the dot means too large, as in 1 followed by 400 zeros; otherwise the number was too
  // small.
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the nearest representable end.
    for (const char* p = first; p < ptr && *p != '.'; ++p) {
      if (*p != '0') return DBL_MAX;
    }
    return 0.0;
  }
  return value;
}

// Only the first character of separator counts. Empty pieces are kept, so "a,,b" gives "a", "",
// "b" and "a," gives "a", ""; empty text gives no items at all.
void ConfigParams::Parse_Comma(const std::string& text, const std::string& separator, std::vector<std::string>& items) {
  items.clear();
  if (text.empty()) return;
  if (separator.empty()) {
    items.push_back(trim(text));
    return;
  }
  const char sep = separator[0];
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    items.push_back(trim(text.substr(start, at == std::string::npos ? std::string::npos : at - start)));
    if (at == std::string::npos) break;
    start = at + 1;
  }
}

// ---- scalar getters ------------------------------------------------------

std::string ConfigParams::GetString(const char* key, const char* def, int32_t index) { return lookup(key, def, index); }

bool ConfigParams::GetBool(const char* key, const char* def, int32_t index) {
  return Str_To_Bool(lookup(key, def, index));
}

int32_t ConfigParams::GetInteger(const char* key, const char* def, int32_t index) {
  return Str_To_Int(lookup(key, def, index), 10);
}

int32_t ConfigParams::GetNumber(const char* key, const char* def, int32_t index) {
  int32_t value = Str_To_Int(lookup(key, def, index), 10);
  if (value < 0) fail(PARAM_BAD_VALUE, "this value is negative");
  return value;
}

int32_t ConfigParams::GetHexNumber(const char* key, const char* def, int32_t index) {
  return Str_To_Int(lookup(key, def, index), 16);
}

int32_t ConfigParams::GetOctalNumber(const char* key, const char* def, int32_t index) {
  return Str_To_Int(lookup(key, def, index), 8);
}

double ConfigParams::GetDouble(const char* key, const char* def, int32_t index) {
  return Str_To_Double(lookup(key, def, index));
}

int32_t ConfigParams::GetSize(const char* key, const char* def, int32_t index) {
  return Str_To_Int(lookup(key, def, index), 10);
}

int32_t ConfigParams::GetReportLevel(const char* key, const char* def, int32_t index) {
  return Str_To_Int(lookup(key, def, index), 10);
}

// ---- lists, choices, actions ---------------------------------------------

std::vector<bool> ConfigParams::GetBoolArray(const char* key, const char* def, int32_t index) {
  std::vector<std::string> items;
  // Lists inside one value are split at ':', while index still selects among the values of the
  // key. An empty item fails, as it is neither true nor false.
  Parse_Comma(lookup(key, def, index), ":", items);
  std::vector<bool> result;
  result.reserve(items.size());
  for (const auto& item : items) result.push_back(Str_To_Bool(item));
  return result;
}

std::vector<int32_t> ConfigParams::GetNumberArray(const char* key, const char* def, int32_t index) {
  std::vector<std::string> items;
  Parse_Comma(lookup(key, def, index), ":", items);
  std::vector<int32_t> result;
  result.reserve(items.size());
  // An empty item counts as 0, so "1::3" gives 1, 0, 3.
  for (const auto& item : items) result.push_back(Str_To_Int(item, 10));
  return result;
}

std::vector<std::string> ConfigParams::GetStringArray(const char* key, const char* def, int32_t index) {
  std::vector<std::string> items;
  Parse_Comma(lookup(key, def, index), ":", items);
  return items;
}

int32_t ConfigParams::GetEnum(const char* key, const enum_table& table, const char* def, int32_t index) {
  // The default is searched for in the table too, so it must be one of its names.
  auto it = table.find(lookup(key, def, index));
  if (it == table.end()) fail(PARAM_BAD_VALUE, "enum value is not found");
  return it->second;
}

std::pair<std::string, std::string> ConfigParams::GetFileAction(const char* key, const char* def, int32_t index) {
  std::pair<std::string, std::string> result;
  std::string text = lookup(key, def, index);
  // Splits at the first blank only: "run a b" gives "run" and "a b". Text without a blank, or
  // shorter than three characters, stays whole in first and leaves second empty.
  size_t blank = text.find(' ');
  if (blank != std::string::npos && text.size() >= 3) {
    result.first = text.substr(0, blank);
    result.second = text.substr(blank + 1);
  } else {
    result.first = text;
  }
  return result;
}

// ---- file system, accounts, network --------------------------------------

std::string ConfigParams::GetExistingFile(const char* key, const char* def, int32_t index) {
  std::string path = lookup(key, def, index);
  struct stat st;
  // stat follows symbolic links, so a link to a regular file is accepted. Empty text is an error
  // here, unlike in GetExistingDir.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fail(PARAM_BAD_VALUE, "no such file found");
  }
  return path;
}

std::string ConfigParams::GetExistingDir(const char* key, const char* def, int32_t index) {
  std::string path = lookup(key, def, index);
  // Empty text means no directory was given and is passed back unchecked.
  if (path.empty()) return path;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail(PARAM_BAD_VALUE, "no such directory found");
  return path;
}

uint32_t ConfigParams::GetPWDuser(const char* key, const char* def, int32_t index) {
  std::string name = lookup(key, def, index);
  // An empty name is no account: it must not turn into the id of root.
  const passwd* pw = name.empty() ? nullptr : ::getpwnam(name.c_str());
  // The record belongs to the C library, so the id is copied out before endpwent. The 0 for a
  // missing account never reaches the caller, because the check below throws.
  uint32_t id = pw ? static_cast<uint32_t>(pw->pw_uid) : 0;
  ::endpwent();
  if (!pw) fail(PARAM_BAD_VALUE, " no such user : " + name + " found");
  return id;
}

uint32_t ConfigParams::GetPWDgroup(const char* key, const char* def, int32_t index) {
  std::string name = lookup(key, def, index);
  const group* gr = name.empty() ? nullptr : ::getgrnam(name.c_str());
  if (!gr) fail(PARAM_BAD_VALUE, " no such group : " + name + " found");
  return static_cast<uint32_t>(gr->gr_gid);
}

// Returns the address in network byte order. Numeric text is tried first and needs no name lookup;
// otherwise the first IPv4 result is used.
in_addr_t ConfigParams::resolve_host(const std::string& host) const {
  in_addr numeric{};
  if (::inet_aton(host.c_str(), &numeric)) return numeric.s_addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
    // fail throws, so the list must be released before it is called.
    if (found) ::freeaddrinfo(found);
    fail(PARAM_BAD_VALUE, "no such host found");
  }
  in_addr_t address = 0;
  // Kept apart from address because 0 is itself a valid address, 0.0.0.0.
  bool ok = false;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      address = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
      ok = true;
      break;
    }
  }
  ::freeaddrinfo(found);
  if (!ok) fail(PARAM_BAD_VALUE, "no such host found");
  return address;
}

sockaddr_in ConfigParams::get_address(const char* key, const char* def, int32_t index, bool listen, bool with_port) {
  std::string text = lookup(key, def, index);
  sockaddr_in result;
  std::memset(&result, 0, sizeof(result));
  result.sin_family = AF_INET;
  // For a remote address, empty text means unset: the caller gets a zero address and port.
  if (!listen && text.empty()) return result;

  size_t colon = with_port ? text.find(':') : std::string::npos;
  std::string host = text.substr(0, colon);
  result.sin_addr.s_addr = resolve_host(host);
  if (!listen && result.sin_addr.s_addr == 0) fail(PARAM_BAD_VALUE, "0.0.0.0 adress is prohibited");
  if (colon != std::string::npos) {
    int32_t port = Str_To_Int(text.substr(colon + 1), 10);
    // No lower bound is needed, as Str_To_Int gives no negatives. Port 0 passes, unlike in
    // GetPort.
    if (port > 65535) fail(PARAM_BAD_VALUE, listen ? "invalid host humber" : "invalid port");
    result.sin_port = htons(static_cast<uint16_t>(port));
  }
  return result;
}

sockaddr_in ConfigParams::GetIpAddr(const char* key, const char* def, int32_t index) {
  return get_address(key, def, index, false, false);
}

sockaddr_in ConfigParams::GetIpPort(const char* key, const char* def, int32_t index) {
  return get_address(key, def, index, false, true);
}

sockaddr_in ConfigParams::GetListenIpAddr(const char* key, const char* def, int32_t index) {
  return get_address(key, def, index, true, false);
}

sockaddr_in ConfigParams::GetListenIpPort(const char* key, const char* def, int32_t index) {
  return get_address(key, def, index, true, true);
}

uint16_t ConfigParams::GetPort(const char* key, const char* def, int32_t index) {
  int32_t port = Str_To_Int(lookup(key, def, index), 10);
  // Empty text converts to 0 and so is refused here.
  if (port < 1 || port > 65535) fail(PARAM_BAD_VALUE, "invalid port");
  return static_cast<uint16_t>(port);
}

// ---- ParamsIter ----------------------------------------------------------

ParamsIter::ParamsIter(QXPARAM::Params* set) {
  params_ = set;
  add_stack_params("", set);
}

void ParamsIter::operator=(QXPARAM::Params* set) {
  // Drops the old list before building the new one. group_ is not touched until Begin is called,
  // so call that before reading it.
  params_ = set;
  index_ = 0;
  groups_.clear();
  add_stack_params("", set);
}

void ParamsIter::add_stack_params(const std::string& path, QXPARAM::Params* set) {
  if (!set) throw ConfigError(PARAMS_NOT_SET, "", "", "params are not set for iter");
  // A set is added before its children, so the root is always groups_[0], with an empty path. The
  // entries point into the tree rather than copying it, so the tree must outlive them.
  groups_.push_back(group_type{path, set});
  std::vector<std::string> names;
  set->GetParamsNames(names);
  for (const auto& name : names) {
    QXPARAM::Value* v = set->GetParam(name, false);
    if (v && v->GetType() == QXPARAM::kParams) {
      // Paths join names with ':', so set "b" inside "a" becomes "a:b", the form section headers
      // use.
      add_stack_params(path.empty() ? name : path + ":" + name, &static_cast<QXPARAM::ParamsValue*>(v)->GetValue());
    }
  }
}

void ParamsIter::Begin() {
  if (groups_.empty()) throw ConfigError(PARAMS_NOT_SET, "", "", "params are not set for iter");
  index_ = 0;
  params_ = groups_[0].params;
  group_ = groups_[0].name;
}

void ParamsIter::operator++(int) {
  if (groups_.empty()) throw ConfigError(PARAMS_NOT_SET, "", "", "params are not set for iter");
  if (index_ < groups_.size()) ++index_;
  // At the end params_ and group_ keep the last set, and further increments change nothing.
  if (index_ == groups_.size()) return;
  params_ = groups_[index_].params;
  group_ = groups_[index_].name;
}

}  // namespace VzqConfig
