// Kernel functions that plug-ins import by id: the trace function with the
// kernel's format directives, the date-time functions and the detection of
// the object (an archive reader) that accepts a stream.
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_impl.h"
#include "vx/civil_date.h"

namespace vxk {

// The switch runs on the unsigned value because the labels of the failure codes have the top bit
// set. An unlisted code gives an empty string, not null, so format_trace can test its first
// character and leave the brackets out.
const char* result_name(rc_t code) {
  switch (static_cast<uint32_t>(code)) {
    case 0:
      return "RC_OK";
    case 65:
      return "RC_END_OF_DATA";
    case 0x80000040:
      return "RC_FAILURE";
    case 0x80000041:
      return "RC_NO_MEMORY";
    case 0x80000042:
      return "RC_REFUSED";
    case 0x80000043:
      return "RC_NO_METHOD";
    case 0x80000044:
      return "RC_SMALL_BUFFER";
    case 0x80000045:
      return "RC_MODE_FORBIDS";
    case 0x80000046:
      return "RC_BAD_ARGUMENT";
    case 0x80000049:
      return "RC_OUTSIDE_OBJECT";
    case 0x8000004B:
      return "RC_CORRUPT_DATA";
    case 0x8000004C:
      return "RC_NO_MATCH";
    case 0x8000004E:
      return "RC_BEFORE_START";
    case 0x80000051:
      return "RC_STOP";
    case 0x80000056:
      return "RC_END_OF_LIST";
    case 0x800000C1:
      return "RC_WRITE_REFUSED";
    case 0x800000C2:
      return "RC_NOT_READY";
    case 0x800000C3:
      return "RC_HELPER_FAILED";
    case 0x800000C5:
      return "RC_OPEN_FAILED";
    case 0x800000C6:
      return "RC_NOT_OPEN";
    case 0x800000C8:
      return "RC_NO_PASSWORD";
    case 0x800000CA:
      return "RC_FORMAT_ERROR";
    case 0x800000CB:
      return "RC_WRITE_FAILED";
    case 0x800000D0:
      return "RC_UNKNOWN_METHOD";
    case 0x800000D5:
      return "RC_LOCKED";
    case 0x800000D8:
      return "RC_UNSUPPORTED";
    case 0x80000103:
      return "RC_NOT_THIS_FORMAT";
    case 0x80000180:
      return "RC_PROP_UNAVAILABLE";
    case 0x80000181:
      return "RC_PROP_LOCKED";
    case 0x80000184:
      return "RC_PROP_READ_ONLY";
    case 0x80000188:
      return "RC_PROP_UNKNOWN";
    case 0x8F230101:
      return "RC_VOLUME_MISSING";
    default:
      return "";
  }
}

namespace {

// ------------------------------------------------------------- date-time
constexpr int64_t kMicro = 1000000;

// `m` has to be 1 to 12, since it indexes the table unchecked; k_make tests the month before it
// calls this. A century is a leap year only when 400 divides it: February has 28 days in 1900 and
// 29 in 2000.
unsigned days_in_month(uint32_t y, uint32_t m) {
  static const unsigned dm[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : dm[m - 1];
}

// Counts microseconds since the Unix epoch; what is left of the nanoseconds is cut off, not
// rounded. The wall clock can be set back, so two calls need not give rising values.
rc_t k_now(vx::tDATETIME* out) {
  if (!out) return vx::RC_BAD_ARGUMENT;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  *out = static_cast<int64_t>(ts.tv_sec) * kMicro + ts.tv_nsec / 1000;
  return vx::RC_OK;
}

// Refuses a date that does not exist before it writes `*dt`. The order of the tests matters:
// days_in_month may run only after the month was found in range. A leap second (60) is refused.
rc_t k_make(vx::tDATETIME* dt, uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
            uint32_t second, uint32_t ms) {
  if (!dt) return vx::RC_BAD_ARGUMENT;
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59 || ms > 999) {
    return vx::RC_BAD_ARGUMENT;
  }
  // The 64-bit day count widens the whole sum that follows. With days = 1 and the time
  // 00:00:01.500 it is ((86400 + 1) * 1000 + 500) * 1000 = 86401500000 microseconds.
  int64_t days = vx::days_from_civil(year, month, day);
  *dt = ((days * 86400 + hour * 3600 + minute * 60 + second) * 1000 + ms) * 1000;
  return vx::RC_OK;
}

// The way back from k_make. Each output may be null when the caller does not want it, and none is
// written if the date is refused. Microseconds below a whole millisecond are dropped.
rc_t k_split(const vx::tDATETIME* dt, uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour, uint32_t* minute,
             uint32_t* second, uint32_t* ms) {
  if (!dt) return vx::RC_BAD_ARGUMENT;
  int64_t us = *dt;
  // Both divisions round down, not towards zero, so that times before the epoch keep a positive
  // remainder. For us = -1: secs = -1, rem_us = 999999, days = -1 and sod = 86399, which is
  // 23:59:59.999 of the day before.
  int64_t secs = us >= 0 ? us / kMicro : -((-us + kMicro - 1) / kMicro);
  int64_t rem_us = us - secs * kMicro;
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t sod = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  vx::civil_from_days(days, &y, &m, &d);
  // The same range of years that k_make accepts, so what this splits can be made again.
  if (y < 1 || y > 9999) return vx::RC_BAD_ARGUMENT;
  if (year) *year = static_cast<uint32_t>(y);
  if (month) *month = m;
  if (day) *day = d;
  if (hour) *hour = static_cast<uint32_t>(sod / 3600);
  if (minute) *minute = static_cast<uint32_t>(sod / 60 % 60);
  if (second) *second = static_cast<uint32_t>(sod % 60);
  if (ms) *ms = static_cast<uint32_t>(rem_us / 1000);
  return vx::RC_OK;
}

// The answer is the order itself: -1, 0 or 1. A null argument gives RC_BAD_ARGUMENT, so a caller
// has to compare with the exact value to tell that from "earlier".
rc_t k_compare(const vx::tDATETIME* a, const vx::tDATETIME* b) {
  if (!a || !b) return vx::RC_BAD_ARGUMENT;
  return *a < *b ? -1 : (*a > *b ? 1 : 0);
}

rc_t k_copy(vx::tDATETIME* dst, const vx::tDATETIME* src) {
  if (!dst || !src) return vx::RC_BAD_ARGUMENT;
  *dst = *src;
  return vx::RC_OK;
}

// Gives a text in every case, so a trace line is still written for a null pointer or a date that
// k_split refuses. The milliseconds are split off but not printed.
std::string date_text(const vx::tDATETIME* dt) {
  if (!dt) return "(null)";
  uint32_t y, mo, d, h, mi, s, ms;
  if (vx::failed(k_split(dt, &y, &mo, &d, &h, &mi, &s, &ms))) return "(bad date)";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", y, mo, d, h, mi, s);
  return buf;
}

// ------------------------------------------------------------------ trace
rc_t k_trace(void* object, uint32_t level, const char* format, va_list args) {
  // Any object serves, the root included, as it is needed only to find the kernel whose sinks get
  // the text.
  KObject* o = resolve(object);
  if (!o || !format) return vx::RC_BAD_ARGUMENT;
  // Formatting uses up the list it is given; the copy leaves the caller's own list as it was.
  va_list copy;
  va_copy(copy, args);
  std::string text = format_trace(format, copy);
  va_end(copy);
  o->kernel->emit_trace(level, text);
  return vx::RC_OK;
}

}  // namespace

// Copies plain characters and expands each directive as it is met, the kernel's own ones first and
// then those of printf. Arguments are taken strictly in the order of the directives, so one of the
// wrong type also spoils those after it.
std::string format_trace(const char* format, va_list args) {
  std::string out;
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      out.push_back(*p++);
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out.push_back('%');
      ++p;
      continue;
    }
    // The kernel's directives must be tried before the standard ones: `t` is also a length letter,
    // and "%terr" would otherwise be read as a floating-point `%te`. The code 0x80000046 comes out
    // as "0x80000046 (RC_BAD_ARGUMENT)", an unlisted one as the number alone.
    if (std::strncmp(p, "terr", 4) == 0) {
      rc_t r = va_arg(args, int);
      char buf[64];
      const char* n = result_name(r);
      std::snprintf(buf, sizeof buf, "0x%08x%s%s%s", static_cast<uint32_t>(r), *n ? " (" : "", n, *n ? ")" : "");
      out += buf;
      p += 4;
      continue;
    }
    // Takes the handle of a string object. The encoded bytes are appended as a C string, so
    // encode_text has to end them with a zero byte.
    if (std::strncmp(p, "tstr", 4) == 0) {
      hOBJ s = va_arg(args, hOBJ);
      const std::u32string* t = string_object_text(s);
      if (t) {
        std::vector<uint8_t> enc = encode_text(*t, vx::CP_SYSTEM);
        out += reinterpret_cast<const char*>(enc.data());
      } else {
        out += "(null)";
      }
      p += 4;
      continue;
    }
    if (std::strncmp(p, "tgdt", 4) == 0) {
      const vx::tDATETIME* dt = va_arg(args, const vx::tDATETIME*);
      out += date_text(dt);
      p += 4;
      continue;
    }
    // The 64-bit forms are recognised only straight after the percent sign, without flags or
    // width. All three take the same 64-bit argument, and the fourth character picks how it is
    // printed.
    if (std::strncmp(p, "I64u", 4) == 0 || std::strncmp(p, "I64d", 4) == 0 || std::strncmp(p, "I64x", 4) == 0) {
      uint64_t v = va_arg(args, uint64_t);
      char buf[32];
      char conv = p[3];
      if (conv == 'u') std::snprintf(buf, sizeof buf, "%" PRIu64, v);
      else if (conv == 'd') std::snprintf(buf, sizeof buf, "%" PRId64, static_cast<int64_t>(v));
      else std::snprintf(buf, sizeof buf, "%" PRIx64, v);
      out += buf;
      p += 4;
      continue;
    }
    // A standard directive: flags, width, precision, length, conversion.
    std::string spec = "%";
    while (*p && std::strchr("-+ #0", *p)) spec.push_back(*p++);
    // The values for `*` (width, then precision) stand before the converted value in the argument
    // list, so they must be fetched while the directive is still being read.
    int star_args[2];
    int stars = 0;
    while (*p && (std::isdigit(static_cast<unsigned char>(*p)) || *p == '*' || *p == '.')) {
      if (*p == '*') {
        if (stars < 2) star_args[stars++] = va_arg(args, int);
      }
      spec.push_back(*p++);
    }
    // The length letters are kept apart from `spec` for now, because they decide below which type
    // is taken from the argument list.
    std::string len;
    while (*p && std::strchr("hlLqjzt", *p)) len.push_back(*p++);
    char conv = *p;
    // The format ended inside a directive: what there is of it is written as it stands.
    if (!conv) {
      out.append(start, p);
      break;
    }
    ++p;
    spec += len;
    spec.push_back(conv);
    char buf[512];
    int n = -1;
    // Hands the rebuilt directive to snprintf with the star values in front. The type of `value`
    // must be the one that `spec` names, which the switch below sees to.
    auto emit = [&](auto value) {
      if (stars == 2) n = std::snprintf(buf, sizeof buf, spec.c_str(), star_args[0], star_args[1], value);
      else if (stars == 1) n = std::snprintf(buf, sizeof buf, spec.c_str(), star_args[0], value);
      else n = std::snprintf(buf, sizeof buf, spec.c_str(), value);
    };
    // `h` and `hh` need no case of their own, as such arguments are passed as int. `z` and `t` are
    // fetched as long, which relies on long being as wide as size_t and ptrdiff_t.
    bool is_long = len == "l", is_ll = len == "ll" || len == "q" || len == "j", is_z = len == "z" || len == "t";
    switch (conv) {
      case 'd':
      case 'i':
        if (is_ll) emit(va_arg(args, long long));
        else if (is_long || is_z) emit(va_arg(args, long));
        else emit(va_arg(args, int));
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        if (is_ll) emit(va_arg(args, unsigned long long));
        else if (is_long || is_z) emit(va_arg(args, unsigned long));
        else emit(va_arg(args, unsigned));
        break;
      case 'c':
        emit(va_arg(args, int));
        break;
      case 's': {
        const char* s = va_arg(args, const char*);
        if (spec == "%s") {  // no width or precision: the whole text, however long
          out += s ? s : "(null)";
          continue;
        }
        emit(s ? s : "(null)");
        break;
      }
      case 'p':
        emit(va_arg(args, void*));
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (len == "L") emit(va_arg(args, long double));
        else emit(va_arg(args, double));
        break;
      default:
        // %n and unknown directives are written out as they stand.
        out.append(start, p);
        // Goes past the append below, since nothing was formatted into `buf`.
        continue;
    }
    // snprintf returns the length the full text would have had, not what fitted. "%600d" gives n =
    // 600, of which the 511 characters in `buf` are appended; a negative n, an error, adds
    // nothing.
    if (n > 0) out.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  }
  return out;
}

namespace {

// ------------------------------------------------------------- detection
rc_t k_detect(hOBJ stream, uint32_t iid, const vx::DetectPreset* presets, uint32_t count, hOBJ* out) {
  // Cleared before the checks, so a caller finds null after any refusal.
  if (out) *out = nullptr;
  KObject* s = resolve(stream);
  // A null `presets` is accepted as long as `count` is 0. The root is an object too but no stream,
  // so it is refused.
  if (!s || !s->kernel || s->is_root || !out || (count && !presets)) return vx::RC_BAD_ARGUMENT;
  return s->kernel->detect(s, iid, std::span<const vx::DetectPreset>(presets, count), out);
}

// Takes a reader in place of a stream: the search runs on the reader's parent. A reader that was
// not itself detected at the start of its stream gets RC_NOT_THIS_FORMAT.
rc_t k_detect_behind(hOBJ reader, const vx::DetectPreset* presets, uint32_t count, hOBJ* out) {
  if (out) *out = nullptr;
  KObject* r = resolve(reader);
  if (!r || !r->kernel || r->is_root || !out || (count && !presets)) return vx::RC_BAD_ARGUMENT;
  return r->kernel->detect_behind(r, std::span<const vx::DetectPreset>(presets, count), out);
}

}  // namespace

// Run from the constructor of Kernel::Impl, so these entries are in place before any module
// resolves its imports. They are entered under no module's list of exports.
void register_kernel_functions(Kernel::Impl& k) {
  k.exports[{vx::PID_KERNEL, vx::FID_KERNEL_TRACE}] = fn(&k_trace);
  k.exports[{vx::PID_KERNEL, vx::FID_DATETIME_MAKE}] = fn(&k_make);
  k.exports[{vx::PID_KERNEL, vx::FID_DATETIME_SPLIT}] = fn(&k_split);
  k.exports[{vx::PID_KERNEL, vx::FID_DATETIME_COMPARE}] = fn(&k_compare);
  k.exports[{vx::PID_KERNEL, vx::FID_DATETIME_COPY}] = fn(&k_copy);
  k.exports[{vx::PID_KERNEL, vx::FID_DETECT_OBJECT}] = fn(&k_detect);
  k.exports[{vx::PID_KERNEL, vx::FID_DETECT_BEHIND}] = fn(&k_detect_behind);
  k.exports[{vx::PID_SYSLIB, vx::FID_NOW}] = fn(&k_now);
}

}  // namespace vxk
