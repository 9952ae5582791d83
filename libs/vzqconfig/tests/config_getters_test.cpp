/*
 * Checks the typed configuration getters by table: a row gives a stored value, a default, an index
 * and either the expected result as text or the expected failure. RunTable builds a fresh set and
 * View for each row, calls the getter through a lambda that fixes the key k, and compares the
 * outcome. The Text overloads bring numbers, lists and socket addresses into string form so that
 * they fit the same table. Cases with repeated keys, or with a look at raw address bytes, build
 * their set by hand.
 */
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "test_util.h"
#include "view.h"
#include "vzqconfig/config_params.h"

using vzqtest::MakeSet;
using vzqtest::RaisesConfigError;
using vzqtest::TempDir;
using vzqtest::View;

namespace {

// One getter call on a section holding key k = value (absent for null).
struct GetterCase {
  const char* value;
  const char* def;
  int32_t index;
  const char* want;   // the result as text, or null when it must fail
  const char* error;  // the message of the code-2 failure ("" for code 4, "0" for code 0)
};

using Getter = std::function<std::string(View&, const char* def, int32_t index)>;

void RunTable(const char* name, const Getter& get, const std::vector<GetterCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << name << " value '" << (c.value ? c.value : "<absent>") << "' default '"
                                    << (c.def ? c.def : "<null>") << "' index " << c.index);
    // A null value gives a set without k, which is the only way a row makes the getter turn to its
    // default.
    QXPARAM::Params set = c.value ? MakeSet({{"k", {c.value}}}) : QXPARAM::Params();
    View v(&set, "sec");
    if (c.want) {
      EXPECT_EQ(get(v, c.def, c.index), c.want);
    } else {
      int32_t code = 2;
      // A row whose want is null must carry an error that is not null, since strcmp reads it
      // below.
      const char* msg = c.error;
      if (std::strcmp(c.error, "") == 0) code = 4;
      if (std::strcmp(c.error, "0") == 0) {
        code = 0;
        // "0" is only a marker for code 0, so it must not be expected as the message; the "" that
        // marks code 4 already is the message wanted.
        msg = "";
      }
      EXPECT_TRUE(RaisesConfigError([&] { get(v, c.def, c.index); }, {code, "sec", "k", msg}));
    }
  }
}

// Serves the plain number types; the overloads below win for bool, strings, lists and addresses.
// Doubles come out with six decimals, which is why 2.5 is expected as 2.500000.
template <class T>
std::string Text(const T& v) {
  return std::to_string(v);
}
std::string Text(const std::string& v) { return v; }
std::string Text(bool v) { return v ? "true" : "false"; }
// Stands after the string and bool overloads because the call inside finds only what is declared
// before it. With the bool overload further down, list elements would print as 1 and 0 instead of
// true and false.
template <class T>
std::string Text(const std::vector<T>& v) {
  std::string s;
  // The cast makes the element exactly T, so the overload for T is chosen. The numbers 8 and 16
  // give "8|16", and an empty string between a and b gives "a||b".
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "|" : "") + Text(static_cast<T>(v[i]));
  return s;
}
std::string Text(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::to_string(a.sin_family) + " " + buf + " " + std::to_string(ntohs(a.sin_port));
}

constexpr const char* kNum = "this value is not number";

TEST(ConfigGetters, Scalars) {
  // An absent key with an empty default gives an empty string, while a null default makes the key
  // required and fails with code 0. Blanks around and inside a stored value are kept.
  RunTable("GetString", [](View& v, const char* d, int32_t i) { return v.GetString("k", d, i); },
           {{nullptr, "", 0, "", nullptr},
            {nullptr, nullptr, 0, nullptr, "0"},
            {" kept  as is ", nullptr, 0, " kept  as is ", nullptr},
            {"x", nullptr, 1, nullptr, ""}});
  // A default is parsed like a stored value, so the default maybe fails too. It is not a fallback
  // for bad input: an empty stored value fails instead of turning to a default.
  RunTable("GetBool", [](View& v, const char* d, int32_t i) { return Text(v.GetBool("k", d, i)); },
           {{nullptr, "yes", 0, "true", nullptr},
            {nullptr, "maybe", 0, nullptr, "this value is not bool"},
            {"Off", "yes", 0, "false", nullptr},
            {"", nullptr, 0, nullptr, "this value is not bool"}});
  // An empty value counts as 0. 2147483648 is one above the largest int32_t and must fail as a
  // number.
  RunTable("GetInteger", [](View& v, const char* d, int32_t i) { return Text(v.GetInteger("k", d, i)); },
           {{"12", nullptr, 0, "12", nullptr},
            {"", nullptr, 0, "0", nullptr},
            {"-1", nullptr, 0, nullptr, kNum},
            {"2147483648", nullptr, 0, nullptr, kNum}});
  RunTable("GetNumber", [](View& v, const char* d, int32_t i) { return Text(v.GetNumber("k", d, i)); },
           {{"0", nullptr, 0, "0", nullptr},
            {"", nullptr, 0, "0", nullptr},
            {"-1", nullptr, 0, nullptr, kNum},
            {"3000000000", nullptr, 0, nullptr, kNum},  // never wraps into a negative count
            {"2147483647", nullptr, 0, "2147483647", nullptr}});
  // The whole text must be a number: neither a unit suffix as in 10M nor a trailing blank is
  // skipped.
  RunTable("GetSize", [](View& v, const char* d, int32_t i) { return Text(v.GetSize("k", d, i)); },
           {{"10", nullptr, 0, "10", nullptr}, {"10M", nullptr, 0, nullptr, kNum}, {"10 ", nullptr, 0, nullptr, kNum}});
  RunTable("GetReportLevel", [](View& v, const char* d, int32_t i) { return Text(v.GetReportLevel("k", d, i)); },
           {{"9", nullptr, 0, "9", nullptr}, {"04", nullptr, 0, "4", nullptr}, {nullptr, "4", 0, "4", nullptr}});
  // Hex letters count in upper case only: FF is 15 * 16 + 15 = 255, while ff fails.
  RunTable("GetHexNumber", [](View& v, const char* d, int32_t i) { return Text(v.GetHexNumber("k", d, i)); },
           {{"FF", nullptr, 0, "255", nullptr}, {"ff", nullptr, 0, nullptr, kNum}});
  // 777 is 7 * 64 + 7 * 8 + 7 = 511. The 8 in 78 is no octal digit, and the value fails whole
  // instead of being read as 7.
  RunTable("GetOctalNumber", [](View& v, const char* d, int32_t i) { return Text(v.GetOctalNumber("k", d, i)); },
           {{"777", nullptr, 0, "511", nullptr}, {"78", nullptr, 0, nullptr, kNum}});
  // The decimal separator is a point; 2,5 fails whole instead of being read as 2.
  RunTable("GetDouble", [](View& v, const char* d, int32_t i) { return Text(v.GetDouble("k", d, i)); },
           {{"2.5", nullptr, 0, "2.500000", nullptr}, {"2,5", nullptr, 0, nullptr, "this value is not double"}});
}

// Two stored values make the indexes 0 and 1 valid, so index 2 fails with code 4 and an empty
// message.
TEST(ConfigGetters, ScalarOfARepeatedKeyReadsTheFirst) {
  QXPARAM::Params set = MakeSet({{"k", {"7", "8"}}});
  View v(&set, "sec");
  EXPECT_EQ(v.GetInteger("k", nullptr, 0), 7);
  EXPECT_EQ(v.GetInteger("k", nullptr, 1), 8);
  EXPECT_TRUE(RaisesConfigError([&] { v.GetInteger("k", nullptr, 2); }, {4, "sec", "k", ""}));
}

TEST(ConfigGetters, ListsChoicesActions) {
  // Lists are split at colons, and the words match in upper or lower case. An empty value is an
  // empty list, but an empty element between two colons is no bool and fails the whole list.
  RunTable("GetBoolArray", [](View& v, const char* d, int32_t i) { return Text(v.GetBoolArray("k", d, i)); },
           {{"", nullptr, 0, "", nullptr},
            {"yes:No:ON:0", nullptr, 0, "true|false|true|false", nullptr},
            {"yes::no", nullptr, 0, nullptr, "this value is not bool"}});
  // Blanks around a number are dropped and an empty element counts as 0, so 1::2 gives three
  // numbers, yet an element made of a single blank fails. For an absent key the default 1:2,3
  // gives 1 and 2 at index 0, and index 1 does not reach the 3 but fails with code 4.
  RunTable("GetNumberArray", [](View& v, const char* d, int32_t i) { return Text(v.GetNumberArray("k", d, i)); },
           {{"", nullptr, 0, "", nullptr},
            {" 8 : 16 ", nullptr, 0, "8|16", nullptr},
            {"1::2", nullptr, 0, "1|0|2", nullptr},
            {"1: :2", nullptr, 0, nullptr, kNum},
            {"-5", nullptr, 0, nullptr, kNum},
            {"0x10", nullptr, 0, nullptr, kNum},
            {nullptr, "1:2,3", 0, "1|2", nullptr},
            {nullptr, "1:2,3", 1, nullptr, ""}});
  // In a stored value only the colon splits: a,b stays one element, and a::b keeps its empty
  // middle element.
  RunTable("GetStringArray", [](View& v, const char* d, int32_t i) { return Text(v.GetStringArray("k", d, i)); },
           {{"", nullptr, 0, "", nullptr}, {"a::b", nullptr, 0, "a||b", nullptr}, {"a,b", nullptr, 0, "a,b", nullptr}});

  const VzqConfig::enum_table table = {{"deny", 0}, {"skip", 1}};
  // The names in the table are in lower case, and a value matches them in any mix of cases. Blanks
  // are not trimmed, so " skip" is not found, and a default must be in the table as well.
  RunTable("GetEnum", [&](View& v, const char* d, int32_t i) { return Text(v.GetEnum("k", table, d, i)); },
           {{"SKIP", nullptr, 0, "1", nullptr},
            {"Skip", nullptr, 0, "1", nullptr},
            {"DENY", nullptr, 0, "0", nullptr},
            {"ignore", nullptr, 0, nullptr, "enum value is not found"},
            {" skip", nullptr, 0, nullptr, "enum value is not found"},
            {nullptr, "deny", 0, "0", nullptr},
            {nullptr, "maybe", 0, nullptr, "enum value is not found"}});

  // The first space splits action from argument, so "a b c" gives a and "b c". A space at the very
  // end does not split but stays in the action, a leading space leaves the action empty, and a tab
  // is no separator.
  RunTable("GetFileAction",
           [](View& v, const char* d, int32_t i) {
             auto [action, arg] = v.GetFileAction("k", d, i);
             return action + "|" + arg;
           },
           {{"", nullptr, 0, "|", nullptr},
            {"move /var/spool/q", nullptr, 0, "move|/var/spool/q", nullptr},
            {"a b c", nullptr, 0, "a|b c", nullptr},
            {"delete", nullptr, 0, "delete|", nullptr},
            {"a ", nullptr, 0, "a |", nullptr},
            {" ab", nullptr, 0, "|ab", nullptr},
            {"a\tb", nullptr, 0, "a\tb|", nullptr}});
}

TEST(ConfigGetters, NumberListOverRepeatedKey) {
  QXPARAM::Params set = MakeSet({{"k", {"1:2", "3"}}});
  View v(&set, "sec");
  // The index picks one stored value and only that value is split, so the 3 from the second value
  // does not join the first list.
  EXPECT_EQ(v.GetNumberArray("k", nullptr, 0), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(v.GetNumberArray("k", nullptr, 1), (std::vector<int32_t>{3}));
  EXPECT_TRUE(RaisesConfigError([&] { v.GetNumberArray("k", nullptr, 2); }, {4, "sec", "k", ""}));
}

TEST(ConfigGetters, FilesAndDirectories) {
  TempDir dir;
  // The rows below hold c_str() pointers into these path strings, so the strings must live until
  // RunTable returns.
  const std::string file = dir.write("plain.txt", "x");
  const std::string sub = dir.path() + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(sub.c_str(), link.c_str()), 0);
  const std::string missing = dir.path() + "/missing";
  const char* no_dir = "no such directory found";
  const char* no_file = "no such file found";
  // A link to a directory passes, and the path comes back as configured, not resolved. An empty
  // value passes as an empty path, while a default that names no directory fails like a stored
  // one.
  RunTable("GetExistingDir", [](View& v, const char* d, int32_t i) { return v.GetExistingDir("k", d, i); },
           {{"", nullptr, 0, "", nullptr},
            {sub.c_str(), nullptr, 0, sub.c_str(), nullptr},
            {link.c_str(), nullptr, 0, link.c_str(), nullptr},
            {file.c_str(), nullptr, 0, nullptr, no_dir},
            {missing.c_str(), nullptr, 0, nullptr, no_dir},
            {nullptr, missing.c_str(), 0, nullptr, no_dir}});
  // Unlike GetExistingDir, an empty value is refused here, and a directory does not count as a
  // file.
  RunTable("GetExistingFile", [](View& v, const char* d, int32_t i) { return v.GetExistingFile("k", d, i); },
           {{file.c_str(), nullptr, 0, file.c_str(), nullptr},
            {"", nullptr, 0, nullptr, no_file},
            {sub.c_str(), nullptr, 0, nullptr, no_file},
            {missing.c_str(), nullptr, 0, nullptr, no_file}});
}

TEST(ConfigGetters, Accounts) {
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  // Later account lookups may overwrite the record that getpwuid returned, so name and id are
  // copied out at once.
  const std::string user = me->pw_name;
  const std::string uid = std::to_string(me->pw_uid);
  const group* my_group = ::getgrgid(::getgid());
  ASSERT_NE(my_group, nullptr);
  const std::string group_name = my_group->gr_name;
  const std::string gid = std::to_string(my_group->gr_gid);
  // A name no account database holds.
  const char* ghost = "vzq-no-such-account-x9";
  // The rows that expect a failure mean something only if this machine really lacks the name, so
  // that is checked first.
  ASSERT_EQ(::getpwnam(ghost), nullptr);
  ASSERT_EQ(::getgrnam(ghost), nullptr);

  // The message carries the name as configured; for an empty name two blanks meet where it would
  // stand.
  RunTable("GetPWDuser", [](View& v, const char* d, int32_t i) { return Text(v.GetPWDuser("k", d, i)); },
           {{user.c_str(), nullptr, 0, uid.c_str(), nullptr},
            {ghost, nullptr, 0, nullptr, " no such user : vzq-no-such-account-x9 found"},
            // An empty name is refused, never taken as the id 0 of root.
            {"", nullptr, 0, nullptr, " no such user :  found"},
            {nullptr, "", 0, nullptr, " no such user :  found"}});
  RunTable("GetPWDgroup", [](View& v, const char* d, int32_t i) { return Text(v.GetPWDgroup("k", d, i)); },
           {{group_name.c_str(), nullptr, 0, gid.c_str(), nullptr},
            {ghost, nullptr, 0, nullptr, " no such group : vzq-no-such-account-x9 found"},
            {"", nullptr, 0, nullptr, " no such group :  found"}});
}

TEST(ConfigGetters, Addresses) {
  const char* bad_host = "no such host found";
  const char* zero = "0.0.0.0 adress is prohibited";
  // Names with a blank are refused by the resolver without any query.
  const char* unknown = "no such host";
  RunTable("GetIpPort", [](View& v, const char* d, int32_t i) { return Text(v.GetIpPort("k", d, i)); },
           {{"127.0.0.1:1344", nullptr, 0, "2 127.0.0.1 1344", nullptr},
            {"", nullptr, 0, "2 0.0.0.0 0", nullptr},
            {nullptr, "", 0, "2 0.0.0.0 0", nullptr},
            {"127.0.0.1", nullptr, 0, "2 127.0.0.1 0", nullptr},
            {"127.0.0.1:", nullptr, 0, "2 127.0.0.1 0", nullptr},
            {"127.0.0.1:0", nullptr, 0, "2 127.0.0.1 0", nullptr},
            {"127.0.0.1:65535", nullptr, 0, "2 127.0.0.1 65535", nullptr},
            {"127.0.0.1:65536", nullptr, 0, nullptr, "invalid port"},
            {"127.0.0.1:99999999999", nullptr, 0, nullptr, kNum},
            {"127.0.0.1: 80", nullptr, 0, nullptr, kNum},
            {"127.0.0.1:-1", nullptr, 0, nullptr, kNum},
            {"127.0.0.1:80:81", nullptr, 0, nullptr, kNum},
            {"0.0.0.0:65536", nullptr, 0, nullptr, zero},
            {"0", nullptr, 0, nullptr, zero},
            {"10.1.2.3:8080", nullptr, 0, "2 10.1.2.3 8080", nullptr},
            {"127.1:25", nullptr, 0, "2 127.0.0.1 25", nullptr},
            {"255.255.255.255:1", nullptr, 0, "2 255.255.255.255 1", nullptr},
            {"localhost:7", nullptr, 0, "2 127.0.0.1 7", nullptr},
            {"no such host:80", nullptr, 0, nullptr, bad_host}});
  RunTable("GetIpAddr", [](View& v, const char* d, int32_t i) { return Text(v.GetIpAddr("k", d, i)); },
           {{"127.0.0.1", nullptr, 0, "2 127.0.0.1 0", nullptr},
            {"", nullptr, 0, "2 0.0.0.0 0", nullptr},
            {"0.0.0.0", nullptr, 0, nullptr, zero},
            {"127.0.0.1:80", nullptr, 0, nullptr, bad_host},
            {unknown, nullptr, 0, nullptr, bad_host}});
  RunTable("GetListenIpPort", [](View& v, const char* d, int32_t i) { return Text(v.GetListenIpPort("k", d, i)); },
           {{"0.0.0.0:1344", nullptr, 0, "2 0.0.0.0 1344", nullptr},
            {"127.0.0.1:65535", nullptr, 0, "2 127.0.0.1 65535", nullptr},
            {"127.0.0.1:65536", nullptr, 0, nullptr, "invalid host humber"},
            {"127.0.0.1:80:81", nullptr, 0, nullptr, kNum},
            {":1344", nullptr, 0, nullptr, bad_host},
            {"", nullptr, 0, nullptr, bad_host},
            {unknown, nullptr, 0, nullptr, bad_host}});
  RunTable("GetListenIpAddr", [](View& v, const char* d, int32_t i) { return Text(v.GetListenIpAddr("k", d, i)); },
           {{"0.0.0.0", nullptr, 0, "2 0.0.0.0 0", nullptr},
            {"127.0.0.2", nullptr, 0, "2 127.0.0.2 0", nullptr},
            {unknown, nullptr, 0, nullptr, bad_host}});
  // Valid ports run from 1 to 65535, and an empty value fails like 0. The leading zero in 080 does
  // not mean octal. 4294967297 is 2^32 + 1, which cut to 32 bits would be 1 and pass as a port, so
  // it must fail as a number.
  RunTable("GetPort", [](View& v, const char* d, int32_t i) { return Text(v.GetPort("k", d, i)); },
           {{"65535", nullptr, 0, "65535", nullptr},
            {"080", nullptr, 0, "80", nullptr},
            {"1", nullptr, 0, "1", nullptr},
            {"0", nullptr, 0, nullptr, "invalid port"},
            {"", nullptr, 0, nullptr, "invalid port"},
            {"65536", nullptr, 0, nullptr, "invalid port"},
            {"4294967297", nullptr, 0, nullptr, kNum}});
}

TEST(ConfigGetters, AddressBytesAndZeroedRecord) {
  QXPARAM::Params set = MakeSet({{"k", {"127.0.0.1:1344"}}});
  View v(&set, "sec");
  sockaddr_in a = v.GetIpPort("k", nullptr, 0);
  const auto* port = reinterpret_cast<const unsigned char*>(&a.sin_port);
  // 1344 is 0x0540, and network order puts the high byte first, so the bytes are 05 and 40 on any
  // host.
  EXPECT_EQ(port[0], 0x05);
  EXPECT_EQ(port[1], 0x40);
  const auto* addr = reinterpret_cast<const unsigned char*>(&a.sin_addr);
  EXPECT_EQ(addr[0], 127);
  EXPECT_EQ(addr[3], 1);
  // The padding must be zero as well, so that no stray bytes travel with the record.
  for (unsigned char b : a.sin_zero) EXPECT_EQ(b, 0);
}

}  // namespace
