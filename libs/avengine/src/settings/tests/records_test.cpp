/*
 * Pins down how records are encoded and decoded. Some tests write the expected bytes by hand with
 * Be and Version and compare them with what def_serialize and GetBinary produce; others go through
 * the container, reading entries by tag or altering the version before def_deserialize runs. The
 * table-driven test uses Fill to build a container for every known record, then breaks one field
 * at a time. Together they fix the byte layout, the version rules, the field ids and the errors a
 * decoder throws.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "avengine/ipc_serialize.h"
#include "cctool/serialization/stldt_container_impl.h"
#include "expected_schema.h"
#include "record_fill.h"

using namespace AvEngine;
using cctool::Serialization::Container;
using cctool::Serialization::Tag;
using cctool::Serialization::version_t;
namespace StlDTree = cctool::Serialization::StlDTree;

namespace {

std::vector<unsigned char> Encode(Container const& c) {
  std::vector<unsigned char> out;
  c.GetBinary(out, false);
  return out;
}

// Appends the low bytes of v, most significant first, by shifting from the top byte down. Be(out,
// 13, 4) gives 00 00 00 0D, and -3 cast to uint32_t gives FF FF FF FD.
void Be(std::vector<unsigned char>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// The version entry that closes each record, 28 bytes long: id, kind, an 8-byte count of 2, then
// major 1 and minor 1, each with its own 4-byte kind but no id.
void Version(std::vector<unsigned char>& out) {
  Be(out, 0xFF00, 4);
  Be(out, 13, 4);
  Be(out, 2, 8);
  Be(out, 4, 4);
  Be(out, 1, 2);
  Be(out, 4, 4);
  Be(out, 1, 2);
}

// The leading 8-byte number counts entries: one field plus the version makes 2. The version comes
// last although its id, 0xFF00, is not a field number.
TEST(RecordBytes, DefaultVoidIsFieldThenVersion) {
  auto c = StlDTree::CreateContainer();
  QXUF::protocol::def_serialize(IPC_Void(), c);
  std::vector<unsigned char> expected;
  Be(expected, 2, 8);
  Be(expected, 1, 4);
  Be(expected, 4, 4);
  Be(expected, 0, 2);
  Version(expected);
  EXPECT_EQ(Encode(*c), expected);
}

// Covers a string, plain integers, a negative integer and a nested record in one encoding. The
// date values are all different, so two swapped fields would change the bytes.
TEST(RecordBytes, BasesInfoWithTwoCharacterName) {
  IPC_BasesInfo info;
  info.name = "ab";
  info.virus_count = 100;
  info.record_count = -3;
  info.latest_update.year = 2024;
  info.latest_update.day = 31;
  info.latest_update.month = 12;
  info.latest_update.hour = 23;
  info.latest_update.minute = 59;
  info.latest_update.second = 60;
  info.latest_update.reserved = 0;
  auto c = StlDTree::CreateContainer();
  QXUF::protocol::def_serialize(info, c);

  std::vector<unsigned char> expected;
  // Four fields plus the version.
  Be(expected, 5, 8);
  Be(expected, 1, 4);
  Be(expected, 9, 4);
  // A string carries an 8-byte length and then its characters, with no terminator: 2, 'a', 'b'.
  Be(expected, 2, 8);
  expected.push_back('a');
  expected.push_back('b');
  Be(expected, 2, 4);
  Be(expected, 5, 4);
  Be(expected, 100, 4);
  Be(expected, 3, 4);
  Be(expected, 5, 4);
  Be(expected, static_cast<uint32_t>(-3), 4);
  Be(expected, 4, 4);
  Be(expected, 14, 4);
  // The nested container has its own entry count: seven date fields plus its version, 8 in all.
  Be(expected, 8, 8);
  const int date[7] = {2024, 31, 12, 23, 59, 60, 0};
  for (int i = 0; i < 7; ++i) {
    Be(expected, i + 1, 4);
    Be(expected, 5, 4);
    Be(expected, static_cast<uint32_t>(date[i]), 4);
  }
  // The first version closes the nested date and the second closes the outer record, so both calls
  // are needed.
  Version(expected);
  Version(expected);
  // 8 for the count, 18 for the name, 12 for each of the two integers, 16 for the nested header,
  // 84 for seven date fields and 56 for two versions add up to 206. A mistake in the hand-written
  // bytes is caught here before the encoder is blamed.
  ASSERT_EQ(expected.size(), 206u);
  const auto bytes = Encode(*c);
  EXPECT_EQ(bytes, expected);

  // And back.
  auto decoded = StlDTree::CreateContainer(bytes.data(), static_cast<unsigned>(bytes.size()));
  ASSERT_NE(decoded, nullptr);
  IPC_BasesInfo back;
  std::shared_ptr<Container const> in = decoded;
  QXUF::protocol::def_deserialize(back, in);
  EXPECT_EQ(back, info);
}

// Major must be 1. A minor of 1 or more is read, even 65535, so later minors stay readable; minor
// 0 is accepted but no fields are taken; majors 0 and 2 throw.
TEST(RecordVersions, AcceptedAndRejectedVersions) {
  struct Case {
    uint16_t major, minor;
    enum { Read, Skipped, Rejected } outcome;
  };
  const Case cases[] = {{1, 1, Case::Read},     {1, 2, Case::Read},     {1, 65535, Case::Read}, {1, 0, Case::Skipped},
                        {0, 0, Case::Rejected}, {0, 1, Case::Rejected}, {2, 0, Case::Rejected}, {2, 1, Case::Rejected}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    auto tree = StlDTree::CreateContainer();
    tree->Set(kVersionTag, version_t{c.major, c.minor});
    tree->Set(Tag(1, L"1"), static_cast<unsigned short>(0));
    // Zero differs from the default cured value of 1, so cured tells whether the fields were
    // really read.
    tree->Set(Tag(2, L"2"), static_cast<unsigned short>(0));
    IPC_ActionsSummary s;
    std::shared_ptr<Container const> in = tree;
    if (c.outcome == Case::Rejected) {
      EXPECT_THROW(QXUF::protocol::def_deserialize(s, in), cctool::Serialization::IncompatibleVersionError);
    } else {
      QXUF::protocol::def_deserialize(s, in);
      // 1.0 reads nothing: the summary keeps its defaults {0, 1}.
      EXPECT_EQ(s.cured, c.outcome == Case::Skipped ? 1 : 0);
    }
  }
}

// A decoder error names the source by its own name (not the path it was
// built from) and the line of the check that failed.
TEST(RecordVersions, ErrorsNameTheSourceAndTheFailingCheck) {
  struct Place {
    std::string file;
    uint32_t line;
  };
  auto place_of = [](auto&& decode) -> Place {
    try {
      decode();
    } catch (cctool::Error const& e) {
      if (e.Context() && e.Context()->file) return {e.Context()->file, e.Context()->line};
      return {"(no context)", 0};
    }
    return {"(no error)", 0};
  };
  auto version = [&](uint16_t major) {
    return place_of([major] {
      auto tree = StlDTree::CreateContainer();
      tree->Set(kVersionTag, version_t{major, 1});
      IPC_ActionsSummary s;
      std::shared_ptr<Container const> in = tree;
      QXUF::protocol::def_deserialize(s, in);
    });
  };
  // Majors 2 and 3 must fail at the same check, while major 0 must fail at another, so the line
  // tells a version that is too old from one that is too new.
  const Place zero = version(0), two = version(2), three = version(3);
  const Place no_input = place_of([] {
    IPC_Bool b;
    std::shared_ptr<Container const> in;
    QXUF::protocol::def_deserialize(b, in);
  });
  const Place no_output = place_of([] {
    std::shared_ptr<Container> out;
    QXUF::protocol::def_serialize(IPC_Bool{}, out);
  });
  EXPECT_EQ(zero.file, "ipc_serialize.cpp");
  EXPECT_EQ(two.file, "ipc_serialize.cpp");
  EXPECT_EQ(no_input.file, "ipc_serialize.h");
  EXPECT_EQ(no_output.file, "ipc_serialize.h");
  EXPECT_GT(zero.line, 0u);
  EXPECT_EQ(two.line, three.line);  // the same check
  EXPECT_NE(zero.line, two.line);   // a different check
  EXPECT_NE(no_input.line, no_output.line);
  EXPECT_GT(no_input.line, 0u);
  EXPECT_GT(no_output.line, 0u);
}

// Each named field travels under its own id: the date's day is field 2 and
// its month field 3, whatever order a caller sets them in.
TEST(RecordFields, NamedFieldsTravelUnderTheirIds) {
  IPC_LatestUpdate date;
  struct Case {
    int IPC_LatestUpdate::*field;
    uint32_t id;
    int value;
  };
  const Case cases[] = {{&IPC_LatestUpdate::year, 1, 2025},  {&IPC_LatestUpdate::day, 2, 31},
                        {&IPC_LatestUpdate::month, 3, 12},   {&IPC_LatestUpdate::hour, 4, 23},
                        {&IPC_LatestUpdate::minute, 5, 58},  {&IPC_LatestUpdate::second, 6, 57},
                        {&IPC_LatestUpdate::reserved, 7, -1}};
  // Sets each member through its pointer, then the loop below reads it back by id alone. Every
  // value is different, so a field stored under another's id cannot pass.
  for (const Case& c : cases) date.*c.field = c.value;
  auto tree = StlDTree::CreateContainer();
  QXUF::protocol::def_serialize(date, tree);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    int got = 0;
    tree->Get(Tag(c.id, std::to_wstring(c.id).c_str()), got);
    EXPECT_EQ(got, c.value);
  }

  IPC_FileScanObject file;
  file.path = "/p";
  file.scan_flags = 0x10;
  file.timeout = 30;
  file.event_mask = 0x20;
  file.heuristic_level = 2;
  file.max_nesting_level = 9;
  auto ft = StlDTree::CreateContainer();
  QXUF::protocol::def_serialize(file, ft);
  std::string path;
  // The variable types matter: Get is called with the type the field was stored as, so the 64-bit
  // flags and masks, the signed levels and the unsigned nesting limit each need their own.
  unsigned long long flags = 0, mask = 0;
  int timeout = 0, level = 0;
  unsigned int nesting = 0;
  ft->Get(Tag(1, L"1"), path);
  ft->Get(Tag(2, L"2"), flags);
  ft->Get(Tag(3, L"3"), timeout);
  ft->Get(Tag(4, L"4"), mask);
  ft->Get(Tag(5, L"5"), level);
  ft->Get(Tag(6, L"6"), nesting);
  EXPECT_EQ(path, "/p");
  EXPECT_EQ(flags, 0x10u);
  EXPECT_EQ(timeout, 30);
  EXPECT_EQ(mask, 0x20u);
  EXPECT_EQ(level, 2);
  EXPECT_EQ(nesting, 9u);
}

// The version rule applies to each nested record separately. The outer record is still 1.1 and is
// read in full, while the nested one is marked 1.0 and skipped.
TEST(RecordVersions, NestedVersionOneZeroLeavesNestedRecordAlone) {
  IPC_BasesInfo info;
  info.name = "n";
  info.virus_count = 7;
  info.latest_update.year = 1999;
  auto c = StlDTree::CreateContainer();
  QXUF::protocol::def_serialize(info, c);
  auto nested = c->GetContainer(Tag(4, L"4"));
  nested->Set(kVersionTag, version_t{1, 0});
  IPC_BasesInfo back;
  // A marker that is neither the default nor the encoded 1999. Still finding 5 afterwards proves
  // that the nested record was neither read nor reset.
  back.latest_update.year = 5;
  std::shared_ptr<Container const> in = c;
  QXUF::protocol::def_deserialize(back, in);
  EXPECT_EQ(back.name, "n");
  EXPECT_EQ(back.virus_count, 7);
  EXPECT_EQ(back.latest_update.year, 5);
}

// For each record in the table, a complete container must decode first, so that a later refusal
// can only come from the one field that was changed. The error must carry that field's id and tell
// an absent entry from one of the wrong kind.
TEST(RecordFields, EveryMissingOrMistypedFieldIsRefused) {
  using cctool::Serialization::ContainerElementAccessError;
  for (const ExpectedRecord& r : test_schema::kRecords) {
    SCOPED_TRACE(r.name);
    auto good = StlDTree::CreateContainer();
    Fill(*good, r, 0, 0);
    // Id 9 lies beyond the highest id Fill can write, so it never overwrites a real field.
    good->Set(Tag(9, L"9"), std::string("extra entries are ignored"));
    EXPECT_TRUE(DecodeNamedRecord(r.name, *good));
    for (uint32_t id = 1; id <= r.field_count; ++id) {
      SCOPED_TRACE(id);
      auto missing = StlDTree::CreateContainer();
      Fill(*missing, r, id, 0);
      try {
        DecodeNamedRecord(r.name, *missing);
        ADD_FAILURE() << "missing field accepted";
      } catch (ContainerElementAccessError const& e) {
        EXPECT_EQ(e.TagId(), id);
        EXPECT_EQ(e.Reason(), ContainerElementAccessError::NotFound);
      }
      auto mistyped = StlDTree::CreateContainer();
      Fill(*mistyped, r, 0, id);
      try {
        DecodeNamedRecord(r.name, *mistyped);
        ADD_FAILURE() << "mistyped field accepted";
      } catch (ContainerElementAccessError const& e) {
        EXPECT_EQ(e.TagId(), id);
        EXPECT_EQ(e.Reason(), ContainerElementAccessError::InvalidType);
      }
    }
    // An empty container also lacks the version entry, and that alone is refused with an access
    // error.
    auto unversioned = StlDTree::CreateContainer();
    EXPECT_THROW(DecodeNamedRecord(r.name, *unversioned), ContainerElementAccessError);
  }
}

// Values are picked to expose narrowing or sign loss: a size of minus 2^40, flags with only bit 63
// set, and a nesting level of 4000000000, which does not fit a signed 32-bit int. The summary (1,
// 0) is the reverse of the default (0, 1), so a nested record left unread would show.
TEST(RecordFields, RoundTripKeepsEveryField) {
  IPC_ShmScanObject shm;
  shm.name = "mem";
  shm.key = -2;
  shm.size = -(1ll << 40);
  shm.scan_flags = 1ull << 63;
  shm.timeout = 30;
  shm.event_mask = 0xff;
  shm.heuristic_level = 3;
  shm.max_nesting_level = 4000000000u;
  IPC_ObjectNotProcessedInfected inf;
  inf.object_name = "x";
  inf.summary = IPC_ActionsSummary(1, 0);
  IPC_ThreatActions act(IPC_ScanObjectCanceled(), 6);
  act.canceled.canceled = 1;
  auto c1 = StlDTree::CreateContainer();
  auto c2 = StlDTree::CreateContainer();
  auto c3 = StlDTree::CreateContainer();
  QXUF::protocol::def_serialize(shm, c1);
  QXUF::protocol::def_serialize(inf, c2);
  QXUF::protocol::def_serialize(act, c3);
  IPC_ShmScanObject shm2;
  IPC_ObjectNotProcessedInfected inf2;
  IPC_ThreatActions act2;
  QXUF::protocol::def_deserialize(shm2, c1);
  QXUF::protocol::def_deserialize(inf2, c2);
  QXUF::protocol::def_deserialize(act2, c3);
  EXPECT_EQ(shm2, shm);
  EXPECT_EQ(inf2, inf);
  EXPECT_EQ(act2, act);
  std::shared_ptr<Container const> none;
  EXPECT_THROW(QXUF::protocol::def_deserialize(shm2, none), cctool::Error);
}

}  // namespace
