#include "vxbases/bases.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>

#include "vx/coding.h"
#include "vx/regular_file.h"

namespace vxbases {
namespace {

[[noreturn]] void Fail(size_t line, const std::string& what) {
  throw Error("line " + std::to_string(line) + ": " + what);
}

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> w;
  size_t pos = 0;
  while (true) {
    pos = s.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos) break;
    size_t end = s.find_first_of(" \t", pos);
    if (end == std::string_view::npos) end = s.size();
    w.push_back(s.substr(pos, end - pos));
    pos = end;
  }
  return w;
}

// The rest of the line after the first word, leading blanks dropped.
std::string_view Rest(std::string_view s, std::string_view first) {
  size_t pos = s.find(first) + first.size();
  pos = s.find_first_not_of(" \t", pos);
  return pos == std::string_view::npos ? std::string_view{} : s.substr(pos);
}

bool ParseUnsigned(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return false;
  out = v;
  return true;
}

// "YYYY-MM-DD" and optionally "HH:MM", "HH:MM:SS" or "HH:MM:SS.mmm".
bool ParseDate(std::string_view day, std::string_view time, Date& d) {
  uint64_t y, mo, da, h = 0, mi = 0, se = 0, ms = 0;
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
  if (!ParseUnsigned(day.substr(0, 4), 9999, y) || !ParseUnsigned(day.substr(5, 2), 99, mo) ||
      !ParseUnsigned(day.substr(8, 2), 99, da))
    return false;
  if (!time.empty()) {
    if (time.size() < 5 || time[2] != ':') return false;
    if (!ParseUnsigned(time.substr(0, 2), 99, h) || !ParseUnsigned(time.substr(3, 2), 99, mi)) return false;
    if (time.size() > 5) {
      if (time.size() < 8 || time[5] != ':' || !ParseUnsigned(time.substr(6, 2), 99, se)) return false;
      if (time.size() > 8) {
        if (time.size() != 12 || time[8] != '.' || !ParseUnsigned(time.substr(9, 3), 999, ms)) return false;
      }
    }
  }
  d = Date{static_cast<uint16_t>(y),  static_cast<uint16_t>(mo), static_cast<uint16_t>(da), static_cast<uint16_t>(h),
           static_cast<uint16_t>(mi), static_cast<uint16_t>(se), static_cast<uint16_t>(ms)};
  return IsValidDate(d);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `name` as the file system resolves it below the bases directory: "." and
// empty components dropped, ".." taking the component before it.  Empty
// for a name that is absolute or climbs above the directory.
std::string Resolved(std::string_view name) {
  if (name.empty() || name.front() == '/') return {};
  std::vector<std::string_view> parts;
  for (size_t pos = 0; pos <= name.size();) {
    size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
    } else if (parts.empty()) {
      return {};
    } else {
      parts.pop_back();
    }
  }
  std::string out;
  for (const std::string_view part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// A name in a message, between double quotes.  Built by appending: the
// same string made with operator+ from a literal and a temporary is where
// GCC's -O3 sees overlapping copies (-Wrestrict) that cannot happen.
std::string Quoted(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  out += name;
  out += '"';
  return out;
}

// The names of one list file, each a file of its own in the bases
// directory as its readers find it there: not the list file nor a file
// inside a directory of that name, no file that another name also
// reaches, and no directory that another name lies in ("sub" beside
// "sub/x.avc": the one cannot be written where the other is).  Names are
// compared byte for byte, as the readers open them.  A name that the list file cannot carry (a line end splits
// it, a leading ";" makes a comment of it) is refused too.

// Why `name` alone cannot be in the list; empty when it can.
std::string NameFault(std::string_view name) {
  if (name.empty()) return "an empty base name";
  const std::string resolved = Resolved(name);
  const std::string list = basecensus::kListName;
  if (resolved == list || resolved.rfind(list + "/", 0) == 0)
    return "base name " + Quoted(name) + " is the list file " + list + " once resolved";
  if (!IsSafeName(name)) return "base name " + Quoted(name) + " leaves the bases directory";
  const std::string_view last = name.substr(name.rfind('/') + 1);
  if (last.empty() || last == ".") return "base name " + Quoted(name) + " names a directory, not a file";
  if (name.find_first_of("\r\n") != std::string_view::npos)
    return "base name " + Quoted(name) + " holds a line end, which splits it in the list file";
  if (name.front() == ';') return "base name " + Quoted(name) + " starts with \";\", a comment in the list file";
  return {};
}

// A name that reaches the file of an earlier one or is a directory of it.
struct Clash {
  size_t index;  // of the name refused: the later of the two
  std::string why;
};

// The first name (by index) of `names`, each of which NameFault lets
// pass, that clashes with an earlier one.  The names are sorted with
// "/" below every other byte, so that a name is
// followed first by those equal to it and then by those that lie in it;
// one walk with the chain of the names that the current one lies in finds
// every clash, in time that grows with the bytes of the names alone.
std::optional<Clash> FirstClash(const std::vector<std::string_view>& names) {
  struct Key {
    std::string key;
    size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // The file it names: "." and empty components dropped ("./a.avc" is
    // "a.avc"); NameFault refused ".." and NUL bytes.
    std::string key = Resolved(names[i]);
    std::replace(key.begin(), key.end(), '/', '\0');
    keys.push_back({std::move(key), i});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.key < b.key; });
  auto lies_in = [](const std::string& name, const std::string& dir) {
    return name.size() > dir.size() && name[dir.size()] == '\0' && name.compare(0, dir.size(), dir) == 0;
  };
  std::optional<Clash> first;
  auto clash = [&](size_t later, size_t earlier, const char* how) {
    if (first && first->index <= later) return;
    if (names[later] == names[earlier]) {
      first = Clash{later, "base " + Quoted(names[later]) + " named twice"};
    } else {
      first = Clash{later, "base name " + Quoted(names[later]) + how + Quoted(names[earlier])};
    }
  };
  // The chain: each a name that the next lies in, with the earliest name
  // (by index) of the chain up to it.
  struct Link {
    size_t at;        // in keys
    size_t earliest;  // index
  };
  std::vector<Link> chain;
  for (size_t at = 0; at < keys.size(); ++at) {
    const Key& k = keys[at];
    if (at > 0 && keys[at - 1].key == k.key) {
      // Names of one file come in their order: the later one is refused,
      // named twice or reaching the file of the earlier.
      clash(k.index, keys[at - 1].index, " reaches the file of ");
      continue;
    }
    while (!chain.empty() && !lies_in(k.key, keys[chain.back().at].key)) chain.pop_back();
    size_t earliest = k.index;
    if (!chain.empty()) {
      const size_t up = chain.back().earliest;
      if (up < k.index) {
        clash(k.index, up, " lies in base ");
      } else {
        clash(up, k.index, " is a directory of base ");
      }
      earliest = std::min(earliest, up);
    }
    chain.push_back({at, earliest});
  }
  return first;
}

}  // namespace

void CheckNames(const std::vector<Base>& bases) {
  std::vector<std::string_view> names;
  for (const Base& b : bases) {
    if (std::string why = NameFault(b.name); !why.empty()) throw Error(why);
    names.push_back(b.name);
  }
  if (const std::optional<Clash> c = FirstClash(names)) throw Error(c->why);
}

uint16_t DayOfWeek(uint16_t year, uint16_t month, uint16_t day) {
  static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  int y = year;
  if (month < 3) y -= 1;
  return static_cast<uint16_t>((y + y / 4 - y / 100 + y / 400 + t[(month + 11) % 12] + day) % 7);
}

bool IsSafeName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(pos, end - pos) == "..") return false;
    pos = end + 1;
  }
  return true;
}

Description ParseDescription(std::string_view text) {
  Description d;
  std::vector<size_t> base_lines;  // the line of each base and missing statement
  Base* cur = nullptr;
  bool have_date = false;
  size_t lineno = 0;
  size_t pos = 0;
  auto finish_base = [&](size_t line) {
    if (cur && !have_date) Fail(line, "base \"" + cur->name + "\" has no date");
  };
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineno;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto w = Words(line);
    if (w.empty() || w[0].front() == '#') {
      if (end == text.size()) break;
      continue;
    }
    const std::string_view key = w[0];
    auto need = [&](size_t n) {
      if (w.size() != n) Fail(lineno, "\"" + std::string(key) + "\" takes " + std::to_string(n - 1) + " argument(s)");
    };
    if (key == "eol") {
      need(2);
      if (w[1] == "lf") d.eol = "\n";
      else if (w[1] == "crlf") d.eol = "\r\n";
      else if (w[1] == "cr") d.eol = "\r";
      else Fail(lineno, "eol must be lf, crlf or cr");
    } else if (key == "no-final-eol") {
      need(1);
      d.final_eol = false;
    } else if (key == "list-comment") {
      const std::string_view text = Rest(line, key);
      // The rest of the line would be read as a base's name.
      if (text.find('\r') != std::string_view::npos) Fail(lineno, "list comment holds a line end");
      d.list.push_back({ListLine::kComment, std::string(text)});
    } else if (key == "list-blank") {
      need(1);
      d.list.push_back({ListLine::kBlank, {}});
    } else if (key == "base" || key == "missing") {
      if (w.size() == 1) Fail(lineno, "an empty base name");
      need(2);
      finish_base(lineno);
      if (std::string why = NameFault(w[1]); !why.empty()) Fail(lineno, why);
      d.bases.push_back(Base{});
      base_lines.push_back(lineno);
      cur = &d.bases.back();
      cur->name = std::string(w[1]);
      cur->write_file = key == "base";
      have_date = !cur->write_file;
      d.list.push_back({ListLine::kBase, cur->name});
      if (!cur->write_file) cur = nullptr;
    } else if (key == "date" || key == "records" || key == "entry" || key == "detect") {
      if (!cur) Fail(lineno, "\"" + std::string(key) + "\" outside a base");
      if (key == "date") {
        if (w.size() != 2 && w.size() != 3) Fail(lineno, "date takes YYYY-MM-DD [HH:MM[:SS[.mmm]]]");
        if (!ParseDate(w[1], w.size() == 3 ? w[2] : std::string_view{}, cur->date)) Fail(lineno, "bad date");
        have_date = true;
      } else if (key == "records") {
        need(2);
        uint64_t n;
        if (!ParseUnsigned(w[1], 0xFFFFFFFFu, n)) Fail(lineno, "bad record count");
        cur->table.push_back({0, static_cast<uint32_t>(n)});
      } else if (key == "entry") {
        need(3);
        uint64_t t, n;
        if (!ParseUnsigned(w[1], 0xFFFF, t) || !ParseUnsigned(w[2], 0xFFFFFFFFu, n)) Fail(lineno, "bad table entry");
        cur->table.push_back({static_cast<uint16_t>(t), static_cast<uint32_t>(n)});
      } else {
        need(3);
        if (w[1].size() > 0xFFFF) Fail(lineno, "detection name too long");
        Detection det{std::string(w[1]), {}};
        const std::string_view hex = w[2];
        if (hex.empty() || hex.size() % 2 != 0 || hex.size() / 2 > 0xFFFF) Fail(lineno, "bad pattern");
        for (size_t i = 0; i < hex.size(); i += 2) {
          const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
          if (hi < 0 || lo < 0) Fail(lineno, "bad pattern");
          det.pattern.push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
        cur->detections.push_back(std::move(det));
      }
    } else {
      Fail(lineno, "unknown word \"" + std::string(key) + "\"");
    }
    if (end == text.size()) break;
  }
  finish_base(lineno);
  std::vector<std::string_view> names;
  for (const Base& b : d.bases) names.push_back(b.name);
  if (const std::optional<Clash> c = FirstClash(names)) Fail(base_lines[c->index], c->why);
  for (const Base& b : d.bases) {
    if (b.detections.empty() || b.table.empty()) continue;
    bool has_zero = false;
    for (const TableEntry& e : b.table) has_zero |= e.type == 0;
    if (!has_zero) throw Error("base \"" + b.name + "\": detections need an entry of type 0");
  }
  return d;
}

std::vector<uint8_t> EncodeBase(const Base& base) {
  std::vector<TableEntry> table = base.table;
  if (table.empty()) table.push_back({0, static_cast<uint32_t>(base.detections.size())});
  if (table.size() > (std::numeric_limits<uint32_t>::max() - kHeaderSize) / kEntrySize)
    throw Error("base \"" + base.name + "\": table too large");

  // Detection block: attached to the first entry of type 0.
  std::vector<uint8_t> block;
  for (const Detection& det : base.detections) {
    if (det.name.size() > 0xFFFF || det.pattern.size() > 0xFFFF) throw Error("detection record too large");
    const size_t at = block.size();
    block.resize(at + 4 + det.name.size() + det.pattern.size());
    vx::store_le16(block.data() + at, static_cast<uint16_t>(det.name.size()));
    vx::store_le16(block.data() + at + 2, static_cast<uint16_t>(det.pattern.size()));
    std::copy(det.name.begin(), det.name.end(), block.begin() + at + 4);
    std::copy(det.pattern.begin(), det.pattern.end(), block.begin() + at + 4 + det.name.size());
  }
  const uint64_t block_at = kHeaderSize + static_cast<uint64_t>(table.size()) * kEntrySize;
  if (block_at + block.size() > std::numeric_limits<uint32_t>::max()) throw Error("base too large");

  std::vector<uint8_t> out(block_at, 0);
  std::copy(std::begin(kMagic), std::end(kMagic), out.begin());
  vx::store_le16(out.data() + 8, kFormatVersion);
  const size_t n = std::min<size_t>(base.name.size(), kNameField);
  std::copy(base.name.begin(), base.name.begin() + n, out.begin() + 12);
  vx::store_le32(out.data() + 144, kHeaderSize);
  vx::store_le32(out.data() + 148, static_cast<uint32_t>(table.size()));
  const Date& d = base.date;
  vx::store_le16(out.data() + 152, d.year);
  vx::store_le16(out.data() + 154, d.month);
  vx::store_le16(out.data() + 156, DayOfWeek(d.year, d.month, d.day));
  vx::store_le16(out.data() + 158, d.day);
  vx::store_le16(out.data() + 160, d.hour);
  vx::store_le16(out.data() + 162, d.minute);
  vx::store_le16(out.data() + 164, d.second);
  vx::store_le16(out.data() + 166, d.millis);
  bool attached = base.detections.empty();
  for (size_t k = 0; k < table.size(); ++k) {
    const size_t at = kHeaderSize + k * kEntrySize;
    vx::store_le16(out.data() + at, table[k].type);
    if (!attached && table[k].type == 0) {
      vx::store_le32(out.data() + at + 4, static_cast<uint32_t>(block_at));
      vx::store_le32(out.data() + at + 8, static_cast<uint32_t>(block.size()));
      vx::store_le32(out.data() + at + 12, static_cast<uint32_t>(base.detections.size()));
      attached = true;
    }
    vx::store_le32(out.data() + at + 20, table[k].records);
  }
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

std::string EncodeList(const Description& d) {
  std::string out;
  for (size_t i = 0; i < d.list.size(); ++i) {
    const ListLine& l = d.list[i];
    if (l.kind == ListLine::kComment) {
      out += ';';
      if (!l.text.empty()) {
        out += ' ';
        out += l.text;
      }
    } else if (l.kind == ListLine::kBase) {
      out += l.text;
    }
    if (d.final_eol || i + 1 < d.list.size()) out += d.eol;
  }
  return out;
}

FileError::FileError(std::string doing, std::string path, std::string cause)
    : Error(doing + path + ": " + cause), doing_(std::move(doing)), path_(std::move(path)), cause_(std::move(cause)) {}

std::string FileError::Text(std::string (*show)(std::string_view)) const {
  return doing_ + show(path_) + ": " + cause_;
}

std::string ReadDescriptionFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  switch (vx::read_regular_file(path.c_str(), kMaxDescriptionSize, bytes)) {
    case vx::FileRead::kRead:
      return std::string(bytes.begin(), bytes.end());
    case vx::FileRead::kTooBig:
      throw FileError("", path, "larger than " + std::to_string(kMaxDescriptionSize >> 20) + " MiB");
    case vx::FileRead::kCannotOpen:
      // open_regular_file's answer for what is neither a regular file nor a directory.
      if (errno == EINVAL) throw FileError("", path, "not a regular file");
      [[fallthrough]];
    case vx::FileRead::kReadFailed:
      break;
  }
  throw FileError("", path, std::strerror(errno));
}

std::vector<Detection> ReadDetections(const std::vector<uint8_t>& file) {
  if (file.size() < kHeaderSize || !std::equal(std::begin(kMagic), std::end(kMagic), file.begin()))
    throw Error("not a base file");
  const uint64_t size = file.size();
  const uint64_t table = vx::load_le32(file.data() + 144);
  const uint64_t entries = vx::load_le32(file.data() + 148);
  if (table > size || entries > (size - table) / kEntrySize) throw Error("record table outside the file");
  std::vector<Detection> out;
  for (uint64_t k = 0; k < entries; ++k) {
    const size_t at = static_cast<size_t>(table + k * kEntrySize);
    if (vx::load_le16(file.data() + at) != 0) break;
    const uint64_t boff = vx::load_le32(file.data() + at + 4);
    const uint64_t bsize = vx::load_le32(file.data() + at + 8);
    const uint64_t bcount = vx::load_le32(file.data() + at + 12);
    if (boff > size || bsize > size - boff) throw Error("detection block outside the file");
    // Every record takes at least 4 bytes, so the count is bounded by the block.
    if (bcount > bsize / 4) throw Error("detection count exceeds its block");
    uint64_t p = boff;
    const uint64_t end = boff + bsize;
    for (uint64_t i = 0; i < bcount; ++i) {
      if (end - p < 4) throw Error("detection record cut short");
      const uint16_t nlen = vx::load_le16(file.data() + static_cast<size_t>(p));
      const uint16_t plen = vx::load_le16(file.data() + static_cast<size_t>(p + 2));
      p += 4;
      if (end - p < static_cast<uint64_t>(nlen) + plen) throw Error("detection record cut short");
      Detection det;
      det.name.assign(file.begin() + static_cast<std::ptrdiff_t>(p),
                      file.begin() + static_cast<std::ptrdiff_t>(p + nlen));
      p += nlen;
      det.pattern.assign(file.begin() + static_cast<std::ptrdiff_t>(p),
                         file.begin() + static_cast<std::ptrdiff_t>(p + plen));
      p += plen;
      out.push_back(std::move(det));
    }
  }
  return out;
}

LoadedBase LoadBase(const std::vector<uint8_t>& file) {
  LoadedBase out;
  out.detections = ReadDetections(file);
  basecensus::Header header;
  if (basecensus::ReadBase(basecensus::MemoryReader(file.data(), file.size()), header, out.records) < 0)
    throw Error("record table cut short");
  if (!IsValidDate(header.date)) throw Error("date that is no calendar date");
  out.date = header.date;
  return out;
}

}  // namespace vxbases
