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

// Groups the flat list of generated fields by record name and compares it with the table as a map.
// The order of records therefore does not matter, but the order of fields within a record does,
// along with each id, kind and nested record name.
TEST(Schema, RecordsMatchTheIndependentTable) {
  size_t n = 0;
  const RecordFieldInfo* fields = RecordFields(&n);
  std::map<std::string, std::vector<std::tuple<uint32_t, int, std::string>>> generated;
  for (size_t i = 0; i < n; ++i) {
    // A null nested name becomes empty text on both sides, because a std::string cannot be built
    // from a null pointer.
    generated[fields[i].record].emplace_back(fields[i].id, static_cast<int>(fields[i].kind),
                                             fields[i].nested ? fields[i].nested : "");
  }
  std::map<std::string, std::vector<std::tuple<uint32_t, int, std::string>>> expected;
  for (const ExpectedRecord& r : test_schema::kRecords) {
    auto& v = expected[r.name];
    for (size_t i = 0; i < r.field_count; ++i) {
      // The table stores no ids; they follow from the position, so the first field is 1.
      v.emplace_back(i + 1, r.fields[i].kind, r.fields[i].nested ? r.fields[i].nested : "");
    }
  }
  // Fixes the size of the hand-written table as well, so a record missing from both sides would
  // still be noticed.
  EXPECT_EQ(expected.size(), 26u);
  EXPECT_EQ(generated, expected);

  size_t names = 0;
  // The list of record names is fetched by a separate call, so its length is checked on its own. A
  // new record has to raise both counts and gain an entry in each expected table.
  RecordNames(&names);
  EXPECT_EQ(names, 26u);
}

// The names by which callers reach each field, in id order, written out by
// hand: a swapped pair (day and month, say) shows up here.
TEST(Schema, FieldNamesMatchTheIndependentTable) {
  // Keyed by record, with each list in id order. Renaming or reordering a field means changing its
  // list here too.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"IPC_Void", {"reserved"}},
      {"IPC_Bool", {"value"}},
      {"IPC_ScanManagerStopped", {"stopped"}},
      {"IPC_ScanObjectCanceled", {"canceled"}},
      {"IPC_ScanSettings", {"priority"}},
      {"IPC_BasesPath", {"path"}},
      {"IPC_ObjectName", {"object_name"}},
      {"IPC_LatestUpdate", {"year", "day", "month", "hour", "minute", "second", "reserved"}},
      {"IPC_BasesInfo", {"name", "virus_count", "record_count", "latest_update"}},
      {"IPC_BasesReloadResult", {"loaded", "reason", "bases_info"}},
      {"IPC_InitManagerInfo", {"scanner_path", "bases_info"}},
      {"IPC_SockAddr2", {"first_path", "second_path"}},
      {"IPC_FileScanObject", {"path", "scan_flags", "timeout", "event_mask", "heuristic_level", "max_nesting_level"}},
      {"IPC_ShmScanObject",
       {"name", "key", "size", "scan_flags", "timeout", "event_mask", "heuristic_level", "max_nesting_level"}},
      {"IPC_Object", {"object_name", "size"}},
      {"IPC_ThreatDetected", {"object_name", "threat_name", "threat_type", "danger_level", "certainty"}},
      {"IPC_PackedDetected", {"object_name", "packer_name", "packed_type"}},
      {"IPC_ObjectProcessed", {"object_name", "reason"}},
      {"IPC_ObjectNotProcessed", {"object_name", "reason"}},
      {"IPC_ObjectProcessingError", {"object_name", "reason"}},
      {"IPC_ObjectDisinfected", {"object_name", "threat_name", "threat_type", "danger_level"}},
      {"IPC_ActionsSummary", {"threat", "cured"}},
      {"IPC_ObjectInfected", {"object_name", "threat_type", "danger_level", "certainty", "summary"}},
      {"IPC_ObjectNotProcessedInfected",
       {"object_name", "reason", "threat_type", "danger_level", "certainty", "summary"}},
      {"IPC_ThreatActions", {"canceled", "actions"}},
      {"IPC_ObjectProcessActions", {"canceled", "actions"}},
  };
  size_t n = 0;
  const RecordFieldInfo* fields = RecordFields(&n);
  std::map<std::string, std::vector<std::string>> generated;
  for (size_t i = 0; i < n; ++i) {
    auto& names = generated[fields[i].record];
    // Ids rise by one from 1, so the position in the list is the id.
    EXPECT_EQ(fields[i].id, names.size() + 1) << fields[i].record;
    // A missing name is kept as empty text, so it shows up as a difference in the final comparison
    // instead of crashing the test.
    names.emplace_back(fields[i].name ? fields[i].name : "");
  }
  EXPECT_EQ(expected.size(), 26u);
  EXPECT_EQ(generated, expected);
}

// Unlike the record test, this compares plain lists, so the order of the requests counts as well
// as their contents. Each row holds the channel, whether it is a command, the id, the name, and
// the request and result records.
TEST(Schema, ChannelsMatchTheIndependentTable) {
  size_t n = 0;
  const ChannelRequestInfo* reqs = ChannelRequests(&n);
  using Row = std::tuple<std::string, bool, uint64_t, std::string, std::string, std::string>;
  std::vector<Row> generated;
  for (size_t i = 0; i < n; ++i) {
    // A request without a body or result has a null name here, which turns into empty text for the
    // comparison.
    generated.emplace_back(reqs[i].channel, reqs[i].command, reqs[i].id, reqs[i].name,
                           reqs[i].request ? reqs[i].request : "", reqs[i].result ? reqs[i].result : "");
  }
  std::vector<Row> expected;
  std::set<std::string> channels;
  for (const ExpectedRequest& r : test_schema::kRequests) {
    expected.emplace_back(r.channel, r.command, r.id, r.name, r.request, r.result);
    // The set drops repeats, so 30 requests leave 8 distinct channels.
    channels.insert(r.channel);
  }
  EXPECT_EQ(channels.size(), 8u);
  EXPECT_EQ(expected.size(), 30u);
  EXPECT_EQ(generated, expected);
}

// Defaults are not all zero: a summary starts as threat 0 and cured 1, and a record that contains
// a summary starts with the same pair.
TEST(Records, DefaultsAndConstructors) {
  EXPECT_EQ(IPC_ActionsSummary().threat, 0);
  EXPECT_EQ(IPC_ActionsSummary().cured, 1);
  EXPECT_EQ(IPC_BasesInfo().virus_count, 0);
  EXPECT_EQ(IPC_BasesInfo().record_count, 0);
  EXPECT_EQ(IPC_ObjectInfected().summary, IPC_ActionsSummary(0, 1));
  EXPECT_EQ(IPC_ScanManagerStopped(1).stopped, 1);
  IPC_ScanObjectCanceled canceled;
  canceled.canceled = 1;
  IPC_ThreatActions a(canceled, 2);
  IPC_ThreatActions b(IPC_ScanObjectCanceled(), 2);
  EXPECT_EQ(a.actions, 2u);
  // Both have actions 2 and differ only in the nested canceled flag, so equality has to look
  // inside nested records.
  EXPECT_FALSE(a == b);
  b.canceled.canceled = 1;
  EXPECT_TRUE(a == b);
  IPC_BasesInfo x, y;
  // Even the reserved field of a nested date takes part in the comparison.
  y.latest_update.reserved = 1;
  EXPECT_FALSE(x == y);
  y = x;
  EXPECT_TRUE(x == y);
}

}  // namespace
