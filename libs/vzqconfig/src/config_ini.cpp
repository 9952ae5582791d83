#include "vzqconfig/config_ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "vzqconfig/config_error.h"
#include "vzqconfig/text.h"

namespace VzqConfig {

namespace {

// Bytes asked of the stream per read.
constexpr size_t kReadPiece = size_t{64} << 10;

// Opens a configuration file for reading.  Only a regular file is read: a
// FIFO would block the open (hence O_NONBLOCK until the type is known) and a
// device may never end.  The stream reads blocking again.
std::FILE* open_regular(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw ConfigError(FILE_OPEN_ERROR, "", "", "Cannot open " + name);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    throw ConfigError(FILE_OPEN_ERROR, "", "", "Cannot read " + name);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw ConfigError(FILE_OPEN_ERROR, "", "", "Not a regular file: " + name);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    throw ConfigError(FILE_OPEN_ERROR, "", "", "Cannot read " + name);
  }
  std::FILE* stream = ::fdopen(fd, "r");
  if (!stream) {
    ::close(fd);
    throw ConfigError(FILE_OPEN_ERROR, "", "", "Cannot open " + name);
  }
  return stream;
}

// Finds a nested set named name anywhere below set, depth first in name
// order; depth is set's own depth and found_depth receives the match's.
QXPARAM::Params* find_set(QXPARAM::Params* set, const std::string& name, size_t depth, size_t* found_depth) {
  for (const auto& [n, nested] : set->NestedSets()) {
    if (n == name) {
      *found_depth = depth + 1;
      return nested;
    }
    if (QXPARAM::Params* below = find_set(nested, name, depth + 1, found_depth)) return below;
  }
  return nullptr;
}

}  // namespace

ConfigIni::ConfigIni(const std::vector<std::string>& files) : files_(files) {}

ConfigIni::ConfigIni(const char* file) : files_{std::string(file ? file : "")} {}

ConfigIni::~ConfigIni() {
  if (stream_) std::fclose(stream_);
}

void ConfigIni::Load() {
  for (size_t i = 0; i < files_.size(); ++i) {
    if (i == 0) {
      get_sections(files_[i].c_str(), &params_);
      continue;
    }
    QXPARAM::Params fresh;
    get_sections(files_[i].c_str(), &fresh);
    params_.Split(fresh);
  }
}

void ConfigIni::get_sections(const char* file, QXPARAM::Params* root) {
  const std::string name(file ? file : "");
  if (stream_) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  section_.clear();
  sections_ = 0;
  stream_ = open_regular(name);

  // The section path is resolved when its header is read; key lines then go
  // straight to that set.  Keys come to a set only by key lines, so no later
  // line can change what the path resolves to before the next header.
  QXPARAM::Params* current = nullptr;
  auto handle_line = [&](const char* data, size_t size) {
    if (size == 0 || data[0] == '#' || data[0] == ';') return;

    // Up to the first NUL byte, then trimmed.
    std::string line = trim(std::string(data, ::strnlen(data, size)));
    if (line.empty()) return;

    if (line[0] == '[') {
      line.erase(0, 1);
      size_t close = line.find(']');
      if (close == std::string::npos) return;
      line.erase(close, 1);
      section_ = lower(trim(line));
      current = resolve_section(section_, root);
      return;
    }

    size_t eq = line.find('=');
    if (eq == std::string::npos) return;
    std::string key = lower(trim(line.substr(0, eq)));
    std::string value = trim(line.substr(eq + 1));
    std::string unquoted;
    unquoted.reserve(value.size());
    for (char c : value) {
      if (c != '"') unquoted.push_back(c);
    }
    // Even a line with an empty key makes its section exist.
    if (!current) current = resolve_section(section_, root);
    if (key.empty()) return;
    store_key(current, section_, key, unquoted);
  };

  // The cap is checked as the bytes arrive, so neither the file read so far
  // nor the line being gathered ever grows past it.
  std::unique_ptr<char[]> piece(new char[kReadPiece]);
  std::string pending;  // a line whose newline has not come yet
  size_t total = 0;
  for (;;) {
    const size_t got = std::fread(piece.get(), 1, kReadPiece, stream_);
    if (got == 0) {
      if (std::ferror(stream_)) throw ConfigError(FILE_OPEN_ERROR, "", "", "Cannot read " + name);
      break;
    }
    total += got;
    if (total > ConfigIni::kMaxFileBytes) throw ConfigError(PARAM_BAD_VALUE, "", "", "File is too large: " + name);
    const char* p = piece.get();
    const char* const end = p + got;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (!nl) {
        pending.append(p, end);
        break;
      }
      const char* after = nl + 1;
      if (pending.empty()) {
        handle_line(p, static_cast<size_t>(after - p));
      } else {
        pending.append(p, after);
        handle_line(pending.data(), pending.size());
        pending.clear();
      }
      p = after;
    }
  }
  if (!pending.empty()) handle_line(pending.data(), pending.size());
  std::fclose(stream_);
  stream_ = nullptr;
}

QXPARAM::Params* ConfigIni::resolve_section(const std::string& section, QXPARAM::Params* root) {
  QXPARAM::Params* set = root;
  size_t depth = 0;
  size_t start = 0;
  for (;;) {
    size_t colon = section.find(':', start);
    std::string part = section.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    size_t found_depth = 0;
    QXPARAM::Params* next = find_set(set, part, depth, &found_depth);
    if (next) {
      depth = found_depth;
    } else {
      next = create_params_section(set, part);
      depth += 1;
    }
    if (depth > kMaxSectionDepth) {
      throw ConfigError(PARAM_BAD_VALUE, section, "", "section nesting is too deep");
    }
    set = next;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return set;
}

void ConfigIni::store_key(QXPARAM::Params* set, const std::string& section, const std::string& key,
                          const std::string& value) {
  QXPARAM::Value* old = set->GetParam(key, false);
  if (!old) {
    set->AddParam(key, QXPARAM::StringValue(value), true);
    return;
  }
  switch (old->GetType()) {
    case QXPARAM::kArray:
      static_cast<QXPARAM::ArrayValue*>(old)->AddValue(QXPARAM::StringValue(value));
      return;
    case QXPARAM::kString: {
      QXPARAM::ArrayValue list;
      list.AddValue(*old);
      list.AddValue(QXPARAM::StringValue(value));
      set->DelParam(key, true);
      set->AddParam(key, list, true);
      return;
    }
    default:
      throw ConfigError(PARAM_BAD_VALUE, section, key, "bad value type in array");
  }
}

void ConfigIni::store_section(const std::string& section, const std::string& key, const std::string& value,
                              QXPARAM::Params* root) {
  QXPARAM::Params* set = resolve_section(section, root);
  if (key.empty()) return;
  store_key(set, section, key, value);
}

QXPARAM::Params* ConfigIni::get_params(QXPARAM::Params* set, const std::string& name) {
  size_t depth = 0;
  return set ? find_set(set, name, 0, &depth) : nullptr;
}

QXPARAM::Params* ConfigIni::create_params_section(QXPARAM::Params* set, const std::string& name) {
  // Every header searches the sets made so far: their number is bounded so
  // that a file cannot make that search grow without end.
  if (++sections_ > kMaxSections) throw ConfigError(PARAM_BAD_VALUE, name, "", "too many sections");
  set->AddParam(name, QXPARAM::ParamsValue(), true);
  return &static_cast<QXPARAM::ParamsValue*>(set->GetParam(name, true))->GetValue();
}

}  // namespace VzqConfig
