#include <cstdint>

#include "soak.h"
#include "vxtools/printable.h"

namespace vxsoak {

namespace {

// A line of a client's output as it may stand in a report: printable, and
// cut short where a broken client wrote a long one.
std::string Quote(std::string const& line) {
  std::size_t const kMost = 200;
  std::string const shown = vxtools::printable(line.substr(0, kMost));
  return "\"" + shown + (line.size() > kMost ? "...\"" : "\"");
}

// The corpus file that `line` speaks of, or null.
std::string const* Owner(Corpus const& corpus, std::string const& line) {
  std::string const* found = nullptr;
  for (std::size_t i = 0; i < line.size(); ++i) {
    bool const entry = line[i] == '/';
    bool const file = line[i] == ':' && i + 1 < line.size() && line[i + 1] == ' ';
    if (!entry && !file) continue;
    auto const it = corpus.index.find(line.substr(0, i));
    if (it != corpus.index.end()) found = &*it;
  }
  return found;
}

std::string Several(std::string const& name, std::vector<Line> const& got) {
  return name + ": " + std::to_string(got.size()) + " lines, " + Quote(got[0].text) + " and " + Quote(got[1].text);
}

}  // namespace

Corpus MakeCorpus(std::string const& root, std::vector<std::string> const& files) {
  Corpus c;
  c.root = vxtools::printable(root);
  for (auto const& f : files) {
    c.names.push_back(vxtools::printable(f));
    c.index.insert(c.names.back());
  }
  return c;
}

Lines SplitLines(Corpus const& corpus, std::string const& output) {
  Lines out;
  std::string const under = corpus.root + "/";
  std::size_t begin = 0;
  while (begin < output.size()) {
    std::size_t const nl = output.find('\n', begin);
    std::size_t const end = nl == std::string::npos ? output.size() : nl + 1;
    std::string text = output.substr(begin, (nl == std::string::npos ? output.size() : nl) - begin);
    if (std::string const* owner = Owner(corpus, text)) {
      out.byFile[*owner].push_back({std::move(text), end});
    } else if (text.compare(0, under.size(), under) == 0) {
      out.stray.push_back(std::move(text));
    }
    begin = end;
  }
  return out;
}

Reference MakeReference(Corpus const& corpus, std::string const& output) {
  // Held to the rules of an undisturbed pass, against itself.
  Reference r;
  Lines const lines = SplitLines(corpus, output);
  for (auto const& [name, those] : lines.byFile) {
    if (those.size() == 1) r.line[name] = those.front().text;
  }
  Verdict const v = Judge(corpus, r, output, SIZE_MAX);
  r.faults = v.faults;
  for (auto const& name : corpus.names) {
    auto const it = lines.byFile.find(name);
    if (it != lines.byFile.end() && it->second.size() > 1) r.faults.push_back(Several(name, it->second));
  }
  return r;
}

Verdict Judge(Corpus const& corpus, Reference const& reference, std::string const& output, std::size_t settled) {
  Verdict v;
  Lines const lines = SplitLines(corpus, output);
  for (auto const& s : lines.stray) v.faults.push_back("a line of no corpus file: " + Quote(s));
  for (auto const& name : corpus.names) {
    auto const it = lines.byFile.find(name);
    if (it == lines.byFile.end()) {
      v.faults.push_back(name + ": no line");
      continue;
    }
    std::vector<Line> const& got = it->second;
    auto const ref = reference.line.find(name);
    if (ref == reference.line.end()) continue;  // the reference run's own fault
    bool const before = got.back().end <= settled;
    if (before) ++v.compared;
    if (got.size() == 1 && got[0].text == ref->second) {
      if (!before) ++v.touched;
      continue;
    }
    if (before) {
      v.faults.push_back(got.size() == 1 ? Quote(got[0].text) + " where the reference printed " + Quote(ref->second)
                                         : Several(name, got));
      continue;
    }
    ++v.touched;
    ++v.touchedChanged;
    for (auto const& l : got) v.changes.push_back(Quote(l.text));
    std::string const error = name + ": ERROR ";
    bool const endsInError = got.back().text.compare(0, error.size(), error) == 0;
    if (endsInError) ++v.touchedErrors;
    if (got.size() == 1) continue;
    // The scan of an entry found what the reference found, then the scan of
    // the file broke off: the entry's line and the file's error, one object
    // each.
    bool const entryThenError = got.size() == 2 && got[0].text == ref->second &&
                                ref->second.compare(0, name.size() + 1, name + "/") == 0 && endsInError;
    if (entryThenError) {
      ++v.foundThenBroken;
      continue;
    }
    v.faults.push_back(Several(name, got));
  }
  return v;
}

}  // namespace vxsoak
