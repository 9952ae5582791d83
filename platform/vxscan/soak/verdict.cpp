/*
 * Groups the printed lines of a scan run by corpus file and judges a run against a reference run.
 * A Corpus comes first, since its index decides which file a line belongs to. Reference and judged
 * output then take the same path: SplitLines assigns the lines, CountLines notes missing, doubled
 * or stray ones. Judge finally compares each file's set of lines strictly up to the byte offset
 * `settled`, and beyond it allows a changed file an error of its own.
 */
#include <cstdint>

#include "soak.h"
#include "vxtools/printable.h"

namespace vxsoak {

namespace {

// A line of a client's output as it may stand in a report: printable, and
// cut short where a broken client wrote a long one.
std::string Quote(std::string const& line) {
  std::size_t const kMost = 200;
  // The cut comes before the escaping, so the limit counts raw bytes and no escape sequence is
  // split.
  std::string const shown = vxtools::printable(line.substr(0, kMost));
  return "\"" + shown + (line.size() > kMost ? "...\"" : "\"");
}

// The corpus file that `line` speaks of, or null.
std::string const* Owner(Corpus const& corpus, std::string const& line) {
  std::string const* found = nullptr;
  // Each prefix that ends before "/" or ": " is looked up, and a later hit replaces an earlier
  // one, so the longest known name wins. The result points into corpus.index and lives no longer
  // than that.
  for (std::size_t i = 0; i < line.size(); ++i) {
    bool const entry = line[i] == '/';
    bool const file = line[i] == ':' && i + 1 < line.size() && line[i + 1] == ' ';
    if (!entry && !file) continue;
    auto const it = corpus.index.find(line.substr(0, i));
    if (it != corpus.index.end()) found = &*it;
  }
  return found;
}

// The object a line of `file` is about.
std::string ObjectOf(std::string const& file, std::string const& line) {
  // The search starts behind the file's name, so a ": " within that name does not end the object.
  return line.substr(0, line.find(": ", file.size()));
}

// The rules of every pass: a line for each file, no object twice.
void CountLines(Corpus const& corpus, Lines const& lines, std::vector<std::string>& faults) {
  for (auto const& s : lines.stray) faults.push_back("a line of no corpus file: " + Quote(s));
  for (auto const& name : corpus.names) {
    auto const it = lines.byFile.find(name);
    if (it == lines.byFile.end()) {
      faults.push_back(name + ": no line");
      continue;
    }
    std::map<std::string, std::string const*> seen;
    for (auto const& l : it->second) {
      auto const [at, fresh] = seen.emplace(ObjectOf(name, l.text), &l.text);
      if (!fresh) faults.push_back("two lines of one object, " + Quote(*at->second) + " and " + Quote(l.text));
    }
  }
}

}  // namespace

Corpus MakeCorpus(std::string const& root, std::vector<std::string> const& files) {
  Corpus c;
  c.root = vxtools::printable(root);
  for (auto const& f : files) {
    // Lines are matched against this printable form. A file given twice stays twice in names but
    // once in index.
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
    // One past the newline: in "a: OK\nb: OK\n" the lines end at 6 and 12.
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
  Reference r;
  Lines const lines = SplitLines(corpus, output);
  CountLines(corpus, lines, r.faults);
  for (auto const& [name, those] : lines.byFile) {
    // A set, so order and repeats do not matter in the later comparison.
    for (auto const& l : those) r.lines[name].insert(l.text);
  }
  return r;
}

Verdict Judge(Corpus const& corpus, Reference const& reference, std::string const& output, std::size_t settled) {
  Verdict v;
  Lines const lines = SplitLines(corpus, output);
  CountLines(corpus, lines, v.faults);
  for (auto const& name : corpus.names) {
    auto const it = lines.byFile.find(name);
    auto const ref = reference.lines.find(name);
    if (it == lines.byFile.end() || ref == reference.lines.end()) continue;
    std::vector<Line> const& got = it->second;
    std::set<std::string> gotSet;
    for (auto const& l : got) gotSet.insert(l.text);
    bool const same = gotSet == ref->second;
    // Lines are kept in output order, so the last one has the greatest end. With settled 12, ends
    // 6 and 12 are compared strictly; 6 and 13 count as touched.
    if (got.back().end <= settled) {
      ++v.compared;
      if (same) continue;
      std::string fault = name + ": ";
      for (auto const& l : got) fault += Quote(l.text) + " ";
      fault += "where the reference printed";
      for (auto const& l : ref->second) fault += " " + Quote(l);
      v.faults.push_back(std::move(fault));
      continue;
    }
    ++v.touched;
    if (same) continue;
    ++v.touchedChanged;
    std::string const ownError = name + ": ERROR ";
    bool inside = false, broken = false;
    for (auto const& l : got) {
      v.changes.push_back(Quote(l.text));
      // A line the reference also has is fine; one about an entry shows that the file was partly
      // read.
      if (ref->second.count(l.text)) {
        inside = inside || ObjectOf(name, l.text) != name;
      } else if (l.text.compare(0, ownError.size(), ownError) == 0) {
        broken = true;
      } else {
        v.faults.push_back("a line that no disturbance explains: " + Quote(l.text));
      }
    }
    if (broken) ++v.touchedErrors;
    // Needs both flags, whichever line came first, so this count never exceeds touchedErrors.
    if (broken && inside) ++v.brokenAfterLines;
  }
  return v;
}

}  // namespace vxsoak
