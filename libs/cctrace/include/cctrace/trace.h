#pragma once
// Tracing: messages of named subsystems go to the sinks that an installed
// configurator makes, when the process-wide switch is on and the sink admits
// the message's level.

#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <ios>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>

namespace cctrace {

struct TraceLevel {
  enum Enum { None = 0, Debug = 1, Info = 2, Warning = 3, Error = 4, Critical = 5 };
};

// One finished message.
class TraceRecord {
 public:
  TraceRecord(const std::string& subsystem, const std::string& text, TraceLevel::Enum level, unsigned long processId,
              unsigned long threadId);

  // "%x %X" of the seconds broken down as UTC, then " GMT %+03d:00" with the
  // hour offset of the zone (minutes west of Greenwich).
  static std::string FormatDateTime(long seconds, short zone);
  // "%H:%M:%S" of the seconds as UTC, then ".%03d" of the milliseconds.
  static std::string FormatTime(long seconds, unsigned short milliseconds);

  std::string subsystem;
  std::string text;
  TraceLevel::Enum level;
  std::clock_t processorTime;
  unsigned long threadId;
  unsigned long processId;
  long seconds;
  unsigned short milliseconds;
  short zone;
};

class ITraceSink {
 public:
  virtual ~ITraceSink() = default;
  virtual void Write(const TraceRecord& record) = 0;
  // The lowest message level the sink admits.
  virtual int GetLevel() = 0;
};

class ITraceConfigurator {
 public:
  virtual ~ITraceConfigurator() = default;
  // The sink for that subsystem name, or an empty pointer.
  virtual std::shared_ptr<ITraceSink> CreateSubsystemTraceSink(const std::string& subsystem) = 0;
};

class TraceManager {
 public:
  static TraceManager& GetInstance();

  // Drops every cached sink and installs `configurator` (may be empty).
  void Init(const std::shared_ptr<ITraceConfigurator>& configurator);
  // The sink of that subsystem: asked of the configurator once per name
  // until the next Init; empty without a configurator.
  std::shared_ptr<ITraceSink> GetSubsystemTraceSink(const std::string& subsystem);

  // The process-wide switch; off at start.
  static bool m_isEnabled;

  TraceManager(const TraceManager&) = delete;
  TraceManager& operator=(const TraceManager&) = delete;

 private:
  TraceManager();
  ~TraceManager();

  class Impl;
  Impl* m_impl;
};

// One message being written; delivered to the sink when the last text has
// been written and the stream is destroyed or assigned.  Copies share the
// text buffer.
class TraceStream {
 public:
  TraceStream(const std::string& subsystem, const std::shared_ptr<ITraceSink>& sink, TraceLevel::Enum level,
              unsigned long processId, unsigned long threadId);
  TraceStream(const TraceStream& other);
  TraceStream& operator=(const TraceStream& other);
  ~TraceStream();

  TraceLevel::Enum Level() const;
  std::ostringstream& Stream();

  template <typename T>
  TraceStream& operator<<(const T& value) {
    if (Level() != TraceLevel::None) Stream() << value;
    return *this;
  }
  TraceStream& operator<<(const char* text) {
    if (text && Level() != TraceLevel::None) Stream() << text;
    return *this;
  }
  TraceStream& operator<<(char* text) { return *this << static_cast<const char*>(text); }

 private:
  class Impl;
  Impl* m_impl;
};

TraceStream& operator<<(TraceStream& s, std::ostream& (*manip)(std::ostream&));
TraceStream& operator<<(TraceStream& s, std::ios_base& (*manip)(std::ios_base&));
TraceStream& operator<<(TraceStream& s, std::basic_ios<char>& (*manip)(std::basic_ios<char>&));

// Reads the system clock: seconds since the epoch, milliseconds within the
// second and the zone's minutes west of Greenwich.
void GetSystemTime(long& seconds, unsigned short& milliseconds, short& zone);
// printf into `buffer`, writing at most `size` bytes including the zero.
int sprintf(char* buffer, unsigned int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Writes the text to standard output as it is.
void OutputDebugString(const std::string& text);

// A per-category cache of one subsystem's sink.  T names the subsystem with
// a static Name() function.
template <typename T>
class Category {
 public:
  static std::shared_ptr<ITraceSink> GetTraceSink() {
    std::call_once(s_once, &Category::init);
    return getTraceSinkImpl();
  }
  static void init() { (void)getTraceSinkImpl(); }
  static std::shared_ptr<ITraceSink> getTraceSinkImpl() {
    // Refreshed when empty, or when the manager has let go of it (Init).
    if (!s_sink || s_sink.use_count() == 1) {
      s_sink = TraceManager::GetInstance().GetSubsystemTraceSink(T::Name());
    }
    return s_sink;
  }

 private:
  static inline std::shared_ptr<ITraceSink> s_sink;
  static inline std::once_flag s_once;
};

}  // namespace cctrace

// A trace site whose sink `sink_expr` names, looked up only while tracing is
// on; the line carries `name`.
#define CCTRACE_SINK(name, sink_expr, level, text)                                                                     \
  do {                                                                                                                 \
    if (::cctrace::TraceManager::m_isEnabled) {                                                                        \
      std::shared_ptr<::cctrace::ITraceSink> cctrace_sink_ = sink_expr;                                                \
      if (cctrace_sink_ && cctrace_sink_->GetLevel() <= (level)) {                                                     \
        ::cctrace::TraceStream cctrace_stream_((name), cctrace_sink_, (level), static_cast<unsigned long>(::getpid()), \
                                               static_cast<unsigned long>(::pthread_self()));                          \
        cctrace_stream_ << text;                                                                                       \
      }                                                                                                                \
    }                                                                                                                  \
  } while (0)

// A trace site of a named subsystem: `text` is a chain for operator<<, e.g.
// CCTRACE("ave_server", cctrace::TraceLevel::Info, "[" << file << "] started").
// Nothing is looked up or formatted while tracing is off.
#define CCTRACE(subsystem, level, text) \
  CCTRACE_SINK(subsystem, ::cctrace::TraceManager::GetInstance().GetSubsystemTraceSink(subsystem), level, text)

// The same through a category's cached sink.
#define CCTRACE_CATEGORY(tag, level, text) \
  CCTRACE_SINK(tag::Name(), ::cctrace::Category<tag>::GetTraceSink(), level, text)
