// The service configuration: constructed with its storage and files, loaded
// once, then read through its typed values.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vzqconfig/config_error.h"
#include "vzqconfig/config_ini.h"
#include "vzqconfig/config_params.h"
#include "vzqconfig/qxparam.h"

namespace VzqConfig {

enum ConfigTypes : int32_t {
  CONFIG_INI = 0,    // INI files, the only storage that Load reads
  CONFIG_OTHER = 1,  // a file and three further texts; refused by Load
};

// One allowed key of a section.
struct param_info {
  std::string name;
  bool mandatory;
};

using validation_lists = std::map<std::string, std::vector<param_info>>;

// The getter that reads a key, and so the type of the value it fills.
enum class value_kind : int32_t {
  string,          // GetString
  existing_dir,    // GetExistingDir
  number,          // GetNumber: not negative
  integer,         // GetInteger
  report_level,    // GetReportLevel
  action,          // GetEnum over deny, skip
  partial_action,  // GetEnum over deny, check, reset
  heuristic,       // GetEnum over recommended, light, medium, deep
  answer_mode,     // GetEnum over complete, partial
  boolean,         // GetBool
  user,            // GetPWDuser
  group,           // GetPWDgroup
  ip_port,         // GetIpPort
  string_list,     // GetString, every value of the key
  listen_list,     // GetListenIpPort, every value of the key
};

// One row of the schema: section, key, whether the file must give it, the
// getter that reads it and the text it takes when the file leaves it out.
struct schema_key {
  const char* section;
  const char* key;
  bool mandatory;
  value_kind kind;
  const char* def;
};
// The schema in reading order: 65 keys of 14 sections.
const std::vector<schema_key>& schema();

class Config {
 public:
  struct section_icapserver_actions_s {
    std::string name;
    int32_t infectedaction = 0;
    int32_t suspiciousaction = 0;
    int32_t warningaction = 0;
    int32_t erroraction = 0;
    int32_t protectedaction = 0;
    int32_t corruptedaction = 0;
    int32_t curedaction = 0;
    int32_t baseserroraction = 0;
    int32_t maxreqlengthaction = 0;
    int32_t partialresponseaction = 0;
    int32_t partialrequestaction = 0;
  };
  struct section_icapserver_groups_s {
    std::string name;
    int32_t priority = 0;
    std::vector<std::string> clientip;
    std::vector<std::string> url;
  };
  struct section_icapserver_engine_options_s {
    std::string name;
    bool scanpacked = false;
    bool scanarchives = false;
    bool scansfxarchives = false;
    bool scanmailbases = false;
    bool scanmailplain = false;
    bool cure = false;
    int32_t maxscantime = 0;
    bool useanalyzer = false;
    int32_t heuristiclevel = 0;
    int32_t maxnestinglevel = 0;
  };
  struct section_icapserver_filter_s {
    std::string name;
    std::vector<std::string> excludemimetype;
    std::vector<std::string> excludeurl;
    int32_t maxreqlength = 0;
  };
  struct section_icapserver_notify_s {
    std::string name;
    std::string notifytemplatedir;
    std::string notifyscript;
  };

  Config(ConfigTypes type, const char* file, bool validate);
  Config(ConfigTypes type, const std::vector<std::string>& files, bool validate);
  Config(ConfigTypes type, const char* file, const char* text1, const char* text2, const char* text3, bool validate);
  virtual ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  void Load();

  // Only while Load runs: the parameter tree exists only then.
  ParamsIter GetSection(const char* name);
  QXPARAM::Params* get_section(const char* name);
  void fill_groups();
  void fill_groups(QXPARAM::Params* section);
  void fill_group(const QXPARAM::Params* section, QXPARAM::Params* group);
  void params_validate();
  void param_values_validate(const QXPARAM::Params* set, const char* section, const std::vector<param_info>& keys);

  // ---- typed values, all zero or empty until Load sets them ----
  std::vector<section_icapserver_engine_options_s> icapserver_engine_options;
  std::vector<section_icapserver_groups_s> icapserver_groups;
  std::vector<section_icapserver_actions_s> icapserver_actions;
  std::vector<section_icapserver_notify_s> icapserver_notify;
  std::vector<section_icapserver_filter_s> icapserver_filter;
  std::string basespath;
  std::string temppath;
  std::string qxpluginspath;
  std::string fasttemppath;
  uint32_t user = 0;
  uint32_t group = 0;
  std::string dateformat;
  std::string timeformat;
  std::vector<sockaddr_in> listenaddress;
  int32_t timeout = 0;
  int32_t maxchildren = 0;
  int32_t idlechildren = 0;
  int32_t maxreqsperchild = 0;
  int32_t maxenginesperchild = 0;
  int32_t answermode = 0;
  int32_t maxsenddelaytime = 0;
  int32_t previewsize = 0;
  int32_t maxconnections = 0;
  bool allow204 = false;
  std::string httpclientipicapheader;
  std::string httpusernameicapheader;
  bool sendavscanresult = false;
  std::string reqmodeserviceurl;
  std::string respmodeserviceurl;
  std::string pidfile;
  std::string corepath;
  std::string counterstatisticsfile;
  std::string avstatisticsfile;
  sockaddr_in avstatisticsaddress{};
  std::string reportfilename;
  bool buffered = false;
  int32_t reportlevel = 0;
  bool showok = false;
  bool append = false;
  std::string avreportfilename;
  int32_t avreportlevel = 0;

  const validation_lists& GetValidationLists() const { return validation_; }

 private:
  void read_values();

  QXPARAM::Params* params_ = nullptr;
  std::unique_ptr<Config_Base> reader_;
  validation_lists validation_;
  ConfigTypes type_;
  std::vector<std::string> files_;
  std::string text1_, text2_, text3_;
  bool validate_;
};

}  // namespace VzqConfig
