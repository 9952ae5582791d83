// The client library against a forked scan-manager server over many scans:
// the scanner process's request limit, and scanners made, canceled and
// dropped hundreds of times without leaving descriptors or processes behind.
// Each test forks hundreds of processes or sends ten thousand scans.
#include "attached_server.h"

namespace {

using namespace attachedtest;

class AttachedEndurance : public AttachedEndToEnd {};

// A scanner process serves a fixed number of file requests; the request after
// the last is refused as outdated and the client goes on over a new process,
// so a program sees every scan end once, however many it makes.
TEST_F(AttachedEndurance, ScansBeyondTheScannersRequestLimitAllReachTheProgram) {
  int const kLimit = 10000;  // file requests a scanner process serves
  int const kScans = kLimit + 50;
  auto scanner = NewScanner();
  auto v = std::make_shared<Verdicts>();
  scanner->ScanObject(File("clean.txt"), *v);
  std::set<pid_t> const first = Scanners();
  ASSERT_EQ(first.size(), 1u) << Dump(Descendants());
  for (int i = 1; i < kLimit; ++i) scanner->ScanObject(File("clean.txt"), *v);
  EXPECT_EQ(v->processed.load(), kLimit);
  EXPECT_EQ(Scanners(), first) << "the limit is not reached before " << kLimit << " requests";
  for (int i = kLimit; i < kScans; ++i) scanner->ScanObject(File("clean.txt"), *v);
  EXPECT_EQ(v->processed.load(), kScans) << "every scan has its one result";
  EXPECT_EQ(v->Total(), kScans);
  std::set<pid_t> fresh;
  EXPECT_TRUE(Eventually([&] {
    fresh = Scanners();
    return fresh.size() == 1 && !first.count(*fresh.begin());
  })) << "one scanner process, a new one: "
      << Dump(Descendants()) << "(first " << Dump(first) << ")";
  // The renewed scanner still finds what it should.
  EXPECT_EQ(ScanOnce(*scanner, "eicar.com"), "infected " + Path("eicar.com") + " 1 1 1 01");
}

TEST_F(AttachedEndurance, ScannersMadeAndDroppedLeaveDescriptorsAndProcessesFlat) {
  auto cycle = [&] {
    auto scanner = manager_->CreateScanner(std::make_shared<NormalPriority>());
    auto v = std::make_shared<Verdicts>();
    scanner->Register(std::static_pointer_cast<AvEngine::Events::IThreatDetected>(v));
    scanner->ScanObject(File("eicar.com"), *v);
    EXPECT_EQ(v->infected.load(), 1);
  };
  for (int i = 0; i < 5; ++i) cycle();  // let the pools settle
  std::size_t const fds = Entries("/proc/self/fd");
  std::size_t const tasks = Entries("/proc/self/task");
  for (int i = 0; i < 200; ++i) cycle();
  EXPECT_LE(Entries("/proc/self/fd"), fds + 2) << "descriptors grow with scanners made and dropped";
  EXPECT_LE(Entries("/proc/self/task"), tasks + 2) << "threads grow with scanners made and dropped";
  // Every dropped scanner's process ends and is reaped: the server alone stays.
  EXPECT_TRUE(Eventually([] { return Descendants().size() == 1; })) << Dump(Descendants());
}

// Canceled scans retire their scanner process each time; two hundred of them
// leave the client's descriptors and threads and the processes below it as
// they were.
TEST_F(AttachedEndurance, TwoHundredCanceledScansLeaveDescriptorsAndProcessesFlat) {
  Script("cancel.txt", "status OK entry=a level=1\n" + kEndless);
  auto scanner = NewScanner();
  auto log = std::make_shared<EventLog>();
  Register(*scanner, log, AvEngine::Events::Flags::ObjectProcessed);
  int canceled = 0;
  auto cycle = [&](int i) {
    // Odd cycles cancel from the handler, even ones before the scan.
    log->during = (i % 2) ? std::function<void()>([&] { scanner->CancelScan(); }) : nullptr;
    if (i % 2 == 0) scanner->CancelScan();
    ResultLog result;
    scanner->ScanObject(File("cancel.txt"), result);
    if (result.lines == std::vector<std::string>{"notprocessed " + Path("cancel.txt") + " 3"}) ++canceled;
  };
  for (int i = 0; i < 4; ++i) cycle(i);
  // The server and at most the scanner process of the current connection.
  auto flat = [] { return Descendants().size() <= 2; };
  ASSERT_TRUE(Eventually(flat)) << Dump(Descendants());
  std::size_t const fds = Entries("/proc/self/fd");
  std::size_t const tasks = Entries("/proc/self/task");
  for (int i = 0; i < 200; ++i) cycle(i);
  EXPECT_EQ(canceled, 204);
  EXPECT_LE(Entries("/proc/self/fd"), fds + 2) << "descriptors grow with canceled scans";
  EXPECT_LE(Entries("/proc/self/task"), tasks + 2) << "threads grow with canceled scans";
  EXPECT_TRUE(Eventually(flat)) << "processes grow with canceled scans: " << Dump(Descendants());
  log->during = nullptr;
  EXPECT_EQ(ScanOnce(*scanner, "clean.txt"), "processed " + Path("clean.txt") + " 3");
}

}  // namespace
