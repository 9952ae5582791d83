/*
 * Fill walks the expected schema table and sets one entry per field under the field's id,
 * recursing through FindExpected for nested records. The skip and wrong ids apply to the outermost
 * record only.
 */
#pragma once
// Builds record containers from the independent table: every field present
// with value 1 (or "s"), optionally leaving one field out or writing it with
// another kind.
#include <string>

#include "avengine/ipc_serialize.h"
#include "expected_schema.h"

// Returns null for a name outside the table; Fill dereferences the result unchecked, so each
// nested name needs its own row.
inline const ExpectedRecord* FindExpected(const std::string& name) {
  for (const ExpectedRecord& r : test_schema::kRecords) {
    if (name == r.name) return &r;
  }
  return nullptr;
}

// Ids start at 1, so 0 for skip or wrong means no field.
inline void Fill(cctool::Serialization::Container& c, const ExpectedRecord& r, uint32_t skip, uint32_t wrong) {
  using cctool::Serialization::Tag;
  c.Set(AvEngine::kVersionTag, cctool::Serialization::version_t{1, 1});
  // Indexed by id, so a record may have at most 8 fields.
  static const wchar_t* const kNames[] = {L"0", L"1", L"2", L"3", L"4", L"5", L"6", L"7", L"8"};
  for (uint32_t id = 1; id <= r.field_count; ++id) {
    if (id == skip) continue;
    const Tag tag(id, kNames[id]);
    int kind = r.fields[id - 1].kind;
    // An i32 becomes u32; any other kind becomes i32.
    if (id == wrong) kind = kind == test_schema::i32 ? test_schema::u32 : test_schema::i32;
    switch (kind) {
      case test_schema::u16:
        c.Set(tag, static_cast<unsigned short>(1));
        break;
      case test_schema::i32:
        c.Set(tag, 1);
        break;
      case test_schema::u32:
        c.Set(tag, 1u);
        break;
      case test_schema::i64:
        c.Set(tag, 1ll);
        break;
      case test_schema::u64:
        c.Set(tag, 1ull);
        break;
      case test_schema::str:
        c.Set(tag, std::string("s"));
        break;
      case test_schema::rec:
        Fill(*c.CreateContainer(tag), *FindExpected(r.fields[id - 1].nested), 0, 0);
        break;
    }
  }
}
