// Parser of the engine's directive format (script.h, README.md).
#include "script.h"

#include <cstring>

namespace vxengine::script {

namespace {

struct StatusName {
  const char* name;
  uint32_t value;
};
// Matched case-sensitively by StatusValue against a token that is not a number. The values have
// gaps, so a code missing from this table can still be given numerically.
constexpr StatusName kStatuses[] = {
    {"OK", 1},
    {"INFECTED", 2},
    {"SUSPICION", 4},
    {"ARCHIVE", 5},
    {"PACKED", 6},
    {"ENCRYPTED", 7},
    {"CORRUPTED", 8},
    {"DISINFECTED", 9},
    {"NOTDISINFECTED", 10},
    {"DELETED", 11},
    {"CANTBEDELETED", 12},
    {"NOTPROCESSED", 17},
    {"PROCESSING_ERROR", 18},
    {"PASSWORD_PROTECTED", 19},
    {"CURED", 28},
    {"DENIED", 33},
};

// Parses the whole token as decimal, or as hex after 0x, and writes out only on success. An empty
// token, a sign, any stray character or a result above limit gives false. A bare "0x" is too short
// for the prefix test, so it is read as decimal and fails on the x.
bool Number(std::string_view t, uint64_t limit, uint64_t* out) {
  if (t.empty()) return false;
  uint64_t v = 0;
  int base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // Tests before multiplying, so v cannot overflow. With limit 4294967295 and v at 429496729, a
    // last digit 5 gives (limit - 5) / 10 = 429496729 and passes, while 6 gives 429496728 and is
    // refused.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

bool U32(std::string_view t, uint32_t* out, uint32_t limit = 0xFFFFFFFFu) {
  uint64_t v = 0;
  if (!Number(t, limit, &v)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Splits at runs of spaces and tabs. The tokens are views into line, so they last only as long as
// the script text, and anything kept in a Step has to be copied into a string.
std::vector<std::string_view> Tokens(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    // After trailing blanks both indexes stand at the end of the line and nothing is added, so no
    // token is ever empty.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Splits "key=value"; false when there is no '='.
bool KeyValue(std::string_view t, std::string_view* key, std::string_view* value) {
  // The first '=' splits, so "name=a=b" gives key "name" and value "a=b". An empty key is refused
  // here, but an empty value is passed on for the caller to judge.
  size_t eq = t.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  *key = t.substr(0, eq);
  *value = t.substr(eq + 1);
  return true;
}

// Turns one line at a time into either a Step appended to out_->steps or a setting in out_->load.
// It owns neither pointer, and both must outlive it. A false from any handler means that error_
// has been filled in.
class Parser {
 public:
  Parser(Script* out, std::string* error) : out_(out), error_(error) {}

  bool Line(uint32_t number, std::string_view text) {
    line_ = number;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    std::vector<std::string_view> t = Tokens(text);
    // Reading t[0][0] relies on tokens never being empty. Only a line whose first token starts
    // with '#' is a comment; a '#' further along is an ordinary token.
    if (t.empty() || t[0][0] == '#') return true;
    for (std::string_view tok : t)
      if (tok.size() > kMaxToken) return Fail("token too long");
    const std::string_view word = t[0];
    // "fail" has two forms, told apart by the second token: "fail 0x80000001" becomes a step,
    // while "fail Update 0x80000001" goes to the load directives. A bare "fail" falls through to
    // ValueStep, which reports the missing number.
    if (word == "fail" && t.size() >= 2 && !IsNumber(t[1])) return LoadFail(t);
    if (word == "limit") return Limit(t);
    // Checked after the load directives and limits have been dispatched, since those add no step
    // and do not count towards kMaxSteps.
    if (out_->steps.size() >= kMaxSteps) return Fail("too many directives");
    Step s;
    s.line = number;
    if (word == "status") return StatusStep(t, s);
    if (word == "begin") return BeginStep(t, s);
    if (word == "tick") return TickStep(t, s);
    if (word == "ask") return AskStep(t, s);
    if (word == "mask") return ValueStep(t, s, Op::Mask);
    if (word == "fail") return ValueStep(t, s, Op::Fail);
    if (word == "wait") return WaitStep(t, s);
    return Fail("unknown directive '" + std::string(word) + "'");
  }

 private:
  // Uses the same 32-bit bound as ValueStep, so a larger number counts as a method name and is
  // refused by LoadFail.
  static bool IsNumber(std::string_view t) {
    uint64_t v = 0;
    return Number(t, 0xFFFFFFFFu, &v);
  }
  // Returns false so that a handler can record the message and stop in one return statement.
  bool Fail(const std::string& what) {
    *error_ = "line " + std::to_string(line_) + ": " + what;
    return false;
  }
  bool Push(Step& s) {
    out_->steps.push_back(std::move(s));
    return true;
  }

  // Options shared by status and begin: level=, name=, entry=.
  bool ObjectOption(std::string_view key, std::string_view value, Step& s, bool* known) {
    *known = true;
    // When U32 refuses the value, Fail sets the message and makes the whole expression false. A
    // false return is therefore an error already reported, whereas true with known unset leaves
    // the key to the caller.
    if (key == "level") return U32(value, &s.level, kMaxLevel) || Fail("bad level");
    if (key == "name") {
      // The flag is kept apart from the string because "name=" with an empty value is accepted and
      // still counts as a name given.
      s.hasName = true;
      s.name = std::string(value);
      return true;
    }
    if (key == "entry") {
      if (value.empty()) return Fail("empty entry");
      s.hasEntry = true;
      s.entry = std::string(value);
      return true;
    }
    *known = false;
    return true;
  }

  bool StatusStep(const std::vector<std::string_view>& t, Step& s) {
    s.op = Op::Status;
    if (t.size() < 2 || !StatusValue(t[1], &s.status)) return Fail("status needs a status name or number");
    for (size_t i = 2; i < t.size(); ++i) {
      std::string_view k, v;
      if (!KeyValue(t[i], &k, &v)) return Fail("expected key=value, got '" + std::string(t[i]) + "'");
      bool known = false;
      if (!ObjectOption(k, v, s, &known)) return false;
      if (known) continue;
      bool ok = true;
      if (k == "detect") s.detect = std::string(v);
      else if (k == "type") ok = U32(v, &s.type);
      else if (k == "danger") ok = U32(v, &s.danger);
      else if (k == "certainty") ok = U32(v, &s.certainty);
      else if (k == "reason") ok = U32(v, &s.reason);
      else return Fail("unknown option '" + std::string(k) + "'");
      if (!ok) return Fail("bad value of " + std::string(k));
    }
    // Checked after the loop so that the order of the options does not matter. An option repeated
    // on the line simply overwrites its earlier value.
    if (s.hasName && s.hasEntry) return Fail("name= and entry= exclude each other");
    return Push(s);
  }

  bool BeginStep(const std::vector<std::string_view>& t, Step& s) {
    s.op = Op::Begin;
    // Level used when the line has no level= option; ObjectOption overwrites it otherwise.
    s.level = 1;
    for (size_t i = 1; i < t.size(); ++i) {
      std::string_view k, v;
      if (!KeyValue(t[i], &k, &v)) return Fail("expected key=value, got '" + std::string(t[i]) + "'");
      bool known = false;
      if (!ObjectOption(k, v, s, &known)) return false;
      if (!known) return Fail("unknown option '" + std::string(k) + "'");
    }
    if (s.hasName && s.hasEntry) return Fail("name= and entry= exclude each other");
    if (!s.hasName && !s.hasEntry) return Fail("begin needs name= or entry=");
    return Push(s);
  }

  bool TickStep(const std::vector<std::string_view>& t, Step& s) {
    s.op = Op::Tick;
    if (t.size() < 2 || !U32(t[1], &s.count, kMaxTicks)) return Fail("tick needs a count up to 100000");
    for (size_t i = 2; i < t.size(); ++i) {
      std::string_view k, v;
      if (!KeyValue(t[i], &k, &v) || k != "sleep") return Fail("tick takes only sleep=MS");
      if (!U32(v, &s.sleepMs, kMaxSleepMs)) return Fail("sleep is at most 10000 ms");
    }
    return Push(s);
  }

  // wait NAME: NAME a plain file name, looked for beside the scripted file.
  bool WaitStep(const std::vector<std::string_view>& t, Step& s) {
    s.op = Op::Wait;
    // Refusing '/', "." and ".." keeps the name to a single entry of one directory. The exact
    // token count also means that a name with blanks cannot be written.
    if (t.size() != 2 || t[1].find('/') != std::string_view::npos || t[1] == "." || t[1] == "..")
      return Fail("wait takes a plain file name");
    s.name = std::string(t[1]);
    return Push(s);
  }

  bool AskStep(const std::vector<std::string_view>& t, Step& s) {
    s.op = Op::Ask;
    if (t.size() < 2) return Fail("ask needs disinfect or qb");
    if (t[1] == "disinfect") s.request = 0xF0800;
    else if (t[1] == "qb") s.request = 0xF0C00;
    else return Fail("ask needs disinfect or qb");
    for (size_t i = 2; i < t.size(); ++i) {
      std::string_view k, v;
      if (!KeyValue(t[i], &k, &v)) return Fail("expected key=value");
      // The request chosen by the second token decides which option is legal: offer= only with
      // disinfect, id= only with qb. Both accepted ids differ from 0xF0800, so the test still
      // holds after id= has replaced the request.
      if (k == "offer" && s.request == 0xF0800) {
        if (!U32(v, &s.value)) return Fail("bad offer");
      } else if (k == "id" && s.request != 0xF0800) {
        uint32_t id = 0;
        if (!U32(v, &id) || (id != 0xF0C00 && id != 0xF0C01)) return Fail("qb id is 0xf0c00 or 0xf0c01");
        s.request = id;
      } else {
        return Fail("unknown option '" + std::string(k) + "'");
      }
    }
    return Push(s);
  }

  bool ValueStep(const std::vector<std::string_view>& t, Step& s, Op op) {
    s.op = op;
    if (t.size() != 2 || !U32(t[1], &s.value)) return Fail(std::string(t[0]) + " needs one number");
    return Push(s);
  }

  // fail SetSettings|CreateSession|Update|SetState CODE [type=4|8]
  bool LoadFail(const std::vector<std::string_view>& t) {
    uint32_t code = 0;
    if (t.size() < 3 || !U32(t[2], &code)) return Fail("fail needs a method and a code");
    // Applies to the method form only; the number of a plain "fail" step is not checked for the
    // top bit.
    if (!(code & 0x80000000u)) return Fail("a failure code has its top bit set");
    LoadDirectives& d = out_->load;
    if (t[1] == "SetSettings" && t.size() == 3) {
      d.failSetSettings = true;
      d.setSettingsCode = code;
    } else if (t[1] == "CreateSession" && t.size() == 3) {
      d.failCreateSession = true;
      d.createSessionCode = code;
    } else if (t[1] == "SetState" && t.size() == 3) {
      d.failSetState = true;
      d.setStateCode = code;
    } else if (t[1] == "Update") {
      uint32_t type = 0;
      std::string_view k, v;
      // Without type= the value stays 0, which is neither 4 nor 8, so both branches below run and
      // both updates get the code. With type=4 only the first runs, with type=8 only the second.
      if (t.size() == 3) type = 0;
      else if (t.size() == 4 && KeyValue(t[3], &k, &v) && k == "type" && U32(v, &type) && (type == 4 || type == 8)) {
      } else {
        return Fail("Update takes type=4 or type=8");
      }
      if (type != 8) {
        d.failUpdate4 = true;
        d.update4Code = code;
      }
      if (type != 4) {
        d.failUpdate8 = true;
        d.update8Code = code;
      }
    } else {
      return Fail("fail names SetSettings, CreateSession, Update or SetState");
    }
    return true;
  }

  // limit depth=N total=BYTES objects=N
  bool Limit(const std::vector<std::string_view>& t) {
    if (t.size() < 2) return Fail("limit needs depth=, total= or objects=");
    LoadDirectives& d = out_->load;
    for (size_t i = 1; i < t.size(); ++i) {
      std::string_view k, v;
      uint64_t n = 0;
      // Parsed with the full 64-bit range because total= may need it; depth and objects are
      // checked against their own bounds before being narrowed. Zero is refused for all three.
      if (!KeyValue(t[i], &k, &v) || !Number(v, ~uint64_t{0}, &n) || n == 0) return Fail("bad limit");
      if (k == "depth" && n <= kMaxLevel) d.depth = static_cast<uint32_t>(n);
      else if (k == "total") d.total = n;
      else if (k == "objects" && n <= 0xFFFFFFFFu) d.objects = static_cast<uint32_t>(n);
      else return Fail("bad limit");
    }
    return true;
  }

  Script* out_;
  std::string* error_;
  uint32_t line_ = 0;
};

}  // namespace

// Takes any 32-bit number, listed in the table or not, or else a table name with or without its
// OBJSTATUS_ prefix. The prefix works with names only: "OBJSTATUS_17" is refused.
bool StatusValue(std::string_view token, uint32_t* out) {
  if (U32(token, out)) return true;
  std::string_view t = token;
  if (t.substr(0, 10) == "OBJSTATUS_") t.remove_prefix(10);
  for (const StatusName& s : kStatuses) {
    if (t == s.name) {
      *out = s.value;
      return true;
    }
  }
  return false;
}

bool IsScript(const uint8_t* data, size_t size) {
  const size_t m = kMagic.size();
  // The extra byte in the size test makes data[m] readable, so a file that ends right after the
  // magic is not a script.
  if (size < m + 1 || std::memcmp(data, kMagic.data(), m) != 0) return false;
  return data[m] == '\n' || (data[m] == '\r' && size > m + 1 && data[m + 1] == '\n');
}

// Resets out and error, then stops at the first bad line. On false, out may still hold what the
// earlier lines produced, so callers must go by the result.
bool Parse(std::string_view text, Script* out, std::string* error) {
  *out = Script();
  error->clear();
  if (text.size() > kMaxText) {
    *error = "script longer than 64 KiB";
    return false;
  }
  if (!IsScript(reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
    *error = "line 1: not the magic line";
    return false;
  }
  if (text.find('\0') != std::string_view::npos) {
    *error = "a script holds no NUL byte";
    return false;
  }
  Parser p(out, error);
  // IsScript has already found a line end after the magic, so find cannot fail here. Parsing
  // starts on the line after it, which is why numbering begins at 2.
  size_t pos = text.find('\n') + 1;
  uint32_t number = 2;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line may lack its newline. When the text does end in one, pos reaches text.size()
    // and the loop stops without an extra empty line.
    if (end == std::string_view::npos) end = text.size();
    if (!p.Line(number, text.substr(pos, end - pos))) return false;
    pos = end + 1;
    ++number;
  }
  return true;
}

}  // namespace vxengine::script
