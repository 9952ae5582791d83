// Interface descriptions: what a description hands the kernel, counted and
// laid out by the glue, and what the codec pattern does with a run.
#include <array>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "plugin_test.h"
#include "vxm/crate.h"
#include "vxm/describe.h"
#include "vxm/transformer.h"
#include "vxm/window_names.h"
#include "vxtest/scoped_env.h"

namespace {

using namespace vx;

// A made-up codec: its data has the common head in the middle.
struct CodecData {
  uint32_t calls;
  hOBJ source;
  uint32_t last_call;  // 1 ProcessChunk, 2 Process
  hOBJ destination;
  uint64_t amount;
  hOBJ self;
};
// The check goes by which members are there, not by where they stand: calls and last_call lie
// between source, destination, amount and self, and the block still counts as a codec's.
static_assert(vxm::CodecData<CodecData>);
// Has neither destination nor self, and its amount is 32 bits wide instead of 64, so it must not
// pass as codec data.
struct NoHead {
  hOBJ source;
  uint32_t amount;
};
static_assert(!vxm::CodecData<NoHead>, "a data block without the whole head is no codec's");

// The registered size check: what fits, what a fixed size allows.
static_assert(vxm::data_size<CodecData>() == sizeof(CodecData));
// A fixed size is handed back as given, with room to spare allowed. The at-least form takes the
// larger of the two numbers: a minimum of 4 gives way to sizeof(CodecData), a minimum of 4096 wins
// over it.
static_assert(vxm::fixed_data_size<CodecData, 4096>() == 4096);
static_assert(vxm::data_size_at_least<CodecData, 4>() == sizeof(CodecData));
static_assert(vxm::data_size_at_least<CodecData, 4096>() == 4096);
// (That a Data larger than its fixed size does not compile is the test
// vxm_data_size_check, on data_size_check.cpp.)

constexpr uint32_t PID_TEST_CODEC = 0x7F0001;
// The low 32 bits are 5, so a count cut to 32 bits reads 5 while the 64-bit count keeps the whole
// value. A smaller number could not tell the two apart.
constexpr uint64_t kRunOutput = 0x1'0000'0005ull;  // more than 32 bits

CodecData* codec_data(hOBJ h) { return static_cast<CodecData*>(h->data); }

// Leaves traces in the object's data and returns a different code for each call kind, so a test
// can tell which method got here and whether the code came through unchanged. It writes *produced
// without a null check; the wrapper has to pass a real address even if its own caller wants no
// count.
rc_t run(hOBJ h, uint64_t* produced, vxm::Call call) {
  CodecData* d = codec_data(h);
  ++d->calls;
  d->last_call = call == vxm::Call::Chunk ? 1 : 2;
  *produced = kRunOutput;
  return call == vxm::Call::Chunk ? RC_END_OF_DATA : RC_OK;
}
// Same job without the call kind. run_methods has to accept this signature too and serve both
// method slots from it.
rc_t plain_run(hOBJ h, uint64_t* produced) {
  ++codec_data(h)->calls;
  *produced = 7;
  return RC_OK;
}

// This function and the next two only fill table slots. The tests look at their addresses or at
// the slot count and do not call them.
rc_t reset(hOBJ, uint32_t) { return RC_OK; }
rc_t seek_read(hOBJ, uint32_t*, uint64_t, void*, uint32_t) { return RC_OK; }
rc_t flush(hOBJ) { return RC_OK; }

using Plugin = vxm::codec_plugin<CodecData>;
using Runs = vxm::run_methods<&run>;
using PlainRuns = vxm::run_methods<&plain_run>;

// An array and not a pointer, so that sizeof gives the text's length with its zero: 10 characters
// and 1 make 11.
const char kDescription[] = "Test codec";

// A method is found by its slot number, so an empty slot must stay in the table as null. If the
// two nulls were dropped, reset would move from slot 4 to slot 2 and be called in place of another
// method.
TEST(DescribeTest, MethodTablesCountTheirSlotsAndKeepEmptyOnes) {
  using Five = vxm::methods_for<vxm::transformer_slots, &Runs::process_chunk, &Runs::process, nullptr, nullptr, &reset>;
  static_assert(Five::count == 5);
  vxm::Table<AnyFn> t = Five::table();
  ASSERT_EQ(t.count, 5u);
  EXPECT_EQ(t.entries[0], vxm::any_fn(&Runs::process_chunk));
  EXPECT_EQ(t.entries[1], vxm::any_fn(&Runs::process));
  EXPECT_EQ(t.entries[2], nullptr);
  EXPECT_EQ(t.entries[3], nullptr);
  EXPECT_EQ(t.entries[4], vxm::any_fn(&reset));
  // The same table every time.
  EXPECT_EQ(Five::table().entries, t.entries);

  using Io = vxm::methods<&seek_read, nullptr, nullptr, nullptr, &flush>;
  EXPECT_EQ(Io::table().count, static_cast<uint32_t>(io::METHOD_COUNT));
}

TEST(DescribeTest, RowsCountTheTableAndJoinKeepsTheOrder) {
  // Static because the table made from it holds the address of this very array, as the comparison
  // of r.entries with own shows; the array has to live as long as the table is used.
  static const PropEntry own[] = {
      vxm::version_row(3),
      vxm::description_row(kDescription),
      Plugin::amount_row(PM_WRITE),
  };
  vxm::Table<PropEntry> r = vxm::rows(own);
  EXPECT_EQ(r.count, 3u);
  EXPECT_EQ(r.entries, own);
  EXPECT_EQ(own[0].id, PROP_IFACE_VERSION);
  EXPECT_EQ(own[0].value, 3u);
  EXPECT_EQ(own[0].mode, PM_CONST);
  EXPECT_EQ(own[1].id, PROP_DESCRIPTION);
  EXPECT_EQ(own[1].size, sizeof kDescription);  // with the terminating zero
  EXPECT_EQ(own[1].mode, PM_CONST_PTR);
  EXPECT_EQ(own[2].value, offsetof(CodecData, amount));
  EXPECT_EQ(own[2].mode, PM_WRITE);

  // Nine head rows followed by two from the codec make eleven. The head's own arguments show up at
  // index 3 (the limit 512) and index 6 (the codepage), and the codec's rows follow at 9 and 10.
  const auto joined = vxm::join(vxm::crate_head_rows(kDescription, 512, CP_ANSI),
                                std::array{Plugin::source_row(), Plugin::destination_row()});
  ASSERT_EQ(joined.size(), 11u);
  const uint32_t ids[] = {
      PROP_IFACE_VERSION,        PROP_DESCRIPTION,     vxm::PROP_CRATE_FLAG_1001, vxm::PROP_CRATE_LIMIT_1000,
      vxm::PROP_CRATE_FLAG_1011, vxm::PROP_CRATE_0049, PROP_NAME_CODEPAGE,        PROP_FULL_NAME_CODEPAGE,
      PROP_PATH_CODEPAGE,        PROP_SOURCE,          PROP_DESTINATION};
  for (size_t i = 0; i < joined.size(); ++i) EXPECT_EQ(joined[i].id, ids[i]) << i;
  EXPECT_EQ(joined[3].value, 512u);
  EXPECT_EQ(joined[6].value, static_cast<uint32_t>(CP_ANSI));
  EXPECT_EQ(joined[9].value, offsetof(CodecData, source));
  EXPECT_EQ(joined[10].value, offsetof(CodecData, destination));
  EXPECT_EQ(joined[10].size, sizeof(hOBJ));
}

// Registers the made-up codec under one fixed pair of ids. A second call on the same kernel is
// therefore refused, which one of the tests below relies on. The data size is fixed at 64, above
// what CodecData needs, so the registered size can be told from a plain sizeof.
rc_t register_test_codec(hOBJ root) {
  static const HookTable hooks{.init = &Plugin::cleared_with_self, .finish_init = &Plugin::needs_both_ends};
  static const PropEntry props[] = {
      vxm::version_row(1),  vxm::description_row(kDescription), Plugin::amount_row(),
      Plugin::source_row(), Plugin::destination_row(),
  };
  return vxm::register_interface(root, {.iid = IID_TRANSFORMER,
                                        .pid = PID_TEST_CODEC,
                                        .version = 1,
                                        .vid = 65,
                                        .hooks = &hooks,
                                        .methods = Runs::Methods::table(),
                                        .props = vxm::rows(props),
                                        .data_size = vxm::fixed_data_size<CodecData, 64>(),
                                        .refused = vxm::kTransformerRefusedHex});
}

// The kernel is a member of the fixture and gtest builds a new fixture for each test, so every
// test can register the same ids afresh.
class DescribeKernelTest : public vxmtest::PluginTest {};

TEST_F(DescribeKernelTest, TheKernelKeepsWhatTheDescriptionSays) {
  ASSERT_EQ(register_test_codec(kernel.root()), RC_OK);
  const vxk::RegistrationInfo* reg = nullptr;
  // Kept in a local because reg points into this vector; a pointer into a temporary would dangle
  // after the loop.
  std::vector<vxk::RegistrationInfo> all = kernel.registrations();
  for (const auto& r : all)
    if (r.pid == PID_TEST_CODEC) reg = &r;
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->iid, IID_TRANSFORMER);
  EXPECT_EQ(reg->subtype, 0u);
  EXPECT_EQ(reg->version, 1u);
  EXPECT_EQ(reg->vid, 65u);
  // Runs fills only the first two transformer slots, and the count ends there instead of covering
  // the slots behind them.
  EXPECT_EQ(reg->method_count, 2u);
  EXPECT_EQ(reg->prop_count, 5u);
  EXPECT_EQ(reg->data_size, 64u);
  EXPECT_EQ(reg->flags, 0u);
  EXPECT_EQ(reg->description, kDescription);
  EXPECT_NE(reg->hooks.init, nullptr);
  EXPECT_NE(reg->hooks.finish_init, nullptr);
  // The hook table names only init and finish_init; a hook left out of it arrives as null.
  EXPECT_EQ(reg->hooks.close, nullptr);
  ASSERT_EQ(reg->methods.size(), 2u);
  EXPECT_EQ(reg->methods[0], vxm::any_fn(&Runs::process_chunk));
  EXPECT_EQ(reg->methods[1], vxm::any_fn(&Runs::process));
}

TEST_F(DescribeKernelTest, ARefusedRegistrationIsTracedWithItsCode) {
  std::vector<std::string> texts;
  kernel.set_trace_sink([&](uint32_t level, const std::string& text) {
    if (level == TRACE_REGISTRATION) texts.push_back(text);
  });
  vxm::set_module_root(kernel.root());
  ASSERT_EQ(register_test_codec(kernel.root()), RC_OK);
  EXPECT_TRUE(texts.empty());
  EXPECT_EQ(register_test_codec(kernel.root()), RC_REFUSED);  // the same ids again
  // Taken back before the fixture destroys its kernel, so that the module root does not go on
  // pointing at it in later tests.
  vxm::set_module_root(nullptr);
  ASSERT_EQ(texts.size(), 1u);
  // The word "registered" stands in the text of a refusal as well; the code in brackets tells the
  // result. The successful first call left no text at all.
  EXPECT_EQ(texts[0], "Transformer(IID_TRANSFORMER) registered [error=0x80000042]");
}

using vxtest::ScopedEnv;

TEST_F(DescribeKernelTest, ATemporaryStreamIsReadyOrClosed) {
  // A baseline taken from the kernel itself, since the count need not start at zero. Both the
  // close and the failed opening must bring it back to this number.
  const size_t before = kernel.live_objects();
  hOBJ t = nullptr;
  ASSERT_EQ(vxm::open_temp_io(kernel.root(), &t), RC_OK);
  ASSERT_NE(t, nullptr);
  const uint8_t data[3] = {1, 2, 3};
  uint32_t done = 0;
  EXPECT_EQ(io::SeekWrite(t, &done, 0, data, sizeof data), RC_OK);
  EXPECT_EQ(done, sizeof data);
  CloseObject(t);
  EXPECT_EQ(kernel.live_objects(), before);
  // No room in memory and no directory to spill to: the completion fails,
  // and the stream does not stay behind with its parent.
  const ScopedEnv no_memory("VX_TEMP_MEMORY_LIMIT", "0");
  const ScopedEnv no_directory("TMPDIR", "/nonexistent/vx-temp");
  // Starts from a handle that is not null, so the null found afterwards proves that the failing
  // call cleared it.
  t = kernel.root();
  EXPECT_TRUE(failed(vxm::open_temp_io(kernel.root(), &t)));
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(kernel.live_objects(), before);
}

TEST_F(DescribeKernelTest, TheCodecPatternRunsOnceForEachCallAndCutsChunkCounts) {
  ASSERT_EQ(register_test_codec(kernel.root()), RC_OK);
  hOBJ codec = nullptr;
  ASSERT_EQ(CreateChild(kernel.root(), &codec, IID_TRANSFORMER, PID_TEST_CODEC), RC_OK);
  EXPECT_EQ(codec_data(codec)->self, codec);  // cleared, with the handle kept
  EXPECT_EQ(codec_data(codec)->calls, 0u);
  // Both ends are needed to complete.
  EXPECT_EQ(CompleteChild(codec), RC_NOT_READY);
  hOBJ a = temp_stream({}), b = temp_stream({});
  // A new object takes the place of the one whose completion failed; the old handle is not used
  // again.
  ASSERT_EQ(CreateChild(kernel.root(), &codec, IID_TRANSFORMER, PID_TEST_CODEC), RC_OK);
  ASSERT_EQ(SetObjectProperty(codec, PROP_SOURCE, a), RC_OK);
  ASSERT_EQ(SetObjectProperty(codec, PROP_DESTINATION, b), RC_OK);
  ASSERT_EQ(CompleteChild(codec), RC_OK);

  uint32_t chunk = 0;
  EXPECT_EQ(transformer::ProcessChunk(codec, &chunk, 100), RC_END_OF_DATA);
  // The count is cut, not limited to the largest 32-bit value: 0x100000005 arrives as 5.
  EXPECT_EQ(chunk, static_cast<uint32_t>(kRunOutput));
  EXPECT_EQ(codec_data(codec)->last_call, 1u);
  uint64_t whole = 0;
  EXPECT_EQ(transformer::Process(codec, &whole), RC_OK);
  EXPECT_EQ(whole, kRunOutput);
  EXPECT_EQ(codec_data(codec)->last_call, 2u);
  EXPECT_EQ(transformer::ProcessChunk(codec, nullptr, 1), RC_END_OF_DATA);  // no count wanted
  // Two ProcessChunk calls and one Process call. The one without a count ran the codec as well, so
  // a null count does not skip the work.
  EXPECT_EQ(codec_data(codec)->calls, 3u);
  EXPECT_EQ(transformer::ProcessChunk64(codec, &whole, 1), RC_NO_METHOD);  // an empty slot
  EXPECT_EQ(CloseObject(codec), RC_OK);
}

// The methods reach their state through the handle's data pointer alone, so an Object built on the
// stack is enough and no kernel takes part.
TEST(DescribeTest, ARunWithoutTheCallKindServesBothMethods) {
  CodecData data{};
  Object handle{nullptr, nullptr, &data};
  uint32_t chunk = 0;
  uint64_t whole = 0;
  EXPECT_EQ(PlainRuns::process_chunk(&handle, &chunk, 0), RC_OK);
  EXPECT_EQ(PlainRuns::process(&handle, &whole), RC_OK);
  EXPECT_EQ(chunk, 7u);
  EXPECT_EQ(whole, 7u);
  EXPECT_EQ(data.calls, 2u);
}

// ------------------------------------------------------- a declared codec
constexpr uint32_t PID_DECLARED_CODEC = 0x7F0002;
constexpr uint32_t PROP_OWN = 0x30402077;

// Holds the same head as CodecData in another order, with two fields of its own in front of self.
// Its registration uses the plain sizeof, without spare room.
struct DeclaredData {
  hOBJ source;
  hOBJ destination;
  uint64_t amount;
  uint32_t param;
  uint32_t own;
  hOBJ self;
};
using Declared = vxm::codec_plugin<DeclaredData>;
rc_t declared_run(hOBJ, uint64_t* produced) {
  *produced = 0;
  return RC_OK;
}
// The row list is taken literally: Version stands in it twice and is registered twice, while
// source and destination are left out and get no row. The Param row takes its field from param_at,
// and amount_mode sets the mode of the Amount row.
constexpr vxm::Codec kDeclared{
    .description = "Declared codec",
    .reg = {.pid = PID_DECLARED_CODEC, .version = 3, .vid = 65, .data_size = vxm::data_size<DeclaredData>()},
    .hooks = {.init = &Declared::cleared_with_self, .finish_init = &Declared::needs_both_ends},
    .rows = {vxm::Row::Amount, vxm::Row::Version, vxm::Row::Param, vxm::Row::Description, vxm::Row::Version},
    .amount_mode = PM_WRITE,
    .param_at = offsetof(DeclaredData, param)};

TEST_F(DescribeKernelTest, ADeclaredCodecRegistersItsRowsInOrderWithItsOwnAfter) {
  static const std::array own{prop_field(PROP_OWN, offsetof(DeclaredData, own), 4)};
  ASSERT_EQ(Declared::register_runs<&declared_run>(kernel.root(), kDeclared, own), RC_OK);
  const vxk::RegistrationInfo* reg = nullptr;
  std::vector<vxk::RegistrationInfo> all = kernel.registrations();
  for (const auto& r : all)
    if (r.pid == PID_DECLARED_CODEC) reg = &r;
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->iid, IID_TRANSFORMER);
  EXPECT_EQ(reg->version, 3u);
  EXPECT_EQ(reg->data_size, sizeof(DeclaredData));
  EXPECT_EQ(reg->description, "Declared codec");
  EXPECT_EQ(reg->hooks.init, &Declared::cleared_with_self);
  EXPECT_EQ(reg->hooks.finish_init, &Declared::needs_both_ends);
  ASSERT_EQ(reg->methods.size(), 2u);
  EXPECT_EQ(reg->methods[0], vxm::any_fn(&vxm::run_methods<&declared_run>::process_chunk));
  // The usual rows in the declared order (the version twice), then the own.
  ASSERT_EQ(reg->props.size(), 6u);
  const uint32_t ids[] = {PROP_AMOUNT,      PROP_IFACE_VERSION, PROP_CODEC_PARAM,
                          PROP_DESCRIPTION, PROP_IFACE_VERSION, PROP_OWN};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(reg->props[i].id, ids[i]) << i;
  EXPECT_EQ(reg->props[0].mode, PM_WRITE);
  EXPECT_EQ(reg->props[1].value, 3u);
  EXPECT_EQ(reg->props[2].value, offsetof(DeclaredData, param));
  EXPECT_EQ(reg->props[3].size, sizeof "Declared codec");
  EXPECT_EQ(reg->props[5].value, offsetof(DeclaredData, own));
}

// ------------------------------------------------------ an archive reader
struct TestEntry {
  std::string name;
  uint64_t size;
};
struct ReaderState {
  bool open = true;
  std::vector<TestEntry> entries;
  size_t current = 0;
};
// Shared by all reader tests and read by TestRead in place of object data. A test sets it before
// calling the getter and puts it back to the defaults at its end.
ReaderState g_reader;

// The reader that the getter builds for a request. begin() comes first and can refuse it; entry()
// is asked only for rows that need the current entry. The handle is ignored, which lets the tests
// pass null.
struct TestRead {
  using Entry = TestEntry;
  explicit TestRead(hOBJ) {}
  rc_t begin() { return g_reader.open ? RC_OK : RC_NOT_OPEN; }
  rc_t entry(const Entry** e) {
    // Also covers an empty list: with current 0 and no entries, 0 >= 0 ends here before the vector
    // is indexed. The pointer given out below stays good only while the vector is unchanged.
    if (g_reader.current >= g_reader.entries.size()) return RC_NO_MATCH;
    *e = &g_reader.entries[g_reader.current];
    return RC_OK;
  }
};
using TestRow = vxm::CrateRow<TestRead>;
// No object of this type is made; the rows only need the offset of flags.
struct TestReaderData {
  uint32_t flags;
  uint64_t selected;
};
rc_t get_test_name(TestRead&, const TestEntry& e, const vxm::PropReply& out) { return out.text(e.name); }
rc_t get_test_size(TestRead&, const TestEntry& e, const vxm::PropReply& out) { return out.u64(e.size); }
// Takes no entry, so it can answer even if current is past the end.
rc_t get_test_count(TestRead&, const vxm::PropReply& out) {
  return out.u32(static_cast<uint32_t>(g_reader.entries.size()));
}
rc_t set_test_selection(hOBJ, uint32_t*, uint32_t, const void*, uint32_t) { return RC_OK; }

// The numbers 260 and 8 are the answers to a size query, not the length of the present value. The
// table stands at namespace scope because it serves as a template argument, which needs an object
// with static storage.
const std::array kTestRows{
    TestRow::field(PROP_IO_FLAGS, offsetof(TestReaderData, flags), 4, PM_READ),
    TestRow::entry_read(PROP_NAME, 260, &get_test_name),
    TestRow::entry_read(PROP_SIZE, 8, &get_test_size),
    TestRow::read(PROP_ENTRY_METHOD, 4, &get_test_count),
    TestRow::written(PROP_CURRENT_ENTRY, &set_test_selection),
};

// The version row goes in front of the five table rows. A field row needs no getter, since it
// carries an offset; the three read rows share one function, which tells them apart by the id; the
// written row has only its setter.
TEST(DescribeTest, ReaderRowsGiveTheRegisteredRowsAndTheirOneGetter) {
  const auto rows = vxm::crate_rows<kTestRows>(std::array{vxm::version_row(1)});
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].id, PROP_IFACE_VERSION);
  EXPECT_EQ(rows[1].id, PROP_IO_FLAGS);
  EXPECT_EQ(rows[1].value, offsetof(TestReaderData, flags));
  EXPECT_EQ(rows[1].getter, nullptr);
  for (size_t i = 2; i <= 4; ++i) EXPECT_EQ(rows[i].getter, &vxm::crate_get<kTestRows>) << i;
  EXPECT_EQ(rows[5].id, PROP_CURRENT_ENTRY);
  EXPECT_EQ(rows[5].getter, nullptr);
  EXPECT_EQ(rows[5].setter, &set_test_selection);
}

TEST(DescribeTest, TheReaderGetterAnswersFromItsRows) {
  const PropGetFn get = &vxm::crate_get<kTestRows>;
  // Selects the second entry, so the answers must be "b" and 7; a getter that took the first entry
  // would give "a.txt" and 5.
  g_reader = {.open = true, .entries = {{"a.txt", 5}, {"b", 7}}, .current = 1};
  char buf[300] = {};
  uint32_t got = 99;
  // A size query is answered from the row, without the entry.
  EXPECT_EQ(get(nullptr, &got, PROP_NAME, nullptr, 0), RC_OK);
  EXPECT_EQ(got, 260u);
  EXPECT_EQ(get(nullptr, &got, PROP_SIZE, nullptr, 0), RC_OK);
  EXPECT_EQ(got, 8u);
  // A buffer without a size, or a size without a buffer.
  EXPECT_EQ(get(nullptr, &got, PROP_NAME, buf, 0), RC_BAD_ARGUMENT);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(get(nullptr, &got, PROP_NAME, nullptr, 4), RC_BAD_ARGUMENT);
  // Values of the current entry.
  EXPECT_EQ(get(nullptr, &got, PROP_NAME, buf, sizeof buf), RC_OK);
  EXPECT_STREQ(buf, "b");
  // The bytes really written, "b" and its zero, against the 260 told to the size query.
  EXPECT_EQ(got, 2u);
  uint64_t size = 0;
  EXPECT_EQ(get(nullptr, &got, PROP_SIZE, &size, 8), RC_OK);
  EXPECT_EQ(size, 7u);
  // No entry: the reader's code and nothing written; a read row needs none.
  g_reader.current = 2;
  // A value no answer gives, so the 0 below shows that the getter wrote the size itself on
  // failure.
  got = 99;
  EXPECT_EQ(get(nullptr, &got, PROP_SIZE, &size, 8), RC_NO_MATCH);
  EXPECT_EQ(got, 0u);
  uint32_t count = 0;
  EXPECT_EQ(get(nullptr, &got, PROP_ENTRY_METHOD, &count, 4), RC_OK);
  EXPECT_EQ(count, 2u);
  // An id without a read row.
  EXPECT_EQ(get(nullptr, &got, PROP_IO_FLAGS, &count, 4), RC_PROP_UNKNOWN);
  // The reader's begin() comes before everything, size queries too.
  g_reader.open = false;
  got = 99;
  EXPECT_EQ(get(nullptr, &got, PROP_NAME, nullptr, 0), RC_NOT_OPEN);
  EXPECT_EQ(got, 0u);
  g_reader = {};
}

}  // namespace
