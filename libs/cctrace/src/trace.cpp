/*
 * Carries a message from a trace site to a sink. TraceStream collects text in a buffer that its
 * copies share; when a stream is destroyed or assigned over, flush() empties that buffer, puts the
 * text into a time-stamped TraceRecord and passes it to the sink. Sinks come from the TraceManager
 * singleton, which asks the installed configurator about a new name and keeps the answer until
 * Init() clears the cache. One mutex guards the configurator and the cache; the streams take no
 * lock.
 */
#include "cctrace/trace.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <iostream>

#include "cctool/threading/LocalMutex.h"

namespace cctrace {

// ---- record ----

TraceRecord::TraceRecord(const std::string& subsystem_, const std::string& text_, TraceLevel::Enum level_,
                         unsigned long processId_, unsigned long threadId_)
    : subsystem(subsystem_),
      text(text_),
      level(level_),
      processorTime(std::clock()),
      threadId(threadId_),
      processId(processId_),
      seconds(0),
      milliseconds(0),
      zone(0) {
  GetSystemTime(seconds, milliseconds, zone);
}

std::string TraceRecord::FormatDateTime(long seconds, short zone) {
  // This text stands if gmtime_r cannot break the time down.
  char when[64] = "00/00/0000 00:00:00";
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (::gmtime_r(&t, &tm)) {
    // strftime returns 0 when the result does not fit and leaves the array unspecified, so it is
    // made an empty string.
    if (std::strftime(when, sizeof when, "%x %X", &tm) == 0) when[0] = '\0';
  }
  // The zone counts minutes west, hence the sign change: -180 gives +3 and 300 gives -5. Division
  // cuts toward zero, so -330 gives +5.
  const int hours = -(zone / 60);
  char out[64];
  cctrace::sprintf(out, sizeof out, "%s GMT %+03d:00", when, hours);  // cut at 63 characters
  return out;
}

std::string TraceRecord::FormatTime(long seconds, unsigned short milliseconds) {
  char hms[64] = "00:00:00";
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (::gmtime_r(&t, &tm)) {
    if (std::strftime(hms, sizeof hms, "%H:%M:%S", &tm) == 0) hms[0] = '\0';
  }
  char ms[64];
  std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(milliseconds));
  return std::string(hms) + ms;
}

// ---- manager ----

bool TraceManager::m_isEnabled = false;

class TraceManager::Impl {
 public:
  std::shared_ptr<ITraceConfigurator> configurator;
  std::map<std::string, std::shared_ptr<ITraceSink>> sinks;
  cctool::threading::LocalMutex mutex{0};
};

TraceManager::TraceManager() : m_impl(new Impl) {}
TraceManager::~TraceManager() { delete m_impl; }

TraceManager& TraceManager::GetInstance() {
  static TraceManager instance;  // made once, even under concurrent first calls
  return instance;
}

void TraceManager::Init(const std::shared_ptr<ITraceConfigurator>& configurator) {
  // Declared before the locked block so that they are destroyed after it; a sink's destructor then
  // does not run under the mutex.
  std::shared_ptr<ITraceConfigurator> old;
  std::map<std::string, std::shared_ptr<ITraceSink>> dropped;
  {
    cctool::threading::LocalMutexLock lock(m_impl->mutex);
    dropped.swap(m_impl->sinks);
    old = m_impl->configurator;
    m_impl->configurator = configurator;
  }
  // The former sinks and configurator are released outside the lock.
}

std::shared_ptr<ITraceSink> TraceManager::GetSubsystemTraceSink(const std::string& subsystem) {
  cctool::threading::LocalMutexLock lock(m_impl->mutex);
  if (!m_impl->configurator) return nullptr;
  auto it = m_impl->sinks.find(subsystem);
  if (it != m_impl->sinks.end()) return it->second;
  // Runs with the mutex held, so two threads asking for a new name cannot both create its sink. If
  // it throws, nothing is cached and the lock is released.
  std::shared_ptr<ITraceSink> sink = m_impl->configurator->CreateSubsystemTraceSink(subsystem);
  // An empty pointer is cached too, so a name without a sink is not asked about again.
  m_impl->sinks.emplace(subsystem, sink);
  return sink;
}

// ---- stream ----

class TraceStream::Impl {
 public:
  std::shared_ptr<std::ostringstream> buffer;
  std::shared_ptr<ITraceSink> sink;
  TraceLevel::Enum level;
  std::string subsystem;
  unsigned long processId;
  unsigned long threadId;

  void flush() {
    // tellp() is 0 for an empty buffer and -1 for a stream in a failed state.
    if (!buffer || buffer->tellp() <= 0) return;
    // Level 0 discards its text: what a manipulator put there (a line end)
    // goes with it, and no record is made.
    const bool deliver = level != TraceLevel::None && sink;
    std::string text = buffer->str();
    // Emptied before Write, so copies sharing the buffer do not deliver the text again, even if
    // the sink throws.
    buffer->str(std::string());
    buffer->clear();
    if (!deliver) return;
    TraceRecord record(subsystem, text, level, processId, threadId);
    sink->Write(record);
  }
};

TraceStream::TraceStream(const std::string& subsystem, const std::shared_ptr<ITraceSink>& sink, TraceLevel::Enum level,
                         unsigned long processId, unsigned long threadId)
    : m_impl(new Impl{std::make_shared<std::ostringstream>(std::ios_base::out), sink, level, subsystem, processId,
                      threadId}) {}

TraceStream::TraceStream(const TraceStream& other) : m_impl(new Impl(*other.m_impl)) {}

TraceStream& TraceStream::operator=(const TraceStream& other) {
  if (this != &other) {
    // Must come first: the assignment below replaces the buffer and the sink that the pending text
    // belongs to.
    m_impl->flush();
    *m_impl = *other.m_impl;
  }
  return *this;
}

TraceStream::~TraceStream() {
  // Destructors are noexcept by default, so an exception leaving this one would end the process.
  try {
    m_impl->flush();
  } catch (...) {
    // A failing sink must not take the caller down.
  }
  delete m_impl;
}

TraceLevel::Enum TraceStream::Level() const { return m_impl->level; }
std::ostringstream& TraceStream::Stream() { return *m_impl->buffer; }

// std::endl is a function template, from which the templated operator<< cannot deduce its T. The
// level is not checked here; flush() drops the text at level None.
TraceStream& operator<<(TraceStream& s, std::ostream& (*manip)(std::ostream&)) {
  manip(s.Stream());
  return s;
}

TraceStream& operator<<(TraceStream& s, std::ios_base& (*manip)(std::ios_base&)) {
  manip(s.Stream());
  return s;
}

TraceStream& operator<<(TraceStream& s, std::basic_ios<char>& (*manip)(std::basic_ios<char>&)) {
  manip(s.Stream());
  return s;
}

// ---- free functions ----

void GetSystemTime(long& seconds, unsigned short& milliseconds, short& zone) {
  struct timeval tv {};
  struct timezone tz {};
  ::gettimeofday(&tv, &tz);
  seconds = static_cast<long>(tv.tv_sec);
  milliseconds = static_cast<unsigned short>(tv.tv_usec / 1000);
  zone = static_cast<short>(tz.tz_minuteswest);
}

int sprintf(char* buffer, unsigned int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Returns the length the whole text needs, which can exceed what was written, or a negative
  // value on error.
  int n = std::vsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

void OutputDebugString(const std::string& text) {
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace cctrace
