/*
 * Checks the configuration schema and the loading of an ini file into the typed fields of Config.
 * Most load tests start from Minimal, a complete configuration held as nested maps, change a few
 * entries, turn it into text with Render and pass that to LoadText, which writes a file and loads
 * it. The schema tests and two of the load tests loop over the schema rows themselves, so they
 * follow a changed schema, while fixed counts make such a change show up. Loading with validation
 * refuses unknown and missing keys in the sections of the schema; without it, missing keys take
 * their defaults.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <grp.h>

#include <cstring>
#include <map>
#include <new>
#include <set>

#include "test_util.h"
#include "vzqconfig/config.h"

using VzqConfig::Config;
using VzqConfig::ConfigError;
using vzqtest::RaisesConfigError;
using vzqtest::TempDir;

namespace {

std::string Addr(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::to_string(a.sin_family) + " " + buf + ":" + std::to_string(ntohs(a.sin_port));
}

// Looks the account up on the running machine, since its number differs between systems. A missing
// account gives 0xFFFFFFFF, so a test can tell that from a real id.
uint32_t Uid(const char* name) {
  const passwd* p = ::getpwnam(name);
  return p ? p->pw_uid : 0xFFFFFFFFu;
}
// Works like Uid, but for the group database.
uint32_t Gid(const char* name) {
  const group* g = ::getgrnam(name);
  return g ? g->gr_gid : 0xFFFFFFFFu;
}

// The three totals are fixed on purpose: adding or removing a key, or changing its mandatory flag,
// has to be matched here and in the other tests that count 14 sections or 47 mandatory keys.
TEST(ConfigSchema, SectionsKeysAndMandatoryFlags) {
  const auto& rows = VzqConfig::schema();
  EXPECT_EQ(rows.size(), 65u);
  std::set<std::string> sections;
  std::set<std::pair<std::string, std::string>> keys;
  size_t mandatory = 0;
  for (const auto& r : rows) {
    sections.insert(r.section);
    keys.insert({r.section, r.key});
    // A set flag counts as 1, so the sum is the number of mandatory rows.
    mandatory += r.mandatory;
  }
  EXPECT_EQ(sections.size(), 14u);
  EXPECT_EQ(keys.size(), 65u);  // no key twice
  EXPECT_EQ(mandatory, 47u);
}

// Every key the sample sets is a key of the schema, in the section the
// sample gives it, and the sample gives every mandatory key.
TEST(ConfigSchema, SampleKeysAreSchemaKeys) {
  std::set<std::pair<std::string, std::string>> schema_keys;
  std::set<std::pair<std::string, std::string>> mandatory;
  for (const auto& r : VzqConfig::schema()) {
    schema_keys.insert({r.section, r.key});
    if (r.mandatory) mandatory.insert({r.section, r.key});
  }

  // ConfigIni is used directly, without Config, so the test sees the parsed tree itself and not
  // the typed fields.
  VzqConfig::ConfigIni ini(VX_SAMPLE_CONFIG);
  ini.Load();
  std::set<std::pair<std::string, std::string>> sample;
  std::vector<std::string> sections;
  ini.GetParams()->GetParamsNames(sections);
  for (const auto& section : sections) {
    const QXPARAM::Value* set = ini.GetParams()->GetParam(section, false);
    // The cast below is valid only for a nested set, so a section of any other type must end the
    // test here.
    ASSERT_EQ(set->GetType(), QXPARAM::kParams) << section;
    const QXPARAM::Params& keys = static_cast<const QXPARAM::ParamsValue*>(set)->GetValue();
    std::vector<std::string> names;
    keys.GetParamsNames(names);
    for (const auto& name : names) {
      // A nested set would be a group, and its name would then be compared with the schema as if
      // it were a key.
      EXPECT_NE(keys.GetParam(name, false)->GetType(), QXPARAM::kParams) << "the sample has no groups: " << name;
      sample.insert({section, name});
    }
  }
  for (const auto& k : sample) EXPECT_EQ(schema_keys.count(k), 1u) << k.first << " " << k.second;
  for (const auto& k : mandatory) EXPECT_EQ(sample.count(k), 1u) << k.first << " " << k.second;
  EXPECT_EQ(mandatory.size(), 47u);
}

// Load validates against the schema as it stands: one list per section,
// each section's keys in schema order with their flags; every row names a
// default and every section's rows stand together.
TEST(ConfigSchema, ValidationListsFollowTheSchema) {
  Config c(VzqConfig::CONFIG_INI, VX_SAMPLE_CONFIG, true);
  ASSERT_NO_THROW(c.Load());
  std::map<std::string, std::vector<std::pair<std::string, bool>>> expected;
  std::vector<std::string> order;
  for (const auto& r : VzqConfig::schema()) {
    ASSERT_NE(r.def, nullptr) << r.key;
    // A section is added only when it differs from the previous row's. One that came back after
    // another would be added twice, and the total of 14 would no longer hold.
    if (order.empty() || order.back() != r.section) order.push_back(r.section);
    expected[r.section].push_back({r.key, r.mandatory});
  }
  EXPECT_EQ(order.size(), 14u);  // no section comes back after another
  ASSERT_EQ(c.GetValidationLists().size(), expected.size());
  for (const auto& [section, keys] : c.GetValidationLists()) {
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& k : keys) got.push_back({k.name, k.mandatory});
    // If a list named a section that the schema lacks, the lookup would yield an empty vector, and
    // the comparison would fail for any list that holds keys.
    EXPECT_EQ(got, expected[section]) << section;
  }
}

TEST(ConfigLoad, SampleLoadsWithEveryValueAsWritten) {
  TempDir tmp;
  // The sample's temporary directory is replaced by a private one of the test.
  const std::string override_file = tmp.write("override.conf", "[path]\ntemppath = " + tmp.path() + "\n");
  // When both files give a key, the later file wins: temppath must be the private directory and
  // not the sample's own path, which SampleAloneLoads checks.
  Config c(VzqConfig::CONFIG_INI, std::vector<std::string>{VX_SAMPLE_CONFIG, override_file}, true);
  ASSERT_NO_THROW(c.Load());

  EXPECT_EQ(c.user, Uid("nobody"));
  EXPECT_EQ(c.group, Gid("nogroup"));
  // Uid returns the same marker for a missing account, so the equality above proves a real account
  // only together with this line.
  EXPECT_NE(c.user, 0xFFFFFFFFu);
  EXPECT_EQ(c.temppath, tmp.path());
  EXPECT_EQ(c.basespath, "build/sample-bases");
  EXPECT_EQ(c.qxpluginspath, "build/plugins");
  EXPECT_EQ(c.fasttemppath, "");
  EXPECT_EQ(c.dateformat, "%d-%m-%Y");
  EXPECT_EQ(c.timeformat, "%H:%M:%S");
  EXPECT_EQ(c.pidfile, "/var/run/vzq4proxy/vzqicapserver.pid");
  EXPECT_EQ(c.corepath, "");
  EXPECT_EQ(c.maxchildren, 3);
  EXPECT_EQ(c.maxreqsperchild, 10000);
  EXPECT_EQ(c.maxenginesperchild, 2);
  EXPECT_EQ(c.idlechildren, 1);
  EXPECT_EQ(c.reportfilename, "/var/log/vzq4proxy/vzqicapserver.log");
  EXPECT_EQ(c.reportlevel, 4);
  EXPECT_TRUE(c.append);
  EXPECT_FALSE(c.buffered);
  EXPECT_FALSE(c.showok);
  EXPECT_EQ(c.avreportfilename, "/var/log/vzq4proxy/av_server_log");
  EXPECT_EQ(c.avreportlevel, 3);
  ASSERT_EQ(c.listenaddress.size(), 1u);
  EXPECT_EQ(Addr(c.listenaddress[0]), "2 127.0.0.1:1344");
  EXPECT_EQ(c.timeout, 60);
  EXPECT_TRUE(c.allow204);
  EXPECT_EQ(c.previewsize, 4096);
  EXPECT_FALSE(c.sendavscanresult);
  EXPECT_EQ(c.answermode, 1);
  EXPECT_EQ(c.maxconnections, 5000);
  EXPECT_EQ(c.maxsenddelaytime, 10);
  EXPECT_EQ(c.httpclientipicapheader, "X-Client-IP");
  EXPECT_EQ(c.httpusernameicapheader, "X-Client-Username");
  EXPECT_EQ(c.reqmodeserviceurl, "av/reqmod");
  EXPECT_EQ(c.respmodeserviceurl, "av/respmod");
  EXPECT_EQ(Addr(c.avstatisticsaddress), "2 127.0.0.1:8125");
  EXPECT_EQ(c.counterstatisticsfile, "");
  EXPECT_EQ(c.avstatisticsfile, "");

  // A section without groups still gives one entry. It stands for the section itself and has an
  // empty name.
  ASSERT_EQ(c.icapserver_actions.size(), 1u);
  const auto& a = c.icapserver_actions[0];
  EXPECT_EQ(a.name, "");
  // Action words are stored as numbers. GroupsInheritTheirSection shows that deny is 0 and skip is
  // 1 for the ordinary actions. The two partial actions accept a different set of words.
  EXPECT_EQ(a.infectedaction, 0);
  EXPECT_EQ(a.suspiciousaction, 0);
  EXPECT_EQ(a.warningaction, 0);
  EXPECT_EQ(a.erroraction, 1);
  EXPECT_EQ(a.protectedaction, 1);
  EXPECT_EQ(a.corruptedaction, 1);
  EXPECT_EQ(a.curedaction, 1);
  EXPECT_EQ(a.baseserroraction, 0);
  EXPECT_EQ(a.maxreqlengthaction, 1);
  EXPECT_EQ(a.partialresponseaction, 1);
  EXPECT_EQ(a.partialrequestaction, 2);

  ASSERT_EQ(c.icapserver_groups.size(), 1u);
  EXPECT_EQ(c.icapserver_groups[0].name, "");
  EXPECT_EQ(c.icapserver_groups[0].url, (std::vector<std::string>{".*"}));
  EXPECT_EQ(c.icapserver_groups[0].clientip, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(c.icapserver_groups[0].priority, 0);

  ASSERT_EQ(c.icapserver_engine_options.size(), 1u);
  const auto& e = c.icapserver_engine_options[0];
  EXPECT_TRUE(e.scanpacked);
  EXPECT_TRUE(e.scanarchives);
  EXPECT_FALSE(e.scansfxarchives);
  EXPECT_TRUE(e.scanmailbases);
  EXPECT_TRUE(e.scanmailplain);
  EXPECT_FALSE(e.cure);
  EXPECT_TRUE(e.useanalyzer);
  EXPECT_EQ(e.heuristiclevel, 2);
  EXPECT_EQ(e.maxscantime, 300);
  EXPECT_EQ(e.maxnestinglevel, 8);

  ASSERT_EQ(c.icapserver_filter.size(), 1u);
  EXPECT_EQ(c.icapserver_filter[0].maxreqlength, 0);
  EXPECT_EQ(c.icapserver_filter[0].excludemimetype, (std::vector<std::string>{"^image/", "^video/"}));
  // Here the list holds one empty string, which is not the same as holding nothing.
  EXPECT_EQ(c.icapserver_filter[0].excludeurl, (std::vector<std::string>{""}));

  ASSERT_EQ(c.icapserver_notify.size(), 1u);
  EXPECT_EQ(c.icapserver_notify[0].notifytemplatedir, "");
  EXPECT_EQ(c.icapserver_notify[0].notifyscript, "");

  // Every section of the schema has its validation list.
  EXPECT_EQ(c.GetValidationLists().size(), 14u);
}

// Loads the sample with nothing on top, so its own temporary path is kept.
TEST(ConfigLoad, SampleAloneLoads) {
  Config c(VzqConfig::CONFIG_INI, VX_SAMPLE_CONFIG, true);
  ASSERT_NO_THROW(c.Load());
  EXPECT_EQ(c.temppath, "/var/tmp/defcheck");
}

// A valid configuration as section -> key -> values, changed case by case.
using ConfigText = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// Gives each of the 47 mandatory keys plus notifytemplatedir, so it passes validation as it
// stands. A new mandatory schema key must be added here too, or the tests built on this text fail.
// Some values differ from the defaults, such as answermode, where "complete" gives 0 and the
// default is 1.
ConfigText Minimal() {
  ConfigText t;
  t["options"] = {{"user", {"nobody"}}, {"group", {"nogroup"}}};
  t["path"] = {{"temppath", {"/tmp"}}, {"basespath", {"b"}}, {"qxpluginspath", {"p"}}};
  t["locale"] = {{"dateformat", {"d"}}, {"timeformat", {"t"}}};
  t["icapserver.path"] = {{"pidfile", {"pid"}}};
  t["icapserver.process"] = {{"maxchildren", {"3"}}, {"maxreqsperchild", {"0"}}, {"idlechildren", {"1"}}};
  t["icapserver.report"] = {{"append", {"yes"}}, {"reportlevel", {"4"}}, {"reportfilename", {"r"}}};
  t["icapserver.network"] = {{"listenaddress", {"127.0.0.1:1344"}}, {"timeout", {"0"}}};
  t["icapserver.protocol"] = {{"allow204", {"yes"}},        {"respmodeserviceurl", {"r"}},
                              {"previewsize", {"0"}},       {"sendavscanresult", {"no"}},
                              {"answermode", {"complete"}}, {"httpclientipicapheader", {"h"}},
                              {"maxconnections", {"5"}},    {"httpusernameicapheader", {"u"}},
                              {"maxsenddelaytime", {"1"}},  {"reqmodeserviceurl", {"q"}}};
  t["icapserver.actions"] = {};
  for (const char* k : {"infectedaction", "suspiciousaction", "warningaction", "erroraction", "protectedaction",
                        "corruptedaction", "curedaction", "baseserroraction", "maxreqlengthaction"}) {
    t["icapserver.actions"][k] = {"deny"};
  }
  // The partial actions have their own word table: they take "check", which the nine actions above
  // refuse, and they refuse "skip".
  t["icapserver.actions"]["partialresponseaction"] = {"check"};
  t["icapserver.actions"]["partialrequestaction"] = {"check"};
  t["icapserver.groups"] = {{"url", {".*"}}, {"clientip", {".*"}}, {"priority", {"0"}}};
  t["icapserver.engine.options"] = {};
  for (const char* k :
       {"scansfxarchives", "scanpacked", "scanarchives", "scanmailbases", "cure", "scanmailplain", "useanalyzer"}) {
    t["icapserver.engine.options"][k] = {"yes"};
  }
  // This key is optional but has to be present, because its default names a directory that does
  // not exist on the test machine and the load would be refused. An empty value is accepted
  // without a directory.
  t["icapserver.notify"] = {{"notifytemplatedir", {""}}};
  return t;
}

// Writes one line per value, so a key with several values is repeated, and a key with an empty
// vector writes nothing. A section without keys still gets its header. Sections and keys come out
// in sorted order because the maps are sorted.
std::string Render(const ConfigText& t) {
  std::string s;
  for (const auto& [section, keys] : t) {
    s += "[" + section + "]\n";
    for (const auto& [key, values] : keys) {
      for (const auto& v : values) s += key + " = " + v + "\n";
    }
  }
  return s;
}

// Each call writes to the same file name, so a directory holds one configuration at a time. Any
// error from Load passes to the caller, and the half-loaded object is freed on the way out.
std::unique_ptr<Config> LoadText(const TempDir& dir, const std::string& text, bool validate = true) {
  auto c = std::make_unique<Config>(VzqConfig::CONFIG_INI, dir.write("c.conf", text).c_str(), validate);
  c->Load();
  return c;
}

TEST(ConfigLoad, MinimalFileLoads) {
  TempDir dir;
  auto c = LoadText(dir, Render(Minimal()));
  // The file says "complete", which is 0, while the default is 1, so this shows that the file was
  // read.
  EXPECT_EQ(c->answermode, 0);
  EXPECT_EQ(c->icapserver_groups.size(), 1u);
  // Defaults of keys the file leaves out.
  EXPECT_EQ(c->maxenginesperchild, 2);
  EXPECT_EQ(c->avreportlevel, 4);
  EXPECT_TRUE(c->showok);
  ASSERT_EQ(c->icapserver_engine_options.size(), 1u);
  EXPECT_EQ(c->icapserver_engine_options[0].heuristiclevel, 0);
  EXPECT_EQ(c->icapserver_engine_options[0].maxscantime, 300);
  EXPECT_EQ(Addr(c->avstatisticsaddress), "2 0.0.0.0:0");
}

// With every key missing, the error shows where the check begins: in icapserver.actions, at
// maxreqlengthaction. Reordering that section's rows in the schema can change which key is named.
TEST(ConfigLoad, EmptyFileFailsOnTheFirstMandatoryKey) {
  TempDir dir;
  EXPECT_TRUE(RaisesConfigError([&] { LoadText(dir, ""); },
                                {0, "icapserver.actions", "maxreqlengthaction", "paramater is mandatory"}));
}

TEST(ConfigLoad, Failures) {
  struct Case {
    const char* name;
    // Edits the minimal configuration before it is rendered; null leaves it as it is.
    std::function<void(ConfigText&)> change;
    std::string extra;  // appended after the rendered text
    // Code, section, key and message, in that order. Code 0 is a missing mandatory key, 1 an
    // unknown key and 2 a value or section that was refused.
    vzqtest::ExpectedError error;
  };
  // Errors found in a group name different places. An unknown key is reported under the group,
  // "web", but a bad value read from the same group is reported under its section,
  // "icapserver.actions". The count 4294967299 is 2 to the power 32 plus 3, so a wrapped value
  // would pass as a harmless 3.
  const Case cases[] = {
      {"unknown key", nullptr, "[path]\nfoo = 1\n", {1, "path", "foo", "unknown parameter found"}},
      {"unknown key in a group",
       nullptr,
       "[icapserver.actions:web]\nfoo = 1\n",
       {1, "web", "foo", "unknown parameter found"}},
      {"missing mandatory key",
       [](ConfigText& t) { t["locale"].erase("timeformat"); },
       "",
       {0, "locale", "timeformat", "paramater is mandatory"}},
      // The set is a group of locale: it inherits dateformat and still lacks
      // timeformat; the set itself does not count as the key.
      {"a section where a key must be",
       [](ConfigText& t) { t["locale"].erase("timeformat"); },
       "[locale:timeformat]\n",
       {0, "timeformat", "timeformat", "paramater is mandatory"}},
      {"bad choice word",
       [](ConfigText& t) { t["icapserver.actions"]["infectedaction"] = {"check"}; },
       "",
       {2, "icapserver.actions", "infectedaction", "enum value is not found"}},
      {"bad choice word in a group",
       nullptr,
       "[icapserver.actions:web]\ninfectedaction = check\n",
       {2, "icapserver.actions", "infectedaction", "enum value is not found"}},
      {"unknown user",
       [](ConfigText& t) { t["options"]["user"] = {"vzq-no-such-user-x9"}; },
       "",
       {2, "options", "user", " no such user : vzq-no-such-user-x9 found"}},
      {"empty user",
       [](ConfigText& t) { t["options"]["user"] = {""}; },
       "",
       {2, "options", "user", " no such user :  found"}},
      {"unknown group",
       [](ConfigText& t) { t["options"]["group"] = {"vzq-no-such-group-x9"}; },
       "",
       {2, "options", "group", " no such group : vzq-no-such-group-x9 found"}},
      {"missing notify directory",
       [](ConfigText& t) { t["icapserver.notify"]["notifytemplatedir"] = {"/nonexistent/vzq"}; },
       "",
       {2, "icapserver.notify", "notifytemplatedir", "no such directory found"}},
      {"absent notify directory takes the default",
       [](ConfigText& t) { t["icapserver.notify"].clear(); },
       "",
       {2, "icapserver.notify", "notifytemplatedir", "no such directory found"}},
      {"count past the range",
       [](ConfigText& t) { t["icapserver.process"]["maxchildren"] = {"4294967299"}; },
       "",
       {2, "icapserver.process", "maxchildren", "this value is not number"}},
      {"listen port past the range",
       [](ConfigText& t) { t["icapserver.network"]["listenaddress"] = {"127.0.0.1:65536"}; },
       "",
       {2, "icapserver.network", "listenaddress", "invalid host humber"}},
      {"statistics address 0.0.0.0",
       nullptr,
       "[icapserver.statistics]\navstatisticsaddress = 0.0.0.0:1\n",
       {2, "icapserver.statistics", "avstatisticsaddress", "0.0.0.0 adress is prohibited"}},
      {"bad truth value",
       [](ConfigText& t) { t["icapserver.protocol"]["allow204"] = {"perhaps"}; },
       "",
       {2, "icapserver.protocol", "allow204", "this value is not bool"}},
      // The tree refuses the set b where the key b stands; the caller sees a
      // ConfigError like every other failure of the load.
      {"a section named like a key of its parent",
       nullptr,
       "[a]\nb=1\n[a:b]\n",
       {2, "a:b", "", "section name is already used by a key"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so the changes of one case cannot hide or cause the
    // error of the next.
    ConfigText t = Minimal();
    // An empty std::function throws when it is called, so the rows that pass null have to be
    // skipped here.
    if (c.change) c.change(t);
    const std::string text = Render(t) + c.extra;
    EXPECT_TRUE(RaisesConfigError([&] { LoadText(dir, text); }, c.error));
  }
}

// Each mandatory key of the schema, left out of a file that is complete
// otherwise, is the one the load names.
TEST(ConfigLoad, EachMissingMandatoryKeyIsNamed) {
  TempDir dir;
  size_t cases = 0;
  std::set<VzqConfig::value_kind> kinds;
  for (const auto& r : VzqConfig::schema()) {
    if (!r.mandatory) continue;
    SCOPED_TRACE(std::string(r.section) + " " + r.key);
    ConfigText t = Minimal();
    // One erased entry proves that Minimal had the key. If it did not, the load would fail for a
    // key this test never removed.
    ASSERT_EQ(t[r.section].erase(r.key), 1u);
    const std::string text = Render(t);
    EXPECT_TRUE(RaisesConfigError([&] { LoadText(dir, text); }, {0, r.section, r.key, "paramater is mandatory"}));
    kinds.insert(r.kind);
    ++cases;
  }
  // Guards against a loop that skips rows: without the count, a schema with no mandatory flags
  // would pass.
  EXPECT_EQ(cases, 47u);
  // Every getter of a mandatory key: all but the notification directory, the
  // statistics address and the heuristic level, which are optional.
  EXPECT_EQ(kinds.size(), 12u);
  EXPECT_EQ(kinds.count(VzqConfig::value_kind::existing_dir), 0u);
  EXPECT_EQ(kinds.count(VzqConfig::value_kind::ip_port), 0u);
  EXPECT_EQ(kinds.count(VzqConfig::value_kind::heuristic), 0u);
}

// Every key is read, and with the rules of the getter its row names: a text
// that getter refuses fails the load at that key with the getter's message.
// The texts tell the word tables apart: "skip" is refused only by the
// partial actions, "check" only by the actions, "deny" by neither of them.
TEST(ConfigLoad, EachKeyRefusesWhatItsGetterRefuses) {
  using VzqConfig::value_kind;
  struct Refusal {
    const char* text;
    const char* message;
  };
  const std::map<value_kind, Refusal> refusals = {
      {value_kind::existing_dir, {"/nonexistent/vzq", "no such directory found"}},
      {value_kind::number, {"-1", "this value is not number"}},
      {value_kind::integer, {"ten", "this value is not number"}},
      {value_kind::report_level, {"ten", "this value is not number"}},
      {value_kind::action, {"check", "enum value is not found"}},
      {value_kind::partial_action, {"skip", "enum value is not found"}},
      {value_kind::heuristic, {"deny", "enum value is not found"}},
      {value_kind::answer_mode, {"deny", "enum value is not found"}},
      {value_kind::boolean, {"perhaps", "this value is not bool"}},
      {value_kind::user, {"vzq-no-such-user-x9", " no such user : vzq-no-such-user-x9 found"}},
      {value_kind::group, {"vzq-no-such-group-x9", " no such group : vzq-no-such-group-x9 found"}},
      {value_kind::ip_port, {"0.0.0.0:1", "0.0.0.0 adress is prohibited"}},
      {value_kind::listen_list, {"127.0.0.1:65536", "invalid host humber"}},
  };
  TempDir dir;
  std::set<value_kind> seen;
  for (const auto& r : VzqConfig::schema()) {
    const auto refusal = refusals.find(r.kind);
    if (refusal == refusals.end()) continue;  // texts: every value is taken
    SCOPED_TRACE(std::string(r.section) + " " + r.key);
    ConfigText t = Minimal();
    // Replaces the value from Minimal, or adds the key when it is an optional one that Minimal
    // leaves out. The rest stays valid, so this value alone can cause the error.
    t[r.section][r.key] = {refusal->second.text};
    const std::string text = Render(t);
    EXPECT_TRUE(RaisesConfigError([&] { LoadText(dir, text); }, {2, r.section, r.key, refusal->second.message}));
    seen.insert(r.kind);
  }
  // Each kind in the table must occur in at least one schema row, so an entry that is never tried
  // fails the test.
  EXPECT_EQ(seen.size(), refusals.size());
}

// Without validation every key the file leaves out takes its default, read
// by its own getter.  Only the accounts are given (their defaults name no
// account of this machine) and an empty notification directory (its default
// does not exist here).
TEST(ConfigLoad, EveryKeyLeftOutTakesItsDefault) {
  TempDir dir;
  // Validation is off because nearly every mandatory key is missing and would stop the load before
  // any default was used.
  auto c =
      LoadText(dir, "[options]\nuser = nobody\ngroup = nogroup\n[icapserver.notify]\nnotifytemplatedir =\n", false);

  EXPECT_EQ(c->user, Uid("nobody"));
  EXPECT_EQ(c->group, Gid("nogroup"));
  EXPECT_EQ(c->dateformat, "%d-%m-%Y");
  EXPECT_EQ(c->timeformat, "%H:%M:%S");
  EXPECT_EQ(c->corepath, "");
  EXPECT_EQ(c->pidfile, "/var/run/vzq4proxy/vzqicapserver.pid");
  EXPECT_EQ(c->maxchildren, 3);
  // Several defaults differ from the sample's values, so the expectations of the two tests cannot
  // be shared. This one is 0 against 10000 in the sample, and previewsize is 0 against 4096.
  EXPECT_EQ(c->maxreqsperchild, 0);
  EXPECT_EQ(c->maxenginesperchild, 2);
  EXPECT_EQ(c->idlechildren, 1);
  EXPECT_EQ(c->avreportfilename, "/var/log/velmorant/vzq4proxy/av_server_log");
  EXPECT_FALSE(c->buffered);
  EXPECT_EQ(c->avreportlevel, 4);
  EXPECT_TRUE(c->append);
  EXPECT_TRUE(c->showok);
  EXPECT_EQ(c->reportlevel, 4);
  EXPECT_EQ(c->reportfilename, "/var/log/velmorant/vzq4proxy/vzqicapserver.log");
  EXPECT_EQ(c->temppath, "/tmp");
  EXPECT_EQ(c->fasttemppath, "");
  EXPECT_EQ(c->basespath, "/var/db/vzq/5.5/vzq4proxy/bases");
  EXPECT_EQ(c->qxpluginspath, "/opt/velmorant/vzq4proxy/lib/vxm");
  EXPECT_EQ(Addr(c->avstatisticsaddress), "2 0.0.0.0:0");
  EXPECT_EQ(c->counterstatisticsfile, "");
  EXPECT_EQ(c->avstatisticsfile, "");
  EXPECT_TRUE(c->allow204);
  EXPECT_EQ(c->respmodeserviceurl, "av/respmod");
  EXPECT_EQ(c->previewsize, 0);
  EXPECT_FALSE(c->sendavscanresult);
  EXPECT_EQ(c->answermode, 1);
  EXPECT_EQ(c->httpclientipicapheader, "X-Client-IP");
  EXPECT_EQ(c->maxconnections, 5000);
  EXPECT_EQ(c->httpusernameicapheader, "X-Client-Username");
  EXPECT_EQ(c->maxsenddelaytime, 10);
  EXPECT_EQ(c->reqmodeserviceurl, "av/reqmod");
  ASSERT_EQ(c->listenaddress.size(), 1u);
  EXPECT_EQ(Addr(c->listenaddress[0]), "2 127.0.0.1:1344");
  EXPECT_EQ(c->timeout, 0);

  // The file has no such section at all, and still one unnamed entry is made, filled from the
  // defaults.
  ASSERT_EQ(c->icapserver_actions.size(), 1u);
  const auto& a = c->icapserver_actions[0];
  EXPECT_EQ(a.name, "");
  EXPECT_EQ(a.maxreqlengthaction, 1);
  EXPECT_EQ(a.corruptedaction, 1);
  EXPECT_EQ(a.infectedaction, 0);
  EXPECT_EQ(a.suspiciousaction, 0);
  EXPECT_EQ(a.protectedaction, 1);
  EXPECT_EQ(a.partialresponseaction, 1);
  EXPECT_EQ(a.erroraction, 1);
  EXPECT_EQ(a.warningaction, 0);
  EXPECT_EQ(a.partialrequestaction, 1);
  EXPECT_EQ(a.curedaction, 1);
  EXPECT_EQ(a.baseserroraction, 0);

  ASSERT_EQ(c->icapserver_groups.size(), 1u);
  EXPECT_EQ(c->icapserver_groups[0].url, (std::vector<std::string>{".*"}));
  EXPECT_EQ(c->icapserver_groups[0].clientip, (std::vector<std::string>{".*"}));
  EXPECT_EQ(c->icapserver_groups[0].priority, 0);

  ASSERT_EQ(c->icapserver_engine_options.size(), 1u);
  const auto& e = c->icapserver_engine_options[0];
  EXPECT_EQ(e.maxscantime, 300);
  EXPECT_TRUE(e.scansfxarchives);
  EXPECT_TRUE(e.scanpacked);
  EXPECT_TRUE(e.scanarchives);
  EXPECT_TRUE(e.scanmailbases);
  EXPECT_FALSE(e.cure);
  EXPECT_EQ(e.maxnestinglevel, 8);
  EXPECT_TRUE(e.scanmailplain);
  EXPECT_TRUE(e.useanalyzer);
  EXPECT_EQ(e.heuristiclevel, 0);

  ASSERT_EQ(c->icapserver_filter.size(), 1u);
  // A default of empty text gives a list with one empty string, just as in the sample.
  EXPECT_EQ(c->icapserver_filter[0].excludeurl, (std::vector<std::string>{""}));
  EXPECT_EQ(c->icapserver_filter[0].maxreqlength, 0);
  EXPECT_EQ(c->icapserver_filter[0].excludemimetype, (std::vector<std::string>{""}));

  ASSERT_EQ(c->icapserver_notify.size(), 1u);
  EXPECT_EQ(c->icapserver_notify[0].notifyscript, "");
  EXPECT_EQ(c->icapserver_notify[0].notifytemplatedir, "");
}

TEST(ConfigLoad, GroupsInheritTheirSection) {
  TempDir dir;
  ConfigText t = Minimal();
  t["icapserver.engine.options"]["cure"] = {"no"};
  // 77 is not the default of 300, so finding it in the group proves that it came from the section
  // and not from the default.
  t["icapserver.engine.options"]["maxscantime"] = {"77"};
  // A header of the form [section:name] opens a group. Each group sets only a few keys, so the
  // rest must come from its section. "SKIP" is in capitals to show that the choice words ignore
  // letter case.
  std::string text = Render(t) +
                     "[icapserver.engine.options:web]\ncure = yes\n"
                     "[icapserver.actions:web]\ninfectedaction = SKIP\n"
                     "[icapserver.groups:lan]\nclientip = 10.0.0.1\nclientip = 10.0.0.2\npriority = 5\n";
  auto c = LoadText(dir, text);

  // The section itself comes first, at index 0, and its group follows.
  ASSERT_EQ(c->icapserver_engine_options.size(), 2u);
  const auto& def = c->icapserver_engine_options[0];
  const auto& web = c->icapserver_engine_options[1];
  EXPECT_EQ(def.name, "");
  EXPECT_FALSE(def.cure);
  EXPECT_EQ(web.name, "web");
  EXPECT_TRUE(web.cure);
  EXPECT_EQ(web.maxscantime, 77);
  EXPECT_EQ(web.scanpacked, def.scanpacked);
  // Neither the section nor the group gives this key, so both fall back to the same default.
  EXPECT_EQ(web.heuristiclevel, def.heuristiclevel);

  ASSERT_EQ(c->icapserver_actions.size(), 2u);
  EXPECT_EQ(c->icapserver_actions[0].infectedaction, 0);
  EXPECT_EQ(c->icapserver_actions[1].name, "web");
  EXPECT_EQ(c->icapserver_actions[1].infectedaction, 1);
  EXPECT_EQ(c->icapserver_actions[1].suspiciousaction, 0);

  ASSERT_EQ(c->icapserver_groups.size(), 2u);
  EXPECT_EQ(c->icapserver_groups[1].name, "lan");
  // The group's own lines replace the inherited list: the section's ".*" is gone and is not kept
  // in front of the two addresses.
  EXPECT_EQ(c->icapserver_groups[1].clientip, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  // The group gives no url, so the section's list is taken over whole.
  EXPECT_EQ(c->icapserver_groups[1].url, (std::vector<std::string>{".*"}));
  EXPECT_EQ(c->icapserver_groups[1].priority, 5);
}

TEST(ConfigLoad, RepeatedAndForeignKeys) {
  TempDir dir;
  ConfigText t = Minimal();
  t["icapserver.network"]["listenaddress"] = {"127.0.0.1:1", "127.0.0.2:2", "0.0.0.0:3"};
  t["locale"]["dateformat"] = {"first", "second"};  // a single value reads the first
  // A section the schema does not know is accepted even with validation on. Only unknown keys
  // inside a known section are refused.
  t["extra"] = {{"anything", {"goes"}}};
  auto c = LoadText(dir, Render(t));
  ASSERT_EQ(c->listenaddress.size(), 3u);
  EXPECT_EQ(Addr(c->listenaddress[0]), "2 127.0.0.1:1");
  EXPECT_EQ(Addr(c->listenaddress[1]), "2 127.0.0.2:2");
  EXPECT_EQ(Addr(c->listenaddress[2]), "2 0.0.0.0:3");
  EXPECT_EQ(c->dateformat, "first");
}

TEST(ConfigLoad, WithoutValidation) {
  TempDir dir;
  ConfigText t = Minimal();
  t["icapserver.protocol"].erase("answermode");
  t["path"]["foo"] = {"1"};
  t["options"].clear();
  t["options"]["group"] = {"nogroup"};
  t["options"]["user"] = {"nobody"};
  t["icapserver.process"].erase("maxchildren");
  // With validation this text would fail twice over, for the unknown key foo and for the missing
  // mandatory keys. Without it foo is ignored and the missing keys take their defaults.
  auto c = LoadText(dir, Render(t), false);
  EXPECT_EQ(c->answermode, 1);
  EXPECT_EQ(c->maxchildren, 3);

  // A getter still refuses a bad value.
  t["icapserver.protocol"]["previewsize"] = {"lots"};
  EXPECT_TRUE(RaisesConfigError([&] { LoadText(dir, Render(t), false); },
                                {2, "icapserver.protocol", "previewsize", "this value is not number"}));
}

// The constructor form must fit the storage type. The forms that take files accept only
// CONFIG_INI, and the form with four strings refuses it. A mismatch is raised by the constructor,
// before any Load.
TEST(ConfigLoad, StorageTypesAndFiles) {
  EXPECT_TRUE(RaisesConfigError([] { Config c(VzqConfig::CONFIG_OTHER, "f", true); },
                                {9, "", "", "wrong number of params in constructor"}));
  EXPECT_TRUE(RaisesConfigError([] { Config c(VzqConfig::CONFIG_OTHER, std::vector<std::string>{"f"}, true); },
                                {9, "", "", "wrong number of params in constructor"}));
  EXPECT_TRUE(RaisesConfigError([] { Config c(VzqConfig::CONFIG_INI, "f", "a", "b", "c", true); },
                                {9, "", "", "wrong number of params in constructor"}));
  // This pairing is accepted by the constructor, so the storage type is refused only when Load
  // runs.
  Config other(VzqConfig::CONFIG_OTHER, "f", "a", "b", "c", true);
  EXPECT_TRUE(RaisesConfigError([&] { other.Load(); }, {9, "", "", "This type of storage in unimplemented"}));

  TempDir dir;
  // Nothing writes this file. The constructor accepts the path without opening it, and the failure
  // appears in Load, with the path in its message.
  const std::string missing = dir.path() + "/none.conf";
  Config c(VzqConfig::CONFIG_INI, missing.c_str(), true);
  EXPECT_TRUE(RaisesConfigError([&] { c.Load(); }, {7, "", "", ("Cannot open " + missing).c_str()}));
  // The tree is gone once Load has left, whichever way.
  EXPECT_TRUE(RaisesConfigError([&] { c.GetSection("path"); }, {8, "", "", "params are not set for iter"}));
}

TEST(ConfigLoad, ErrorsPassStandardHandlers) {
  // A handler for standard exceptions does not see the layer's errors.
  int where = 0;
  // The inner handler would set 1 if ConfigError derived from std::exception. It does not, so the
  // error reaches the outer handler. Code that calls Load must therefore catch ConfigError by name
  // or use a catch-all.
  try {
    try {
      throw ConfigError(VzqConfig::PARAM_BAD_VALUE, "s", "k", "m");
    } catch (const std::exception&) {
      where = 1;
    }
  } catch (...) {
    where = 2;
  }
  EXPECT_EQ(where, 2);
  ConfigError e(VzqConfig::PARAM_NO_INDEX, "sec", "key", "msg");
  // A copy must keep all four fields, since an exception object may be copied while it is thrown
  // and caught.
  ConfigError copy = e;
  EXPECT_EQ(copy.code, 4);
  EXPECT_EQ(copy.section, "sec");
  EXPECT_EQ(copy.key, "key");
  EXPECT_EQ(copy.message, "msg");
}

TEST(ConfigLoad, TypedValuesStartZeroed) {
  // Built over dirty memory, a new configuration still holds zeros.
  alignas(Config) unsigned char storage[sizeof(Config)];
  // Fills the memory with a non-zero pattern, so a field the constructor forgets shows 0xA5 bytes
  // instead of a zero left there by chance.
  std::memset(storage, 0xA5, sizeof storage);
  // Load is not called, so the values below come from the constructor alone and the file name is
  // never used.
  Config* c = new (storage) Config(VzqConfig::CONFIG_INI, "unused", true);
  EXPECT_EQ(c->user, 0u);
  EXPECT_EQ(c->group, 0u);
  EXPECT_EQ(c->timeout, 0);
  EXPECT_EQ(c->maxchildren, 0);
  EXPECT_EQ(c->idlechildren, 0);
  EXPECT_EQ(c->maxreqsperchild, 0);
  EXPECT_EQ(c->maxenginesperchild, 0);
  EXPECT_EQ(c->answermode, 0);
  EXPECT_EQ(c->maxsenddelaytime, 0);
  EXPECT_EQ(c->previewsize, 0);
  EXPECT_EQ(c->maxconnections, 0);
  EXPECT_FALSE(c->allow204);
  EXPECT_FALSE(c->sendavscanresult);
  EXPECT_FALSE(c->buffered);
  EXPECT_FALSE(c->showok);
  EXPECT_FALSE(c->append);
  EXPECT_EQ(c->reportlevel, 0);
  EXPECT_EQ(c->avreportlevel, 0);
  // Compares each byte of the structure, so its unused filler bytes must be zero as well as the
  // family, port and address.
  const auto* a = reinterpret_cast<const unsigned char*>(&c->avstatisticsaddress);
  for (size_t i = 0; i < sizeof(sockaddr_in); ++i) EXPECT_EQ(a[i], 0) << i;
  // The object lives in a local array, so its destructor has to be called by hand. Using delete
  // would try to free memory that never came from the heap.
  c->~Config();
}

}  // namespace
