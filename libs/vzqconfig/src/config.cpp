/*
 * Turns INI files into the typed members of Config, driven by one table that pairs each key with a
 * getter, a default text and the member it fills. Load parses the files into a parameter tree,
 * copies section keys down into the groups, builds the validation lists from the table, checks the
 * tree when asked, and then reads section after section through an iterator. The order matters:
 * groups are checked and read as complete sets, so inheritance has to come first. The steps share
 * the tree through params_, which is valid only until Load returns or throws, while the typed
 * values stay.
 */
#include "vzqconfig/config.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace VzqConfig {

namespace {

using ActionRecord = Config::section_icapserver_actions_s;
using GroupRecord = Config::section_icapserver_groups_s;
using EngineRecord = Config::section_icapserver_engine_options_s;
using FilterRecord = Config::section_icapserver_filter_s;
using NotifyRecord = Config::section_icapserver_notify_s;

// The words of the choice keys, built by each load for its own reading.
struct word_tables {
  // The tables number their words separately: 1 is skip here, check in partial, light in heuristic
  // and partial in answer. A stored number therefore has a meaning only together with the table of
  // its own key.
  const enum_table action = {{"deny", 0}, {"skip", 1}};
  const enum_table partial = {{"deny", 0}, {"check", 1}, {"reset", 2}};
  const enum_table heuristic = {{"recommended", 0}, {"light", 1}, {"medium", 2}, {"deep", 3}};
  const enum_table answer = {{"complete", 0}, {"partial", 1}};
};

// What a getter needs to read one key of the section or group the iterator
// stands on.
struct key_read {
  // One key_read is built per row and lives only for that row's fill call, so references and bare
  // pointers are enough.
  ParamsIter& it;
  const char* key;
  const char* def;
  const word_tables& words;
};

// Reads every value of a list key: index 0, 1, 2 ... until the lookup runs
// out (code 4); any other error ends the load.
void read_list(const std::function<void(int32_t)>& read_one) {
  // The loop has no bound of its own and relies on read_one throwing. With two values, indexes 0
  // and 1 are read, index 2 throws PARAM_NO_INDEX and the list is complete.
  for (int32_t index = 0;; ++index) {
    try {
      read_one(index);
    } catch (const ConfigError& e) {
      if (e.code == PARAM_NO_INDEX) return;
      // Values read before the failure are not taken back here: the list keeps them for as long as
      // its owner lives.
      throw ConfigError(e.code, e.section, e.key, e.message);
    }
  }
}

// A getter as the table names it: its kind and how it reads a value of type
// T.  A row that pairs a getter with a member of another type does not build.
template <class T>
struct getter {
  value_kind kind;
  // A plain function pointer suffices because the lambdas below capture nothing, and it lets the
  // getters be constexpr.
  void (*read)(const key_read& r, T& out);
};

using Strings = std::vector<std::string>;
using Addresses = std::vector<sockaddr_in>;

// The scalar getters ask for element 0 only. The two list getters at the end are the ones that
// move the index.
constexpr getter<std::string> String{value_kind::string, [](const key_read& r, std::string& v) {
                                       v = r.it.GetString(r.key, r.def, 0);
                                     }};
constexpr getter<std::string> ExistingDir{value_kind::existing_dir, [](const key_read& r, std::string& v) {
                                            v = r.it.GetExistingDir(r.key, r.def, 0);
                                          }};
// The type check on rows covers only T. Number, Integer, ReportLevel and the four choice getters
// all fill an int32_t, so picking the wrong one among them still builds.
constexpr getter<int32_t> Number{value_kind::number, [](const key_read& r, int32_t& v) {
                                   v = r.it.GetNumber(r.key, r.def, 0);
                                 }};
constexpr getter<int32_t> Integer{value_kind::integer, [](const key_read& r, int32_t& v) {
                                    v = r.it.GetInteger(r.key, r.def, 0);
                                  }};
constexpr getter<int32_t> ReportLevel{value_kind::report_level, [](const key_read& r, int32_t& v) {
                                        v = r.it.GetReportLevel(r.key, r.def, 0);
                                      }};
constexpr getter<int32_t> Action{value_kind::action, [](const key_read& r, int32_t& v) {
                                   v = r.it.GetEnum(r.key, r.words.action, r.def, 0);
                                 }};
constexpr getter<int32_t> PartialAction{value_kind::partial_action, [](const key_read& r, int32_t& v) {
                                          v = r.it.GetEnum(r.key, r.words.partial, r.def, 0);
                                        }};
constexpr getter<int32_t> Heuristic{value_kind::heuristic, [](const key_read& r, int32_t& v) {
                                      v = r.it.GetEnum(r.key, r.words.heuristic, r.def, 0);
                                    }};
constexpr getter<int32_t> AnswerMode{value_kind::answer_mode, [](const key_read& r, int32_t& v) {
                                       v = r.it.GetEnum(r.key, r.words.answer, r.def, 0);
                                     }};
constexpr getter<bool> Bool{value_kind::boolean, [](const key_read& r, bool& v) {
                              v = r.it.GetBool(r.key, r.def, 0);
                            }};
// User and Group both fill a uint32_t, so swapping them in a row is not caught by the compiler
// either.
constexpr getter<uint32_t> User{value_kind::user, [](const key_read& r, uint32_t& v) {
                                  v = r.it.GetPWDuser(r.key, r.def, 0);
                                }};
constexpr getter<uint32_t> Group{value_kind::group, [](const key_read& r, uint32_t& v) {
                                   v = r.it.GetPWDgroup(r.key, r.def, 0);
                                 }};
constexpr getter<sockaddr_in> IpPort{value_kind::ip_port, [](const key_read& r, sockaddr_in& v) {
                                       v = r.it.GetIpPort(r.key, r.def, 0);
                                     }};
// The lists append to what the member holds: the records are new, and the
// listen addresses are emptied before the sections are read.
constexpr getter<Strings> StringList{value_kind::string_list, [](const key_read& r, Strings& v) {
                                       // push_back runs only after the getter has returned, so the
                                       // last call, which throws to end the list, adds no element.
                                       read_list([&](int32_t i) { v.push_back(r.it.GetString(r.key, r.def, i)); });
                                     }};
constexpr getter<Addresses> ListenList{
    value_kind::listen_list, [](const key_read& r, Addresses& v) {
      read_list([&](int32_t i) { v.push_back(r.it.GetListenIpPort(r.key, r.def, i)); });
    }};

// The flag matters to validation alone. Reading hands the default text to the getter for required
// and optional keys alike.
constexpr bool kRequired = true;
constexpr bool kOptional = false;

// One key of a section: its name, getter, whether the file must give it,
// the default text handed to the getter, and the typed value it fills, a
// member of Rec (the configuration itself, or the record of a group).
template <class Rec>
struct key_row {
  // T is deduced from both the getter and the member pointer, which forces them to agree. The
  // std::function then hides T, so rows of different types fit in one vector.
  template <class T>
  key_row(const char* name, const getter<T>& get, bool mandatory, const char* def, T Rec::*member)
      : name(name),
        kind(get.kind),
        mandatory(mandatory),
        def(def),
        fill([read = get.read, member](const key_read& r, Rec& rec) { read(r, rec.*member); }) {}

  // Not copied: the rows are written with string literals, which last as long as the program, and
  // keys_of passes the same pointers on to the schema.
  const char* name;
  value_kind kind;
  bool mandatory;
  const char* def;
  std::function<void(const key_read&, Rec&)> fill;
};

// One section: its keys in reading order, and how they are read into the
// configuration from the iterator that GetSection gave for it.
struct section_table {
  const char* name;
  // The rows without their member pointers, so that schema and validation can use them without
  // knowing the record type.
  std::vector<schema_key> keys;
  std::function<void(Config&, ParamsIter&, const word_tables&)> read;
};

template <class Rec>
void fill_keys(const std::vector<key_row<Rec>>& rows, ParamsIter& it, const word_tables& words, Rec& rec) {
  // Rows are filled in table order, straight into rec. If one getter throws, the members of
  // earlier rows are already set and those of later rows are untouched.
  for (const auto& k : rows) k.fill(key_read{it, k.name, k.def, words}, rec);
}

template <class Rec>
std::vector<schema_key> keys_of(const char* section, const std::vector<key_row<Rec>>& rows) {
  // The section name is repeated in every row so that it survives when schema() joins the lists of
  // all sections into one.
  std::vector<schema_key> keys;
  for (const auto& k : rows) keys.push_back(schema_key{section, k.name, k.mandatory, k.kind, k.def});
  return keys;
}

// A section read once, from its own keys, into members of the configuration;
// its groups are validated but not read.
section_table single(const char* name, std::vector<key_row<Config>> rows) {
  // keys_of has to run before the capture below moves rows away; afterwards there would be no
  // dependable content left to list.
  section_table s{name, keys_of(name, rows), nullptr};
  // The lambda takes the rows over because the parameter ends with this call, while the function
  // is kept in the static table.
  s.read = [rows = std::move(rows)](Config& c, ParamsIter& it, const word_tables& words) {
    // No Begin and no step: the keys are read where the iterator from GetSection already stands.
    fill_keys(rows, it, words, c);
  };
  return s;
}

// A section of groups: one record per group, the default group (its own
// keys, named "") first, each appended once all its keys are read.
template <class Rec>
section_table per_group(const char* name, std::vector<Rec> Config::*records, std::vector<key_row<Rec>> rows) {
  section_table s{name, keys_of(name, rows), nullptr};
  s.read = [records, rows = std::move(rows)](Config& c, ParamsIter& it, const word_tables& words) {
    // One pass per group. The cursor selects the set that fill_keys reads, so the same rows serve
    // all groups of the section.
    for (it.Begin(); !it.End(); it++) {
      // Must be a new record in each pass: list getters append, so a reused record would carry the
      // url values of one group into the next. If a key fails, the unfinished record is dropped
      // and not appended.
      Rec r;
      r.name = it.GetGroupName();
      fill_keys(rows, it, words, r);
      (c.*records).push_back(r);
    }
  };
  return s;
}

// The configuration: every section and key in reading order, one key a line.
// Validation lists and reading both come from here.
// clang-format off
const std::vector<section_table>& sections() {
  // Built on the first call and kept. Row order decides which bad value is reported first while
  // reading, but not while validating, which follows the map order of section names:
  // icapserver.actions is validated before options, although options is read first.
  static const std::vector<section_table> table = {
    single("options", {
      {"user",                   User,          kRequired, "qxuser",   &Config::user},
      {"group",                  Group,         kRequired, "qxusers",  &Config::group},
    }),
    per_group("icapserver.actions", &Config::icapserver_actions, {
      {"maxreqlengthaction",     Action,        kRequired, "skip",     &ActionRecord::maxreqlengthaction},
      {"corruptedaction",        Action,        kRequired, "skip",     &ActionRecord::corruptedaction},
      {"infectedaction",         Action,        kRequired, "deny",     &ActionRecord::infectedaction},
      {"suspiciousaction",       Action,        kRequired, "deny",     &ActionRecord::suspiciousaction},
      {"protectedaction",        Action,        kRequired, "skip",     &ActionRecord::protectedaction},
      {"partialresponseaction",  PartialAction, kRequired, "check",    &ActionRecord::partialresponseaction},
      {"erroraction",            Action,        kRequired, "skip",     &ActionRecord::erroraction},
      {"warningaction",          Action,        kRequired, "deny",     &ActionRecord::warningaction},
      {"partialrequestaction",   PartialAction, kRequired, "check",    &ActionRecord::partialrequestaction},
      {"curedaction",            Action,        kRequired, "skip",     &ActionRecord::curedaction},
      {"baseserroraction",       Action,        kRequired, "deny",     &ActionRecord::baseserroraction},
    }),
    single("locale", {
      {"dateformat",             String,        kRequired, "%d-%m-%Y", &Config::dateformat},
      {"timeformat",             String,        kRequired, "%H:%M:%S", &Config::timeformat},
    }),
    per_group("icapserver.groups", &Config::icapserver_groups, {
      {"url",                    StringList,    kRequired, ".*",       &GroupRecord::url},
      {"clientip",               StringList,    kRequired, ".*",       &GroupRecord::clientip},
      {"priority",               Number,        kRequired, "0",        &GroupRecord::priority},
    }),
    single("icapserver.path", {
      {"corepath",               String,        kOptional, "",         &Config::corepath},
      {"pidfile",                String,        kRequired, "/var/run/vzq4proxy/vzqicapserver.pid", &Config::pidfile},
    }),
    single("icapserver.process", {
      {"maxchildren",            Number,        kRequired, "3",        &Config::maxchildren},
      {"maxreqsperchild",        Number,        kRequired, "0",        &Config::maxreqsperchild},
      {"maxenginesperchild",     Integer,       kOptional, "2",        &Config::maxenginesperchild},
      {"idlechildren",           Number,        kRequired, "1",        &Config::idlechildren},
    }),
    single("icapserver.report", {
      {"avreportfilename",       String,        kOptional, "/var/log/velmorant/vzq4proxy/av_server_log", &Config::avreportfilename},
      {"buffered",               Bool,          kOptional, "false",    &Config::buffered},
      {"avreportlevel",          ReportLevel,   kOptional, "4",        &Config::avreportlevel},
      {"append",                 Bool,          kRequired, "true",     &Config::append},
      {"showok",                 Bool,          kOptional, "true",     &Config::showok},
      {"reportlevel",            ReportLevel,   kRequired, "4",        &Config::reportlevel},
      {"reportfilename",         String,        kRequired, "/var/log/velmorant/vzq4proxy/vzqicapserver.log", &Config::reportfilename},
    }),
    per_group("icapserver.engine.options", &Config::icapserver_engine_options, {
      {"maxscantime",            Number,        kOptional, "300",      &EngineRecord::maxscantime},
      {"scansfxarchives",        Bool,          kRequired, "yes",      &EngineRecord::scansfxarchives},
      {"scanpacked",             Bool,          kRequired, "yes",      &EngineRecord::scanpacked},
      {"scanarchives",           Bool,          kRequired, "yes",      &EngineRecord::scanarchives},
      {"scanmailbases",          Bool,          kRequired, "yes",      &EngineRecord::scanmailbases},
      {"cure",                   Bool,          kRequired, "no",       &EngineRecord::cure},
      {"maxnestinglevel",        Integer,       kOptional, "8",        &EngineRecord::maxnestinglevel},
      {"scanmailplain",          Bool,          kRequired, "yes",      &EngineRecord::scanmailplain},
      {"useanalyzer",            Bool,          kRequired, "yes",      &EngineRecord::useanalyzer},
      {"heuristiclevel",         Heuristic,     kOptional, "recommended", &EngineRecord::heuristiclevel},
    }),
    single("path", {
      {"temppath",               String,        kRequired, "/tmp",     &Config::temppath},
      {"fasttemppath",           String,        kOptional, "",         &Config::fasttemppath},
      {"basespath",              String,        kRequired, "/var/db/vzq/5.5/vzq4proxy/bases", &Config::basespath},
      {"qxpluginspath",          String,        kRequired, "/opt/velmorant/vzq4proxy/lib/vxm", &Config::qxpluginspath},
    }),
    per_group("icapserver.filter", &Config::icapserver_filter, {
      {"excludeurl",             StringList,    kOptional, "",         &FilterRecord::excludeurl},
      {"maxreqlength",           Number,        kOptional, "0",        &FilterRecord::maxreqlength},
      {"excludemimetype",        StringList,    kOptional, "",         &FilterRecord::excludemimetype},
    }),
    per_group("icapserver.notify", &Config::icapserver_notify, {
      {"notifyscript",           String,        kOptional, "",         &NotifyRecord::notifyscript},
      {"notifytemplatedir",      ExistingDir,   kOptional, "/opt/vzq/5.5/vzq4proxy/share/notify", &NotifyRecord::notifytemplatedir},
    }),
    single("icapserver.statistics", {
      {"avstatisticsaddress",    IpPort,        kOptional, "",         &Config::avstatisticsaddress},
      {"counterstatisticsfile",  String,        kOptional, "",         &Config::counterstatisticsfile},
      {"avstatisticsfile",       String,        kOptional, "",         &Config::avstatisticsfile},
    }),
    single("icapserver.protocol", {
      {"allow204",               Bool,          kRequired, "true",     &Config::allow204},
      {"respmodeserviceurl",     String,        kRequired, "av/respmod", &Config::respmodeserviceurl},
      {"previewsize",            Integer,       kRequired, "0",        &Config::previewsize},
      {"sendavscanresult",       Bool,          kRequired, "false",    &Config::sendavscanresult},
      {"answermode",             AnswerMode,    kRequired, "partial",  &Config::answermode},
      {"httpclientipicapheader", String,        kRequired, "X-Client-IP", &Config::httpclientipicapheader},
      {"maxconnections",         Integer,       kRequired, "5000",     &Config::maxconnections},
      {"httpusernameicapheader", String,        kRequired, "X-Client-Username", &Config::httpusernameicapheader},
      {"maxsenddelaytime",       Integer,       kRequired, "10",       &Config::maxsenddelaytime},
      {"reqmodeserviceurl",      String,        kRequired, "av/reqmod", &Config::reqmodeserviceurl},
    }),
    single("icapserver.network", {
      {"listenaddress",          ListenList,    kRequired, "localhost:1344", &Config::listenaddress},
      {"timeout",                Integer,       kRequired, "0",        &Config::timeout},
    }),
  };
  return table;
}
// clang-format on

}  // namespace

const std::vector<schema_key>& schema() {
  // Calling sections() inside the initializer makes sure that table exists first, whatever the
  // order in which static objects are set up elsewhere. Callers may keep the returned reference.
  static const std::vector<schema_key> rows = [] {
    std::vector<schema_key> all;
    for (const auto& s : sections()) all.insert(all.end(), s.keys.begin(), s.keys.end());
    return all;
  }();
  return rows;
}

// Only records what to load; no file is opened before Load, so a bad path shows up there and not
// here.
Config::Config(ConfigTypes type, const char* file, bool validate) : type_(type), validate_(validate) {
  if (type != CONFIG_INI) throw ConfigError(WRONG_CONSTRUCTOR, "", "", "wrong number of params in constructor");
  // A null file becomes one empty name, not an empty list, because std::string must not be built
  // from a null pointer.
  files_.emplace_back(file ? file : "");
}

Config::Config(ConfigTypes type, const std::vector<std::string>& files, bool validate)
    : type_(type), validate_(validate) {
  if (type != CONFIG_INI) throw ConfigError(WRONG_CONSTRUCTOR, "", "", "wrong number of params in constructor");
  // Copied, so the caller's vector may change or go away before Load runs.
  files_ = files;
}

Config::Config(ConfigTypes type, const char* file, const char* text1, const char* text2, const char* text3,
               bool validate)
    : type_(type), validate_(validate) {
  // The check is the reverse of the other two constructors: this one takes CONFIG_OTHER only. Such
  // an object can be built, but Load refuses it.
  if (type != CONFIG_OTHER) throw ConfigError(WRONG_CONSTRUCTOR, "", "", "wrong number of params in constructor");
  files_.emplace_back(file ? file : "");
  text1_ = text1 ? text1 : "";
  text2_ = text2 ? text2 : "";
  text3_ = text3 ? text3 : "";
}

Config::~Config() = default;

// Values go straight into the members, with no rollback. A bad timeout, the last key of the last
// section, is found only when everything before it has been filled, so after an exception the
// object may hold a mix of new and initial values.
void Config::Load() {
  // Needed because the constructor with three texts accepts a type for which no reader exists.
  if (type_ != CONFIG_INI) throw ConfigError(WRONG_CONSTRUCTOR, "", "", "This type of storage in unimplemented");
  // The reader and its tree live only while Load runs, on every way out.
  struct ReaderGuard {
    Config& c;
    ~ReaderGuard() {
      // Cleared before the reader goes, since params_ points into the tree that the reader owns. A
      // null params_ is also what makes GetSection and fill_groups refuse calls outside Load.
      c.params_ = nullptr;
      c.reader_.reset();
    }
  } guard{*this};

  auto ini = std::make_unique<ConfigIni>(files_);
  // Kept beside reader_ because current_section belongs to ConfigIni and not to Config_Base. The
  // pointer stays valid in the catch below: the guard destroys the reader only when Load is left.
  const ConfigIni* reading = ini.get();
  reader_ = std::move(ini);
  // The tree refuses a section whose name a key of the enclosing section
  // already holds ('[a]', 'b=1', '[a:b]') with its own error, which callers
  // of the configuration do not catch: it leaves here as a ConfigError.
  try {
    // A ConfigError thrown by the reader is unrelated to QXPARAM::Error and passes through this
    // catch unchanged.
    reader_->Load();
  } catch (const QXPARAM::Error& e) {
    // Code 3 means the name is already in the set, the one clash that gets a message of its own;
    // other codes are reported by number.
    if (e.code_ == 3) {
      throw ConfigError(PARAM_BAD_VALUE, reading->current_section(), "", "section name is already used by a key");
    }
    throw ConfigError(PARAM_BAD_VALUE, reading->current_section(), "",
                      "bad parameter tree (error " + std::to_string(e.code_) + ")");
  }
  // Set only after the files were read without error, so the later steps do not see a half-built
  // tree.
  params_ = reader_->GetParams();

  try {
    // Has to precede validation. If [icapserver.groups] gives priority and [icapserver.groups:lan]
    // does not, lan passes the mandatory check only because priority has been copied into it by
    // then.
    fill_groups();

    validation_lists lists;
    for (const auto& row : schema()) lists[row.section].push_back(param_info{row.key, row.mandatory});
    // Each list is replaced as a whole, so running Load again does not double the keys.
    for (auto& [section, keys] : lists) validation_[section] = std::move(keys);

    // Without validation an unknown key goes unnoticed, as reading asks only for keys of the
    // table, and a missing mandatory key is read with its default text.
    if (validate_) params_validate();
    read_values();
  } catch (const QXPARAM::Error& e) {
    // No section is named here: current_section would give the last header read from the files,
    // not the place where this step failed.
    throw ConfigError(PARAM_BAD_VALUE, "", "", "bad parameter tree (error " + std::to_string(e.code_) + ")");
  }
}

void Config::read_values() {
  const word_tables words;
  listenaddress.clear();
  ParamsIter it;
  for (const auto& section : sections()) {
    // A section that the files leave out is created empty by get_section, so its keys are still
    // read, with the defaults of the table. The assignment replaces section name, groups and
    // position together.
    it = GetSection(section.name);
    section.read(*this, it, words);
  }
}

ParamsIter Config::GetSection(const char* name) {
  ParamsIter it(get_section(name));
  // The constructor receives only the set, which does not know its name, so the name is added
  // here.
  it.section_ = name ? name : "";
  return it;
}

// Finds a section or creates it empty, so a lookup may change the tree. The result is borrowed
// from the tree and lasts no longer than it.
QXPARAM::Params* Config::get_section(const char* name) {
  if (!params_) throw ConfigError(PARAMS_NOT_SET, "", "", "params are not set for iter");
  const std::string wanted(name ? name : "");
  // The clear flag makes an absent name come back as null instead of Error 2, since absence is a
  // normal case here.
  QXPARAM::Value* v = params_->GetParam(wanted, false);
  // The static_cast is valid only after this kind check; a string or list under the same name
  // falls through to the clash below.
  if (v && v->GetType() == QXPARAM::kParams) return &static_cast<QXPARAM::ParamsValue*>(v)->GetValue();
  if (!v) {
    // AddParam stores a copy, so the address of the temporary is of no use and the stored set has
    // to be looked up again.
    params_->AddParam(wanted, QXPARAM::ParamsValue(), true);
    return &static_cast<QXPARAM::ParamsValue*>(params_->GetParam(wanted, true))->GetValue();
  }
  // A plain value under the section's name: adding a set there is refused by
  // the tree itself, as it refuses every clash.
  params_->AddParam(wanted, QXPARAM::ParamsValue(), true);
  // Not reached: the name is present and the flag is set, so AddParam throws Error 3, which Load
  // turns into PARAM_BAD_VALUE.
  return nullptr;
}

void Config::fill_groups() {
  if (!params_) throw ConfigError(PARAMS_NOT_SET, "", "", "params are not set for iter");
  std::vector<std::string> names;
  params_->GetParamsNames(names);
  for (const auto& name : names) {
    QXPARAM::Value* v = params_->GetParam(name, false);
    // Only sets count as sections. Plain keys at the root are passed over, so a group inherits
    // from its section and from nothing above it.
    if (v && v->GetType() == QXPARAM::kParams) fill_groups(&static_cast<QXPARAM::ParamsValue*>(v)->GetValue());
  }
}

void Config::fill_groups(QXPARAM::Params* section) {
  std::vector<std::string> names;
  section->GetParamsNames(names);
  for (const auto& name : names) {
    QXPARAM::Value* v = section->GetParam(name, false);
    if (v && v->GetType() == QXPARAM::kParams) fill_group(section, &static_cast<QXPARAM::ParamsValue*>(v)->GetValue());
  }
}

// Gives the group each plain key of the section that it lacks. With url and priority in the
// section and only url in the group, the group gains priority and keeps its own url. Lists are not
// merged: one clientip in the group stands against any number in the section.
void Config::fill_group(const QXPARAM::Params* section, QXPARAM::Params* group) {
  std::vector<std::string> section_names;
  section->GetParamsNames(section_names);
  std::vector<std::string> group_names;
  group->GetParamsNames(group_names);

  // A group inside a group inherits from the section, not from its holder.
  for (const auto& name : group_names) {
    QXPARAM::Value* v = group->GetParam(name, false);
    // The recursion goes as deep as the groups are nested, which the reader limits with
    // kMaxSectionDepth.
    if (v && v->GetType() == QXPARAM::kParams) fill_group(section, &static_cast<QXPARAM::ParamsValue*>(v)->GetValue());
  }
  // The group's names were taken before anything was added, and only names
  // it lacks are added, so asking the group now gives the same answer.
  for (const auto& name : section_names) {
    const QXPARAM::Value* v = section->GetParam(name, false);
    // Nested sets are the section's groups. Copying them would plant every group, the current one
    // included, inside each group.
    if (!v || v->GetType() == QXPARAM::kParams) continue;
    // DoesExist has to be asked first, because AddParam with the flag set throws Error 3 for a
    // present name. A nested set of that name counts as present too, and then the key is not
    // inherited. The copy is deep, so group and section do not share values.
    if (!group->DoesExist(name)) group->AddParam(name, *v, true);
  }
}

void Config::params_validate() {
  // Through get_section, a section missing from the files is checked as an empty set. It passes if
  // all its keys are optional, as in icapserver.filter; a missing options section fails at user,
  // its first mandatory key.
  for (const auto& [section, keys] : validation_)
    param_values_validate(get_section(section.c_str()), section.c_str(), keys);
}

// Works in two passes: first everything present must be known and of a readable kind, then
// everything mandatory must be present. A set with both faults therefore reports the unknown key.
// The set must not be null.
void Config::param_values_validate(const QXPARAM::Params* set, const char* section,
                                   const std::vector<param_info>& keys) {
  const std::string where(section ? section : "");
  std::vector<std::string> names;
  set->GetParamsNames(names);
  for (const auto& name : names) {
    const QXPARAM::Value* v = set->GetParam(name, false);
    // No null check is needed: the names were just taken from this same set, which does not change
    // during the walk.
    if (v->GetType() == QXPARAM::kParams) {
      // A group: its entry name stands for it in the errors.
      param_values_validate(&static_cast<const QXPARAM::ParamsValue*>(v)->GetValue(), name.c_str(), keys);
      // Without this the group's name would be looked up among the keys and refused as unknown.
      // The group was checked against the same key list as its section.
      continue;
    }
    if (v->GetType() == QXPARAM::kArray) {
      auto* list = static_cast<const QXPARAM::ArrayValue*>(v);
      for (unsigned i = 0; i < list->GetSize(); ++i) {
        // GetAt gives null for a slot that SetSize added and nothing filled, so the pointer is
        // tested before its kind is asked.
        const QXPARAM::Value* e = list->GetAt(i);
        if (!e || e->GetType() != QXPARAM::kString) {
          throw ConfigError(PARAM_BAD_VALUE, where, name, "unsupported value type in params");
        }
      }
    } else if (v->GetType() != QXPARAM::kString) {
      throw ConfigError(PARAM_BAD_VALUE, where, name, "unsupported value type in params");
    }
    bool known = false;
    for (const auto& k : keys) {
      // The comparison is exact, letter case included.
      if (k.name == name) {
        known = true;
        break;
      }
    }
    // A misspelt key ends up here: timout in icapserver.network gives PARAM_UNKNOWN with that
    // section and key, instead of silently leaving timeout at its default.
    if (!known) throw ConfigError(PARAM_UNKNOWN, where, name, "unknown parameter found");
  }
  for (const auto& k : keys) {
    if (!k.mandatory) continue;
    const QXPARAM::Value* v = set->GetParam(k.name, false);
    // Only a string or a list counts as given. A group named [options:user] puts a set under user,
    // so the key is still reported as missing. An empty string does count, because the text itself
    // is not looked at here.
    if (!v || (v->GetType() != QXPARAM::kString && v->GetType() != QXPARAM::kArray)) {
      throw ConfigError(PARAM_MANDATORY, where, k.name, "paramater is mandatory");
    }
  }
}

}  // namespace VzqConfig
