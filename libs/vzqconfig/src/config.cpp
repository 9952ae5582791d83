#include "vzqconfig/config.h"

#include <functional>
#include <string>

namespace VzqConfig {

namespace {

const char kActions[] = "icapserver.actions";
const char kGroups[] = "icapserver.groups";
const char kEngine[] = "icapserver.engine.options";
const char kFilter[] = "icapserver.filter";
const char kNotify[] = "icapserver.notify";

// Reads every value of a list key: index 0, 1, 2 ... until the lookup runs
// out (code 4); any other error ends the load.
void read_list(const std::function<void(int32_t)>& read_one) {
  for (int32_t index = 0;; ++index) {
    try {
      read_one(index);
    } catch (const ConfigError& e) {
      if (e.code == PARAM_NO_INDEX) return;
      throw ConfigError(e.code, e.section, e.key, e.message);
    }
  }
}

}  // namespace

const std::vector<schema_key>& schema() {
  static const std::vector<schema_key> rows = {
      {"options", "user", true},
      {"options", "group", true},
      {kActions, "maxreqlengthaction", true},
      {kActions, "corruptedaction", true},
      {kActions, "infectedaction", true},
      {kActions, "suspiciousaction", true},
      {kActions, "protectedaction", true},
      {kActions, "partialresponseaction", true},
      {kActions, "erroraction", true},
      {kActions, "warningaction", true},
      {kActions, "partialrequestaction", true},
      {kActions, "curedaction", true},
      {kActions, "baseserroraction", true},
      {"locale", "dateformat", true},
      {"locale", "timeformat", true},
      {kGroups, "url", true},
      {kGroups, "clientip", true},
      {kGroups, "priority", true},
      {"icapserver.path", "corepath", false},
      {"icapserver.path", "pidfile", true},
      {"icapserver.process", "maxchildren", true},
      {"icapserver.process", "maxreqsperchild", true},
      {"icapserver.process", "maxenginesperchild", false},
      {"icapserver.process", "idlechildren", true},
      {"icapserver.report", "avreportfilename", false},
      {"icapserver.report", "buffered", false},
      {"icapserver.report", "avreportlevel", false},
      {"icapserver.report", "append", true},
      {"icapserver.report", "showok", false},
      {"icapserver.report", "reportlevel", true},
      {"icapserver.report", "reportfilename", true},
      {kEngine, "maxscantime", false},
      {kEngine, "scansfxarchives", true},
      {kEngine, "scanpacked", true},
      {kEngine, "scanarchives", true},
      {kEngine, "scanmailbases", true},
      {kEngine, "cure", true},
      {kEngine, "maxnestinglevel", false},
      {kEngine, "scanmailplain", true},
      {kEngine, "useanalyzer", true},
      {kEngine, "heuristiclevel", false},
      {"path", "temppath", true},
      {"path", "fasttemppath", false},
      {"path", "basespath", true},
      {"path", "qxpluginspath", true},
      {kFilter, "excludeurl", false},
      {kFilter, "maxreqlength", false},
      {kFilter, "excludemimetype", false},
      {kNotify, "notifyscript", false},
      {kNotify, "notifytemplatedir", false},
      {"icapserver.statistics", "avstatisticsaddress", false},
      {"icapserver.statistics", "counterstatisticsfile", false},
      {"icapserver.statistics", "avstatisticsfile", false},
      {"icapserver.protocol", "allow204", true},
      {"icapserver.protocol", "respmodeserviceurl", true},
      {"icapserver.protocol", "previewsize", true},
      {"icapserver.protocol", "sendavscanresult", true},
      {"icapserver.protocol", "answermode", true},
      {"icapserver.protocol", "httpclientipicapheader", true},
      {"icapserver.protocol", "maxconnections", true},
      {"icapserver.protocol", "httpusernameicapheader", true},
      {"icapserver.protocol", "maxsenddelaytime", true},
      {"icapserver.protocol", "reqmodeserviceurl", true},
      {"icapserver.network", "listenaddress", true},
      {"icapserver.network", "timeout", true},
  };
  return rows;
}

Config::Config(ConfigTypes type, const char* file, bool validate) : type_(type), validate_(validate) {
  if (type != CONFIG_INI) throw ConfigError(WRONG_CONSTRUCTOR, "", "", "wrong number of params in constructor");
  files_.emplace_back(file ? file : "");
}

Config::Config(ConfigTypes type, const std::vector<std::string>& files, bool validate)
    : type_(type), validate_(validate) {
  if (type != CONFIG_INI) throw ConfigError(WRONG_CONSTRUCTOR, "", "", "wrong number of params in constructor");
  files_ = files;
}

Config::Config(ConfigTypes type, const char* file, const char* text1, const char* text2, const char* text3,
               bool validate)
    : type_(type), validate_(validate) {
  if (type != CONFIG_OTHER) throw ConfigError(WRONG_CONSTRUCTOR, "", "", "wrong number of params in constructor");
  files_.emplace_back(file ? file : "");
  text1_ = text1 ? text1 : "";
  text2_ = text2 ? text2 : "";
  text3_ = text3 ? text3 : "";
}

Config::~Config() = default;

void Config::Load() {
  if (type_ != CONFIG_INI) throw ConfigError(WRONG_CONSTRUCTOR, "", "", "This type of storage in unimplemented");
  // The reader and its tree live only while Load runs, on every way out.
  struct ReaderGuard {
    Config& c;
    ~ReaderGuard() {
      c.params_ = nullptr;
      c.reader_.reset();
    }
  } guard{*this};

  auto ini = std::make_unique<ConfigIni>(files_);
  const ConfigIni* reading = ini.get();
  reader_ = std::move(ini);
  // The tree refuses a section whose name a key of the enclosing section
  // already holds ('[a]', 'b=1', '[a:b]') with its own error, which callers
  // of the configuration do not catch: it leaves here as a ConfigError.
  try {
    reader_->Load();
  } catch (const QXPARAM::Error& e) {
    if (e.code_ == 3) {
      throw ConfigError(PARAM_BAD_VALUE, reading->current_section(), "",
                        "section name is already used by a key");
    }
    throw ConfigError(PARAM_BAD_VALUE, reading->current_section(), "",
                      "bad parameter tree (error " + std::to_string(e.code_) + ")");
  }
  params_ = reader_->GetParams();

  try {
    fill_groups();

    validation_lists lists;
    for (const auto& row : schema()) lists[row.section].push_back(param_info{row.key, row.mandatory});
    for (auto& [section, keys] : lists) validation_[section] = std::move(keys);

    if (validate_) params_validate();
    read_values();
  } catch (const QXPARAM::Error& e) {
    throw ConfigError(PARAM_BAD_VALUE, "", "", "bad parameter tree (error " + std::to_string(e.code_) + ")");
  }
}

void Config::read_values() {
  const enum_table actions = {{"deny", 0}, {"skip", 1}};
  const enum_table partial = {{"deny", 0}, {"check", 1}, {"reset", 2}};
  const enum_table heuristic = {{"recommended", 0}, {"light", 1}, {"medium", 2}, {"deep", 3}};
  const enum_table answer = {{"complete", 0}, {"partial", 1}};

  listenaddress.clear();
  ParamsIter it;

  it = GetSection("options");
  user = it.GetPWDuser("user", "qxuser", 0);
  group = it.GetPWDgroup("group", "qxusers", 0);

  it = GetSection(kActions);
  for (it.Begin(); !it.End(); it++) {
    section_icapserver_actions_s r;
    r.name = it.GetGroupName();
    r.maxreqlengthaction = it.GetEnum("maxreqlengthaction", actions, "skip", 0);
    r.corruptedaction = it.GetEnum("corruptedaction", actions, "skip", 0);
    r.infectedaction = it.GetEnum("infectedaction", actions, "deny", 0);
    r.suspiciousaction = it.GetEnum("suspiciousaction", actions, "deny", 0);
    r.protectedaction = it.GetEnum("protectedaction", actions, "skip", 0);
    r.partialresponseaction = it.GetEnum("partialresponseaction", partial, "check", 0);
    r.erroraction = it.GetEnum("erroraction", actions, "skip", 0);
    r.warningaction = it.GetEnum("warningaction", actions, "deny", 0);
    r.partialrequestaction = it.GetEnum("partialrequestaction", partial, "check", 0);
    r.curedaction = it.GetEnum("curedaction", actions, "skip", 0);
    r.baseserroraction = it.GetEnum("baseserroraction", actions, "deny", 0);
    icapserver_actions.push_back(r);
  }

  it = GetSection("locale");
  dateformat = it.GetString("dateformat", "%d-%m-%Y", 0);
  timeformat = it.GetString("timeformat", "%H:%M:%S", 0);

  it = GetSection(kGroups);
  for (it.Begin(); !it.End(); it++) {
    section_icapserver_groups_s r;
    r.name = it.GetGroupName();
    read_list([&](int32_t i) { r.url.push_back(it.GetString("url", ".*", i)); });
    read_list([&](int32_t i) { r.clientip.push_back(it.GetString("clientip", ".*", i)); });
    r.priority = it.GetNumber("priority", "0", 0);
    icapserver_groups.push_back(r);
  }

  it = GetSection("icapserver.path");
  corepath = it.GetString("corepath", "", 0);
  pidfile = it.GetString("pidfile", "/var/run/vzq4proxy/vzqicapserver.pid", 0);

  it = GetSection("icapserver.process");
  maxchildren = it.GetNumber("maxchildren", "3", 0);
  maxreqsperchild = it.GetNumber("maxreqsperchild", "0", 0);
  maxenginesperchild = it.GetInteger("maxenginesperchild", "2", 0);
  idlechildren = it.GetNumber("idlechildren", "1", 0);

  it = GetSection("icapserver.report");
  avreportfilename = it.GetString("avreportfilename", "/var/log/velmorant/vzq4proxy/av_server_log", 0);
  buffered = it.GetBool("buffered", "false", 0);
  avreportlevel = it.GetReportLevel("avreportlevel", "4", 0);
  append = it.GetBool("append", "true", 0);
  showok = it.GetBool("showok", "true", 0);
  reportlevel = it.GetReportLevel("reportlevel", "4", 0);
  reportfilename = it.GetString("reportfilename", "/var/log/velmorant/vzq4proxy/vzqicapserver.log", 0);

  it = GetSection(kEngine);
  for (it.Begin(); !it.End(); it++) {
    section_icapserver_engine_options_s r;
    r.name = it.GetGroupName();
    r.maxscantime = it.GetNumber("maxscantime", "300", 0);
    r.scansfxarchives = it.GetBool("scansfxarchives", "yes", 0);
    r.scanpacked = it.GetBool("scanpacked", "yes", 0);
    r.scanarchives = it.GetBool("scanarchives", "yes", 0);
    r.scanmailbases = it.GetBool("scanmailbases", "yes", 0);
    r.cure = it.GetBool("cure", "no", 0);
    r.maxnestinglevel = it.GetInteger("maxnestinglevel", "8", 0);
    r.scanmailplain = it.GetBool("scanmailplain", "yes", 0);
    r.useanalyzer = it.GetBool("useanalyzer", "yes", 0);
    r.heuristiclevel = it.GetEnum("heuristiclevel", heuristic, "recommended", 0);
    icapserver_engine_options.push_back(r);
  }

  it = GetSection("path");
  temppath = it.GetString("temppath", "/tmp", 0);
  fasttemppath = it.GetString("fasttemppath", "", 0);
  basespath = it.GetString("basespath", "/var/db/vzq/5.5/vzq4proxy/bases", 0);
  qxpluginspath = it.GetString("qxpluginspath", "/opt/velmorant/vzq4proxy/lib/vxm", 0);

  it = GetSection(kFilter);
  for (it.Begin(); !it.End(); it++) {
    section_icapserver_filter_s r;
    r.name = it.GetGroupName();
    read_list([&](int32_t i) { r.excludeurl.push_back(it.GetString("excludeurl", "", i)); });
    r.maxreqlength = it.GetNumber("maxreqlength", "0", 0);
    read_list([&](int32_t i) { r.excludemimetype.push_back(it.GetString("excludemimetype", "", i)); });
    icapserver_filter.push_back(r);
  }

  it = GetSection(kNotify);
  for (it.Begin(); !it.End(); it++) {
    section_icapserver_notify_s r;
    r.name = it.GetGroupName();
    r.notifyscript = it.GetString("notifyscript", "", 0);
    r.notifytemplatedir = it.GetExistingDir("notifytemplatedir", "/opt/vzq/5.5/vzq4proxy/share/notify", 0);
    icapserver_notify.push_back(r);
  }

  it = GetSection("icapserver.statistics");
  avstatisticsaddress = it.GetIpPort("avstatisticsaddress", "", 0);
  counterstatisticsfile = it.GetString("counterstatisticsfile", "", 0);
  avstatisticsfile = it.GetString("avstatisticsfile", "", 0);

  it = GetSection("icapserver.protocol");
  allow204 = it.GetBool("allow204", "true", 0);
  respmodeserviceurl = it.GetString("respmodeserviceurl", "av/respmod", 0);
  previewsize = it.GetInteger("previewsize", "0", 0);
  sendavscanresult = it.GetBool("sendavscanresult", "false", 0);
  answermode = it.GetEnum("answermode", answer, "partial", 0);
  httpclientipicapheader = it.GetString("httpclientipicapheader", "X-Client-IP", 0);
  maxconnections = it.GetInteger("maxconnections", "5000", 0);
  httpusernameicapheader = it.GetString("httpusernameicapheader", "X-Client-Username", 0);
  maxsenddelaytime = it.GetInteger("maxsenddelaytime", "10", 0);
  reqmodeserviceurl = it.GetString("reqmodeserviceurl", "av/reqmod", 0);

  it = GetSection("icapserver.network");
  read_list([&](int32_t i) { listenaddress.push_back(it.GetListenIpPort("listenaddress", "localhost:1344", i)); });
  timeout = it.GetInteger("timeout", "0", 0);
}

ParamsIter Config::GetSection(const char* name) {
  ParamsIter it(get_section(name));
  it.section_ = name ? name : "";
  return it;
}

QXPARAM::Params* Config::get_section(const char* name) {
  if (!params_) throw ConfigError(PARAMS_NOT_SET, "", "", "params are not set for iter");
  const std::string wanted(name ? name : "");
  QXPARAM::Value* v = params_->GetParam(wanted, false);
  if (v && v->GetType() == QXPARAM::kParams) return &static_cast<QXPARAM::ParamsValue*>(v)->GetValue();
  if (!v) {
    params_->AddParam(wanted, QXPARAM::ParamsValue(), true);
    return &static_cast<QXPARAM::ParamsValue*>(params_->GetParam(wanted, true))->GetValue();
  }
  // A plain value under the section's name: adding a set there is refused by
  // the tree itself, as it refuses every clash.
  params_->AddParam(wanted, QXPARAM::ParamsValue(), true);
  return nullptr;
}

void Config::fill_groups() {
  if (!params_) throw ConfigError(PARAMS_NOT_SET, "", "", "params are not set for iter");
  std::vector<std::string> names;
  params_->GetParamsNames(names);
  for (const auto& name : names) {
    QXPARAM::Value* v = params_->GetParam(name, false);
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

void Config::fill_group(const QXPARAM::Params* section, QXPARAM::Params* group) {
  std::vector<std::string> section_names;
  section->GetParamsNames(section_names);
  std::vector<std::string> group_names;
  group->GetParamsNames(group_names);

  // A group inside a group inherits from the section, not from its holder.
  for (const auto& name : group_names) {
    QXPARAM::Value* v = group->GetParam(name, false);
    if (v && v->GetType() == QXPARAM::kParams) fill_group(section, &static_cast<QXPARAM::ParamsValue*>(v)->GetValue());
  }
  // The group's names were taken before anything was added, and only names
  // it lacks are added, so asking the group now gives the same answer.
  for (const auto& name : section_names) {
    const QXPARAM::Value* v = section->GetParam(name, false);
    if (!v || v->GetType() == QXPARAM::kParams) continue;
    if (!group->DoesExist(name)) group->AddParam(name, *v, true);
  }
}

void Config::params_validate() {
  for (const auto& [section, keys] : validation_) param_values_validate(get_section(section.c_str()), section.c_str(), keys);
}

void Config::param_values_validate(const QXPARAM::Params* set, const char* section,
                                   const std::vector<param_info>& keys) {
  const std::string where(section ? section : "");
  std::vector<std::string> names;
  set->GetParamsNames(names);
  for (const auto& name : names) {
    const QXPARAM::Value* v = set->GetParam(name, false);
    if (v->GetType() == QXPARAM::kParams) {
      // A group: its entry name stands for it in the errors.
      param_values_validate(&static_cast<const QXPARAM::ParamsValue*>(v)->GetValue(), name.c_str(), keys);
      continue;
    }
    if (v->GetType() == QXPARAM::kArray) {
      auto* list = static_cast<const QXPARAM::ArrayValue*>(v);
      for (unsigned i = 0; i < list->GetSize(); ++i) {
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
      if (k.name == name) {
        known = true;
        break;
      }
    }
    if (!known) throw ConfigError(PARAM_UNKNOWN, where, name, "unknown parameter found");
  }
  for (const auto& k : keys) {
    if (!k.mandatory) continue;
    const QXPARAM::Value* v = set->GetParam(k.name, false);
    if (!v || (v->GetType() != QXPARAM::kString && v->GetType() != QXPARAM::kArray)) {
      throw ConfigError(PARAM_MANDATORY, where, k.name, "paramater is mandatory");
    }
  }
}

}  // namespace VzqConfig
