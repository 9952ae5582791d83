// Checks the generated records and channels against tables copied here by
// hand from the record and channel descriptions, independently of
// avengine_types.h.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "avengine/ipc_records.h"
#include "expected_schema.h"

using namespace AvEngine;

namespace {

TEST(Schema, RecordsMatchTheIndependentTable) {
  size_t n = 0;
  const RecordFieldInfo* fields = RecordFields(&n);
  std::map<std::string, std::vector<std::tuple<uint32_t, int, std::string>>> generated;
  for (size_t i = 0; i < n; ++i) {
    generated[fields[i].record].emplace_back(fields[i].id, static_cast<int>(fields[i].kind),
                                             fields[i].nested ? fields[i].nested : "");
  }
  std::map<std::string, std::vector<std::tuple<uint32_t, int, std::string>>> expected;
  for (const ExpectedRecord& r : test_schema::kRecords) {
    auto& v = expected[r.name];
    for (size_t i = 0; i < r.field_count; ++i) {
      v.emplace_back(i + 1, r.fields[i].kind, r.fields[i].nested ? r.fields[i].nested : "");
    }
  }
  EXPECT_EQ(expected.size(), 26u);
  EXPECT_EQ(generated, expected);

  size_t names = 0;
  RecordNames(&names);
  EXPECT_EQ(names, 26u);
}

TEST(Schema, ChannelsMatchTheIndependentTable) {
  size_t n = 0;
  const ChannelRequestInfo* reqs = ChannelRequests(&n);
  using Row = std::tuple<std::string, bool, uint64_t, std::string, std::string, std::string>;
  std::vector<Row> generated;
  for (size_t i = 0; i < n; ++i) {
    generated.emplace_back(reqs[i].channel, reqs[i].command, reqs[i].id, reqs[i].name,
                           reqs[i].request ? reqs[i].request : "", reqs[i].result ? reqs[i].result : "");
  }
  std::vector<Row> expected;
  std::set<std::string> channels;
  for (const ExpectedRequest& r : test_schema::kRequests) {
    expected.emplace_back(r.channel, r.command, r.id, r.name, r.request, r.result);
    channels.insert(r.channel);
  }
  EXPECT_EQ(channels.size(), 8u);
  EXPECT_EQ(expected.size(), 30u);
  EXPECT_EQ(generated, expected);
}

TEST(Records, DefaultsAndConstructors) {
  EXPECT_EQ(IPC_ActionsSummary().field1, 0);
  EXPECT_EQ(IPC_ActionsSummary().field2, 1);
  EXPECT_EQ(IPC_BasesInfo().field2, 0);
  EXPECT_EQ(IPC_BasesInfo().field3, 0);
  EXPECT_EQ(IPC_ObjectInfected().field5, IPC_ActionsSummary(0, 1));
  EXPECT_EQ(IPC_ScanManagerStopped(1).field1, 1);
  IPC_ScanObjectCanceled canceled;
  canceled.field1 = 1;
  IPC_ThreatActions a(canceled, 2);
  IPC_ThreatActions b(IPC_ScanObjectCanceled(), 2);
  EXPECT_EQ(a.field2, 2u);
  EXPECT_FALSE(a == b);
  b.field1.field1 = 1;
  EXPECT_TRUE(a == b);
  IPC_BasesInfo x, y;
  y.field4.field7 = 1;
  EXPECT_FALSE(x == y);
  y = x;
  EXPECT_TRUE(x == y);
}

}  // namespace
