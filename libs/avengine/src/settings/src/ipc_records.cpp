/*
 * Expands the record and channel tables into field-by-field equality operators, flat arrays that
 * describe every field and channel request, and a list of record names. Each pass hands
 * AVE_RECORDS or AVE_CHANNELS a macro, which then expands that entry's own list with one macro per
 * kind of row. The descriptions start as constant arrays, one namespace per record or channel, and
 * are joined into one vector when first asked for. Apart from the tables, ToIPC and FromIPC copy a
 * BasesInfo to its wire record and back.
 */
#include "avengine/ipc_records.h"

#include <iterator>
#include <vector>

namespace AvEngine {

// Each field adds one more term behind the "return true" in AVE_EQ, so two fields x and y give
// "true && a.x == b.x && a.y == b.y".
#define AVE_EQ_FIELD(id, field, kind, def) &&a.field == b.field
// A nested field is compared through the equality operator of its own record, so the comparison
// goes down through all levels.
#define AVE_EQ_NESTED(id, field, type) &&a.field == b.field
#define AVE_EQ(name, ctor) \
  bool operator==(name const& a, name const& b) { return true AVE_RECORD_##name(AVE_EQ_FIELD, AVE_EQ_NESTED); }
AVE_RECORDS(AVE_EQ)
#undef AVE_EQ
#undef AVE_EQ_NESTED
#undef AVE_EQ_FIELD

namespace {
// kRecordName is looked up where the row is expanded, inside info_<record>, so the same macro
// yields a different record name in each table. A plain field has no nested type and carries null
// there.
#define AVE_INFO_FIELD(id, field, kind, def) {kRecordName, id, #field, FieldKind::kind, nullptr},
#define AVE_INFO_NESTED(id, field, type) {kRecordName, id, #field, FieldKind::Record, #type},
#define AVE_INFO(name, ctor) AVE_INFO_##name
// One table per record so that kRecordName can name it.
#define AVE_INFO_TABLE(name, ctor)                                                              \
  namespace info_##name {                                                                       \
    constexpr const char kRecordName[] = #name;                                                 \
    constexpr RecordFieldInfo kFields[] = {AVE_RECORD_##name(AVE_INFO_FIELD, AVE_INFO_NESTED)}; \
  }
AVE_RECORDS(AVE_INFO_TABLE)
#undef AVE_INFO_TABLE
#undef AVE_INFO
#undef AVE_INFO_NESTED
#undef AVE_INFO_FIELD

std::vector<RecordFieldInfo> BuildFieldTable() {
  // Rows are appended in table order, so the fields of one record stay next to each other and in
  // their declared order.
  std::vector<RecordFieldInfo> all;
// Element by element: GCC 12 at -O3 misreads a range insert of these
// constant tables as a write into an empty vector (-Wstringop-overflow).
#define AVE_APPEND(name, ctor) \
  for (const RecordFieldInfo& field : info_##name::kFields) all.push_back(field);
  AVE_RECORDS(AVE_APPEND)
#undef AVE_APPEND
  return all;
}

// The second value tells a command (true) from an event (false). Record names are null where a
// request has no record, and events have a null result.
#define AVE_CH_CMD(id, name, req, res) {kChannel, true, id, #name, #req, #res},
#define AVE_CH_CMD0(id, name) {kChannel, true, id, #name, nullptr, nullptr},
#define AVE_CH_EVT(id, name, rec) {kChannel, false, id, #name, #rec, nullptr},
#define AVE_CH_EVT0(id, name) {kChannel, false, id, #name, nullptr, nullptr},
#define AVE_CH_TABLE(ch, ending, sender)                                                                             \
  namespace channel_##ch {                                                                                           \
    constexpr const char kChannel[] = #ch;                                                                           \
    constexpr ChannelRequestInfo kRequests[] = {AVE_CHANNEL_##ch(AVE_CH_CMD, AVE_CH_CMD0, AVE_CH_EVT, AVE_CH_EVT0)}; \
  }
AVE_CHANNELS(AVE_CH_TABLE)
#undef AVE_CH_TABLE
#undef AVE_CH_EVT0
#undef AVE_CH_EVT
#undef AVE_CH_CMD0
#undef AVE_CH_CMD

std::vector<ChannelRequestInfo> BuildChannelTable() {
  std::vector<ChannelRequestInfo> all;
  // Element by element, as the field table above.
#define AVE_APPEND(ch, ending, sender) \
  for (const ChannelRequestInfo& request : channel_##ch::kRequests) all.push_back(request);
  AVE_CHANNELS(AVE_APPEND)
#undef AVE_APPEND
  return all;
}

#define AVE_NAME(name, ctor) #name,
// Each expansion ends in a comma; the last one is legal in an initializer list.
constexpr const char* kRecordNames[] = {AVE_RECORDS(AVE_NAME)};
#undef AVE_NAME
}  // namespace

const RecordFieldInfo* RecordFields(size_t* count) {
  // Built on the first call and not changed afterwards, so the returned pointer stays valid for
  // later callers. Initialization of a local static is thread-safe.
  static const std::vector<RecordFieldInfo> table = BuildFieldTable();
  *count = table.size();
  return table.data();
}

const ChannelRequestInfo* ChannelRequests(size_t* count) {
  // Same lifetime as the field table: one build, then a stable pointer.
  static const std::vector<ChannelRequestInfo> table = BuildChannelTable();
  *count = table.size();
  return table.data();
}

const char* const* RecordNames(size_t* count) {
  *count = std::size(kRecordNames);
  return kRecordNames;
}

IPC_BasesInfo ToIPC(BasesInfo const& info) {
  IPC_BasesInfo r;
  r.name = info.Name();
  r.virus_count = info.VirusCount();
  r.record_count = info.RecordCount();
  // The date is fetched once and copied member by member, because the two structs are unrelated
  // types.
  const LatestUpdate u = info.LatestUpdate();
  r.latest_update.year = u.year;
  r.latest_update.day = u.day;
  r.latest_update.month = u.month;
  r.latest_update.hour = u.hour;
  r.latest_update.minute = u.minute;
  r.latest_update.second = u.second;
  r.latest_update.reserved = u.reserved;
  return r;
}

BasesInfo FromIPC(IPC_BasesInfo const& r) {
  BasesInfo info;
  info.SetName(r.name.c_str());
  info.SetVirusCount(r.virus_count);
  info.SetRecordCount(r.record_count);
  // The date is put together in a local and handed over in one call. A member added to one of the
  // two conversions must be added to the other, or it is lost on a round trip.
  LatestUpdate u;
  u.year = r.latest_update.year;
  u.day = r.latest_update.day;
  u.month = r.latest_update.month;
  u.hour = r.latest_update.hour;
  u.minute = r.latest_update.minute;
  u.second = r.latest_update.second;
  u.reserved = r.latest_update.reserved;
  info.SetLatestUpdate(u);
  return info;
}

}  // namespace AvEngine
