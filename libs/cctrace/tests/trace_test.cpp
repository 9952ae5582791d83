/*
 * Follows trace messages from the macros to a RecordingSink and compares what arrives. A
 * CountingConfigurator installed through Init() notes the names it is asked for, which shows when
 * the manager and the Category cache go back to it and when they answer from memory. Stream tests
 * build a TraceStream directly and close its scope to force delivery, since the destructor flushes
 * the text. The manager and the on/off switch are process-wide, so the fixture resets them around
 * each of its tests.
 */
#include "cctrace/trace.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace cctrace;

// Keeps a copy of what it is given, so records can be inspected after the stream is gone. The
// level is a threshold for the macros; Write itself does not filter.
class RecordingSink : public ITraceSink {
 public:
  explicit RecordingSink(int level) : m_level(level) {}
  void Write(const TraceRecord& r) override { records.push_back(r); }
  int GetLevel() override { return m_level; }
  std::vector<TraceRecord> records;

 private:
  int m_level;
};

class CountingConfigurator : public ITraceConfigurator {
 public:
  std::shared_ptr<ITraceSink> CreateSubsystemTraceSink(const std::string& name) override {
    // Noted before the failure check, so that a call that throws is counted as well.
    asked.push_back(name);
    if (fail) throw std::runtime_error("configurator failed");
    if (name == "none") return nullptr;
    // The same sink serves every name but "none", and tests may swap or release it through the
    // public member.
    return sink;
  }
  std::vector<std::string> asked;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>(TraceLevel::Info);
  bool fail = false;
};

// Init(nullptr) drops cached sinks and the configurator, and the switch goes back to off. Doing
// this before and after keeps one test's sinks out of the next.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    TraceManager::GetInstance().Init(nullptr);
    TraceManager::m_isEnabled = false;
  }
  TraceManager& manager() { return TraceManager::GetInstance(); }
};

// Counts how often the text argument of a trace site is really evaluated.
int g_formatted = 0;
int Formatted() {
  ++g_formatted;
  return 1;
}

TEST_F(TraceTest, SwitchOffStopsTheSiteBeforeAnyLookup) {
  auto conf = std::make_shared<CountingConfigurator>();
  manager().Init(conf);
  g_formatted = 0;
  CCTRACE("ave_server", TraceLevel::Critical, "x" << Formatted());
  EXPECT_TRUE(conf->asked.empty());
  EXPECT_TRUE(conf->sink->records.empty());
  EXPECT_EQ(g_formatted, 0);
}

TEST_F(TraceTest, SiteWritesWhenSinkAdmitsTheLevel) {
  auto conf = std::make_shared<CountingConfigurator>();
  manager().Init(conf);
  TraceManager::m_isEnabled = true;
  g_formatted = 0;
  // The sink's level is Info (2) and 2 <= 1 is false, so the site stops after the lookup.
  CCTRACE("ave_server", TraceLevel::Debug, "below " << Formatted());
  EXPECT_EQ(g_formatted, 0);  // refused before any text is built
  CCTRACE("ave_server", TraceLevel::Info, "[file.cpp:" << 12 << "] started");
  CCTRACE("ave_server", TraceLevel::Error, "failed " << Formatted());
  ASSERT_EQ(conf->sink->records.size(), 2u);
  const TraceRecord& r = conf->sink->records[0];
  EXPECT_EQ(r.text, "[file.cpp:12] started");
  EXPECT_EQ(r.subsystem, "ave_server");
  EXPECT_EQ(r.level, TraceLevel::Info);
  EXPECT_EQ(r.processId, static_cast<unsigned long>(::getpid()));
  EXPECT_EQ(r.threadId, static_cast<unsigned long>(::pthread_self()));
  EXPECT_EQ(conf->sink->records[1].text, "failed 1");
  // Three sites ran, the refused one included, yet the name was asked for once.
  EXPECT_EQ(conf->asked, std::vector<std::string>{"ave_server"});
}

TEST_F(TraceTest, SinksAreAskedOncePerNameUntilNextInit) {
  EXPECT_EQ(manager().GetSubsystemTraceSink("ave_server"), nullptr);
  auto conf = std::make_shared<CountingConfigurator>();
  manager().Init(conf);
  EXPECT_EQ(manager().GetSubsystemTraceSink("ave_server"), conf->sink);
  EXPECT_EQ(manager().GetSubsystemTraceSink("ave_server"), conf->sink);
  EXPECT_EQ(manager().GetSubsystemTraceSink("none"), nullptr);
  EXPECT_EQ(manager().GetSubsystemTraceSink("none"), nullptr);
  // The second request for "none" was answered from the cache, although the cached sink is empty.
  EXPECT_EQ(conf->asked, (std::vector<std::string>{"ave_server", "none"}));
  // Installing the same configurator again still clears the cache, so the next request is the
  // third one it sees.
  manager().Init(conf);
  manager().GetSubsystemTraceSink("ave_server");
  EXPECT_EQ(conf->asked.size(), 3u);
  manager().Init(nullptr);
  EXPECT_EQ(manager().GetSubsystemTraceSink("ave_server"), nullptr);
  EXPECT_EQ(conf->asked.size(), 3u);
}

TEST_F(TraceTest, ConfiguratorFailurePassesOutAndCachesNothing) {
  auto conf = std::make_shared<CountingConfigurator>();
  conf->fail = true;
  manager().Init(conf);
  EXPECT_THROW(manager().GetSubsystemTraceSink("engine"), std::runtime_error);
  conf->fail = false;
  // The mutex was released and the name was not cached.
  EXPECT_EQ(manager().GetSubsystemTraceSink("engine"), conf->sink);
  // One entry is the failed call and the other the retry; a cached failure would have left it at
  // one.
  EXPECT_EQ(conf->asked.size(), 2u);
}

TEST_F(TraceTest, StreamsDeliverOnlyWrittenText) {
  // Threshold 0 has no effect here: the macros compare levels, while a TraceStream built by hand
  // does not ask the sink.
  auto sink = std::make_shared<RecordingSink>(0);
  { TraceStream s("a", sink, TraceLevel::Info, 1, 2); }
  {
    TraceStream s("a", sink, TraceLevel::None, 1, 2);
    s << "ignored" << 5;
  }
  {
    TraceStream s("a", sink, TraceLevel::Warning, 1, 2);
    const char* null_text = nullptr;
    s << null_text;
  }
  EXPECT_TRUE(sink->records.empty());
  {
    TraceStream s("a", sink, TraceLevel::Warning, 1, 2);
    const char* null_text = nullptr;
    // The null text adds nothing, 255 in hex gives "ff", and setw(4) pads the 1 to "   1".
    s << "x" << null_text << std::hex << 255 << std::setw(4) << 1;
  }
  ASSERT_EQ(sink->records.size(), 1u);
  EXPECT_EQ(sink->records[0].text, "xff   1");
}

// Level 0 discards everything, manipulators included: a line end alone must
// not make a record.
TEST_F(TraceTest, LevelNoneDeliversNothingWhateverIsWritten) {
  auto sink = std::make_shared<RecordingSink>(0);
  {
    TraceStream s("a", sink, TraceLevel::None, 1, 2);
    // Manipulators reach the buffer even at level None, so it holds a line end that flush() has to
    // discard.
    s << std::endl;
  }
  {
    TraceStream s("a", sink, TraceLevel::None, 1, 2);
    s << "text" << std::hex << 255 << std::flush << std::ends << std::endl;
  }
  {
    TraceStream s("a", sink, TraceLevel::None, 1, 2);
    TraceStream copy(s);
    copy << std::endl;
  }
  {
    auto conf = std::make_shared<CountingConfigurator>();
    conf->sink = std::make_shared<RecordingSink>(TraceLevel::None);
    manager().Init(conf);
    TraceManager::m_isEnabled = true;
    // The sink's threshold is None as well, so 0 <= 0 lets the site through and the discarding is
    // left to the stream.
    CCTRACE("ave_server", TraceLevel::None, "site" << std::endl);
    EXPECT_TRUE(conf->sink->records.empty());
  }
  EXPECT_TRUE(sink->records.empty());
  // The same manipulators still shape the text of a real level.
  {
    TraceStream s("a", sink, TraceLevel::Info, 1, 2);
    s << std::hex << 255 << std::endl;
  }
  ASSERT_EQ(sink->records.size(), 1u);
  EXPECT_EQ(sink->records[0].text, "ff\n");
}

TEST_F(TraceTest, CopiesShareOneBufferAndDeliverOnce) {
  auto sink = std::make_shared<RecordingSink>(0);
  {
    TraceStream first("s", sink, TraceLevel::Info, 1, 2);
    {
      TraceStream copy(first);
      copy << "one";
      first << "two";
    }
    // The copy's end delivered both texts; the first finds its buffer empty.
    ASSERT_EQ(sink->records.size(), 1u);
  }
  ASSERT_EQ(sink->records.size(), 1u);
  EXPECT_EQ(sink->records[0].text, "onetwo");
}

TEST_F(TraceTest, AssignmentDeliversPendingTextAndSharesTheOther) {
  auto sink_a = std::make_shared<RecordingSink>(0);
  auto sink_b = std::make_shared<RecordingSink>(0);
  {
    TraceStream a("a", sink_a, TraceLevel::Info, 1, 2);
    TraceStream b("b", sink_b, TraceLevel::Error, 3, 4);
    a << "pending";
    b << "b-text ";
    // Sends "pending" to sink_a, then takes over b's sink, level, names and ids and shares its
    // buffer.
    a = b;
    ASSERT_EQ(sink_a->records.size(), 1u);
    EXPECT_EQ(sink_a->records[0].text, "pending");
    EXPECT_EQ(a.Level(), TraceLevel::Error);
    a << "via a";
    a = a;  // self-assignment delivers nothing
    EXPECT_EQ(sink_a->records.size(), 1u);
  }
  // "via a" went into the shared buffer, so whichever stream ends first delivers both texts, and
  // the other finds nothing left.
  ASSERT_EQ(sink_b->records.size(), 1u);
  EXPECT_EQ(sink_b->records[0].text, "b-text via a");
  EXPECT_EQ(sink_b->records[0].subsystem, "b");
  EXPECT_EQ(sink_b->records[0].processId, 3u);
}

// Category keeps a separate static cache for each tag type, and this one supplies the subsystem
// name.
struct ClientTag {
  static const char* Name() { return "ave_client"; }
};

TEST_F(TraceTest, CategoryRefreshesOnlyWhenManagerLetGo) {
  auto conf = std::make_shared<CountingConfigurator>();
  manager().Init(conf);
  EXPECT_EQ(Category<ClientTag>::GetTraceSink(), conf->sink);
  EXPECT_EQ(Category<ClientTag>::GetTraceSink(), conf->sink);
  EXPECT_EQ(conf->asked, std::vector<std::string>{"ave_client"});

  auto conf2 = std::make_shared<CountingConfigurator>();
  // The configurator has to give up its own reference; otherwise the count would be 2 after Init,
  // and the category would keep the old sink.
  conf->sink.reset();  // the category's cache now holds the last reference
  // Init drops the manager's reference, which brings use_count to 1 and makes the next
  // GetTraceSink ask conf2.
  manager().Init(conf2);
  EXPECT_EQ(Category<ClientTag>::GetTraceSink(), conf2->sink);
  EXPECT_EQ(conf2->asked, std::vector<std::string>{"ave_client"});

  TraceManager::m_isEnabled = true;
  CCTRACE_CATEGORY(ClientTag, TraceLevel::Warning, "AsyncScanner " << 7 << ": done");
  ASSERT_EQ(conf2->sink->records.size(), 1u);
  EXPECT_EQ(conf2->sink->records[0].text, "AsyncScanner 7: done");
  EXPECT_EQ(conf2->sink->records[0].subsystem, "ave_client");
}

TEST(TraceFormatTest, DateTimeAndTime) {
  struct Case {
    long seconds;
    short zone;
    const char* expected;
  } const cases[] = {
      {0, 0, "01/01/70 00:00:00 GMT +00:00"},          {0, -180, "01/01/70 00:00:00 GMT +03:00"},
      {0, 300, "01/01/70 00:00:00 GMT -05:00"},        {0, -330, "01/01/70 00:00:00 GMT +05:00"},
      {1700000000, 0, "11/14/23 22:13:20 GMT +00:00"},
  };
  // For the zone -180 the offset is -(-180 / 60) = 3, printed as "+03:00". The dates rely on the C
  // locale's month/day/year form.
  for (const auto& c : cases) EXPECT_EQ(TraceRecord::FormatDateTime(c.seconds, c.zone), c.expected);
  // 3723 seconds are 1 * 3600 + 2 * 60 + 3, and 7 milliseconds are padded to ".007". The next case
  // is the last second of a day.
  EXPECT_EQ(TraceRecord::FormatTime(3723, 7), "01:02:03.007");
  EXPECT_EQ(TraceRecord::FormatTime(86399, 999), "23:59:59.999");
}

TEST(TraceFormatTest, SystemTimeAndRecordFields) {
  long seconds = 0;
  // Starts out of range, so the check below fails unless the call really stores a value.
  unsigned short ms = 1000;
  short zone = 0;
  // The two time() readings bracket the call, so the test does not depend on the current time.
  time_t before = ::time(nullptr);
  GetSystemTime(seconds, ms, zone);
  EXPECT_GE(seconds, static_cast<long>(before));
  EXPECT_LE(seconds, static_cast<long>(::time(nullptr)));
  EXPECT_LT(ms, 1000);
  TraceRecord r("engine", "text", TraceLevel::Critical, 10, 20);
  EXPECT_GE(r.seconds, static_cast<long>(before));
  EXPECT_LT(r.milliseconds, 1000);
  EXPECT_EQ(r.processId, 10u);
  EXPECT_EQ(r.threadId, 20u);
}

TEST(TraceFormatTest, SprintfBoundsAndDebugOutput) {
  // Five bytes leave room for four characters and the closing zero, while the return value still
  // reports all 8.
  char buf[5] = "zzzz";
  EXPECT_EQ(cctrace::sprintf(buf, sizeof buf, "%s", "abcdefgh"), 8);
  EXPECT_STREQ(buf, "abcd");
  ::testing::internal::CaptureStdout();
  // The explicit length keeps the zero inside the text, and the output must not stop there.
  OutputDebugString(std::string("no\0end", 6));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string("no\0end", 6));
}

}  // namespace
