// The archive-reader interface (MiniArchiver, IID_MINIARCHIVER): what the
// four archive readers share beyond the method slots of interfaces.h, and
// the engine's side of their messages for hosts and tests.
//
// Entries are numbered 1 to n in archive order; MiniArchiver::Next(out, prev)
// walks them from prev = 0.  MiniArchiver::CreateEntryIO(out, id, requester)
// hands out a new IO child holding the entry's data, owned by the caller; an
// encrypted entry asks `requester` for a password with MSG_PASSWORD_WANTED
// (context: a string object of the reader that receives it; answer 0 or 1: a
// password was put into it).  MiniArchiver::Rebuild(change list, destination)
// writes the archive with the changes applied.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "framework/interfaces.h"

namespace vx {
namespace archiver {

// The reserved "no entry" value of the current index and the selection.
constexpr uint64_t ENTRY_NONE = ~uint64_t{0};

// A success result of a reader's creation: the archive is damaged (entries
// found before the damage stay available, PROP_ARCHIVE_DAMAGED is set).
constexpr rc_t RC_ARCHIVE_DAMAGED = 216;

// A success result of CreateEntryIO: the entry's data do not match the size
// or the CRC that its headers give (cut short, damaged, or decrypted with a
// wrong password that passed the check byte).  The IO holds what could be
// decoded, so the entry can still be scanned, and the reader's
// PROP_ARCHIVE_DAMAGED is set.  An entry stream that decodes as it is read
// reports the same damage by ending with RC_CORRUPT_DATA instead of
// RC_END_OF_DATA.
constexpr rc_t RC_ENTRY_DAMAGED = 217;

// A success result of CreateEntryIO: the entry gives more bytes than the
// requester takes (its answer to MSG_ENTRY_BUDGET, below), and the IO holds
// those it takes and no more: the rest was not decoded.  An entry that
// gives more than the requester takes where that is at least the size it
// declares gives more than it declares: it is damaged, and the reader's
// PROP_ARCHIVE_DAMAGED is set.  A cabinet entry whose folder would have to
// be decoded further than the requester takes to reach its end (the bytes
// in front of it, MSG_ENTRY_STAGED below, and its own) is handed out so
// too, with those of its bytes that lie within the budget (none, where
// it lies past it: an empty IO); it is not damaged.
constexpr rc_t RC_ENTRY_OVER_BUDGET = 218;

// A failure of CreateEntryIO: the entry is continued from a volume of its set
// that is not there (a set read from a later volume without the earlier
// ones).  No stream: its first part is missing.  The entries that lie wholly
// in the volumes that were read open as usual.
constexpr rc_t RC_VOLUME_MISSING = rc(0x8F230101);

// What every caller asks of the archive reader it opens: a reader of volume
// sets reads the whole set, whichever member it is opened from (the other
// readers pass it over, or read their sets whole anyway).
inline constexpr DetectPreset READER_PRESETS[] = {{PROP_OPEN_VOLUME_SET, 1}};

// Finds the archive reader that accepts `stream` through the kernel's
// detection and opens it below the stream with READER_PRESETS.
inline rc_t open_reader(DetectObjectFn detect, hOBJ stream, hOBJ* out) {
  return detect(stream, IID_MINIARCHIVER, READER_PRESETS,
                static_cast<uint32_t>(sizeof READER_PRESETS / sizeof READER_PRESETS[0]), out);
}

// Opens, with READER_PRESETS, the reader of another archive behind the one
// that `reader` (opened by open_reader) reads: FID_DETECT_BEHIND.
inline rc_t open_reader_behind(DetectBehindFn behind, hOBJ reader, hOBJ* out) {
  return behind(reader, READER_PRESETS, static_cast<uint32_t>(sizeof READER_PRESETS / sizeof READER_PRESETS[0]), out);
}

// Asked of the requester before an entry is decoded: whether it reads the
// entry's stream once, in order, from its start (MSG_CLASS_ENTRY_READING /
// MSG_ENTRY_READ_IN_ORDER, no context).  The answer READS_IN_ORDER lets a
// reader hand out a stream that decodes as it is read (a produced stream,
// framework/producer.h) where it would decode the whole entry first: the
// bytes then reach the requester without being staged, and a damaged
// entry shows only at the stream's end, which answers RC_CORRUPT_DATA
// (PROP_ARCHIVE_DAMAGED is set from then on).  Any other answer keeps the
// entry staged, and CreateEntryIO answers RC_ENTRY_DAMAGED for one that is
// damaged.  Streams read otherwise still work: they are staged at the
// first read out of order.
constexpr rc_t READS_IN_ORDER = 1;

inline bool reads_in_order(hOBJ requester) {
  return requester && SendMessage(requester, MSG_CLASS_ENTRY_READING, MSG_ENTRY_READ_IN_ORDER, nullptr, nullptr,
                                  nullptr) == READS_IN_ORDER;
}

// Asked of the requester before an entry is decoded into a stream that the
// reader stages (a temporary file): how many bytes of it the requester
// still takes (MSG_CLASS_ENTRY_READING / MSG_ENTRY_BUDGET, no context, an
// 8-byte buffer).  The answer BUDGET_GIVEN, with the count in the buffer
// and 8 in its size, bounds what the reader writes for the entry: a
// reader whose entries can give more than they declare (a ZIP entry whose
// deflated stream goes on past its size, or whose stored data are longer),
// or that stages more than an entry to reach it (a cabinet's folder),
// stops staging at the count and answers RC_ENTRY_OVER_BUDGET.  The
// engine answers with what is left of its unpacked-size budget, so that an
// entry that declares a few bytes costs no more than one that declares
// what it holds.  Any other answer (a requester that does not serve the
// question) gives NO_BUDGET: the reader's own bound holds, the packed bytes
// times the decoder's ratio.
constexpr rc_t BUDGET_GIVEN = 1;
constexpr uint64_t NO_BUDGET = ~uint64_t{0};

inline uint64_t entry_budget(hOBJ requester) {
  if (!requester) return NO_BUDGET;
  uint64_t budget = NO_BUDGET;
  uint32_t size = sizeof budget;
  const rc_t a = SendMessage(requester, MSG_CLASS_ENTRY_READING, MSG_ENTRY_BUDGET, nullptr, &budget, &size);
  return a == BUDGET_GIVEN && size == sizeof budget ? budget : NO_BUDGET;
}

// Told to a requester that gave a budget, after an entry was opened: the
// count of bytes that the reader wrote to its own staging for the entry
// and that the entry's stream does not hold (MSG_CLASS_ENTRY_READING /
// MSG_ENTRY_STAGED, no context, the count in an 8-byte buffer; the answer
// is not read).  A cabinet reader decodes a folder into a file of its own
// up to the entry's end and copies the entry out of it; the folder's bytes
// in front of the entry, which no stream holds, are told so.  The budget
// bounds them with the entry's own (the reader stops at it and answers
// RC_ENTRY_OVER_BUDGET), and the engine charges them as it charges the
// bytes handed out: what a scan writes stays within the one budget, however
// far into its folder an entry lies and however many archives hold one.
inline void charge_staged(hOBJ requester, uint64_t bytes) {
  if (!requester || bytes == 0) return;
  uint32_t size = sizeof bytes;
  SendMessage(requester, MSG_CLASS_ENTRY_READING, MSG_ENTRY_STAGED, nullptr, &bytes, &size);
}

// Answers to MSG_PASSWORD_WANTED.
constexpr rc_t PASSWORD_GIVEN = 1;
constexpr rc_t PASSWORD_GIVEN_ALT = 0;  // also accepted by the readers' codec-backed paths
constexpr rc_t PASSWORD_NONE = RC_NO_PASSWORD;

// Longest password a reader takes from the string object, without its terminator.
constexpr uint32_t MAX_PASSWORD = 512;

// Asks `requester` for a password: sends MSG_PASSWORD_WANTED with the string
// object `holder` as context and, on an answer the caller accepts, copies the
// text out of it (8-bit codepage) and empties the string again so the secret
// does not stay behind.  Returns the answer, or RC_NO_PASSWORD when nothing
// usable came.
inline rc_t ask_password(hOBJ requester, hOBJ holder, std::string* password, bool accept_zero = true) {
  password->clear();
  if (!requester || !holder) return RC_NO_PASSWORD;
  rc_t a = SendMessage(requester, MSG_CLASS_PASSWORD, MSG_PASSWORD_WANTED, holder, nullptr, nullptr);
  if (a != PASSWORD_GIVEN && !(accept_zero && a == PASSWORD_GIVEN_ALT)) return RC_NO_PASSWORD;
  char buf[MAX_PASSWORD + 1] = {};
  rc_t r = str::CopyToBuffer(holder, 0, str::WHOLE, buf, sizeof buf, CP_ANSI, 0);
  if (succeeded(r)) password->assign(buf, strnlen(buf, MAX_PASSWORD));
  volatile char* v = buf;
  for (size_t i = 0; i < sizeof buf; ++i) v[i] = 0;
  str::AssignFromBuffer(holder, 0, "", 0, CP_ANSI, 0);
  if (failed(r) || password->empty()) return RC_NO_PASSWORD;
  return a;
}

}  // namespace archiver
}  // namespace vx
