/*
 * Drives the descriptor layer against real socket pairs, pipes and temporary files and checks
 * status, errno and error text after the calls. A synchronous call reports its outcome at once; an
 * asynchronous write may instead keep a rest inside the object, which post_write() sends later,
 * called either by hand or through a Manager turn that ends in the handler's WriteDone. While such
 * a rest is pending, the object refuses other writes, so many tests first bring it into that state
 * and then look at how it is left. Peers are closed on purpose to show that EPIPE comes back as a
 * status and no SIGPIPE ends the process.
 */
#include "libnet/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "libnet/manager.h"
#include "libnet/sockets.h"
#include "test_util.h"

using namespace Net;
using nettest::SocketPair;

TEST(FdIO, ReadReportsDataEndOfDataAndWouldBlock) {
  SocketPair sp;
  auto io = std::make_shared<Fd_IO>(nullptr, -1, -1, sp.release_a(), false);
  char buf[16];
  int count = -7;
  // The false passed to the constructor makes the descriptor non-blocking, which ModesAndClose
  // checks; in blocking mode this read of an empty socket would hang the test.
  EXPECT_EQ(io->Read(buf, sizeof buf, count), IoStatus::Again);
  EXPECT_EQ(io->LastErrno(), EAGAIN);
  EXPECT_EQ(std::string(io->LastErrStr()), "read(): " + errno_str(EAGAIN));

  ASSERT_TRUE(nettest::write_all(sp.b, "abc", 3));
  EXPECT_EQ(io->Read(buf, sizeof buf, count), IoStatus::Ok);
  EXPECT_EQ(count, 3);
  ::close(sp.release_b());
  // A closed peer makes read() return 0. That gets a status of its own, with errno 0 and a fixed
  // text, so a caller can tell it from a failure and from Again.
  EXPECT_EQ(io->Read(buf, sizeof buf, count), IoStatus::EndOfData);
  EXPECT_EQ(count, 0);
  EXPECT_STREQ(io->LastErrStr(), "Data EOF");
  EXPECT_EQ(io->LastErrno(), 0);
}

TEST(FdIO, ReadIntoMemBuffAppendsToCallersBuffer) {
  SocketPair sp;
  auto io = std::make_shared<Fd_IO>(nullptr, -1, -1, sp.release_a(), false);
  MemBuff buf("xy");
  ASSERT_TRUE(nettest::write_all(sp.b, "12345", 5));
  // The limit counts the bytes to add, not the length of the buffer: 3 of the 5 bytes go behind
  // "xy", and the other 2 stay in the socket for the next read, which asks for 100 and is content
  // with 2.
  ASSERT_EQ(io->Read(buf, 3), IoStatus::Ok);
  EXPECT_EQ(std::string(buf.Get(), buf.Length()), "xy123");
  ASSERT_EQ(io->Read(buf, 100), IoStatus::Ok);
  EXPECT_EQ(std::string(buf.Get(), buf.Length()), "xy12345");
}

TEST(FdIO, WriteToVanishedPeerFailsWithEpipeWithoutSignal) {
  SocketPair sp;
  auto s = std::make_shared<LocalSocket>(nullptr, -1, -1, sp.release_a(), false);
  ::close(sp.release_b());
  int count = 0;
  // Under the default disposition a raised SIGPIPE would end the whole test program here, so
  // reaching the next line is part of the check.
  EXPECT_EQ(s->Write("x", 1, count), IoStatus::Failed);
  EXPECT_EQ(s->LastErrno(), EPIPE);
}

// Records what the handler base reports.
class RecordingHandler : public IOHandler {
 public:
  using IOHandler::IOHandler;
  // Filled when a pending write ends, with false if it failed. A write that finishes inside the
  // call itself leaves no entry.
  void WriteDone(std::weak_ptr<Fd_IO>, bool ok) override { done.push_back(ok); }
  void ReadReady(std::weak_ptr<Fd_IO>) override { ++reads; }
  void WriteReady(std::weak_ptr<Fd_IO>) override { ++write_ready; }
  void ReadTimeout(std::weak_ptr<Fd_IO>) override {}
  void WriteTimeout(std::weak_ptr<Fd_IO>) override {}
  bool Busy(std::weak_ptr<Fd_IO>) const override { return false; }
  void Shutdown(std::weak_ptr<Fd_IO>) override {}
  std::vector<bool> done;
  int reads = 0, write_ready = 0;
};

TEST(FdIO, PartialAsyncWriteIsFinishedByTheLoop) {
  SocketPair sp;
  // A small send buffer makes sure that the 1 MiB payload cannot be taken in one go.
  nettest::set_send_buffer(sp.a, 4096);
  auto loop = std::make_shared<Manager>();
  auto handler = std::make_shared<RecordingHandler>(loop);
  auto io = std::make_shared<Fd_IO>(handler, -1, -1, sp.release_a(), false);
  std::string payload(1 << 20, 'p');
  // Byte i is i * 7 cut to 8 bits, so byte 37 is 259 - 256 = 3. Bytes that are swapped or shifted
  // then show up in the final comparison, which a payload of equal letters would hide.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  MemBuff buf(payload);
  bool done = true;
  ASSERT_EQ(io->AsyncWrite(buf, done), IoStatus::Ok);
  ASSERT_FALSE(done);
  EXPECT_TRUE(io->WriteProgress());
  int count;
  // Bytes written now would land in the middle of the pending payload, so both kinds of write
  // throw instead of returning a status.
  EXPECT_THROW(io->Write("x", 1, count), Error);
  EXPECT_THROW(io->AsyncWrite(buf, done), Error);

  // Poll interest is one-shot and the test registers just once; the turns after the first depend
  // on the handler base asking again while a rest is pending.
  loop->SetPoll(std::weak_ptr<Fd>(io), POLL_WRITE);
  std::string received;
  // The socket accepts more only as its peer reads. On a single thread the loop would wait for
  // room that nobody makes.
  std::thread reader([&] { received = nettest::read_exactly(sp.b, payload.size()); });
  for (int i = 0; i < 100000 && handler->done.empty(); ++i) loop->Start(true);
  reader.join();
  // One entry however many turns the write took: partial progress is not reported.
  ASSERT_EQ(handler->done, std::vector<bool>{true});
  EXPECT_FALSE(io->WriteProgress());
  EXPECT_EQ(received.size(), payload.size());
  EXPECT_TRUE(received == payload);
}

// Two ranges written from where they lie: what the descriptor does not take
// at once is kept, so the caller may reuse its bytes as soon as the call
// returns, and the stream carries both ranges in order.
TEST(FdIO, AsyncWritePartsKeepsWhatIsNotTakenAtOnce) {
  struct Case {
    size_t head, body;
    int sndbuf;  // 0: default
  } cases[] = {
      {4, 10, 0},             // taken at once
      {4, 0, 0},              // an empty body
      {4, 3 << 20, 4096},     // most of the body stays pending
      {4, 300000, 0},         // part of the body stays pending
  };
  for (const auto& c : cases) {
    SocketPair sp;
    if (c.sndbuf) nettest::set_send_buffer(sp.a, c.sndbuf);
    auto loop = std::make_shared<Manager>();
    auto handler = std::make_shared<RecordingHandler>(loop);
    auto io = std::make_shared<LocalSocket>(handler, -1, -1, sp.release_a(), false);
    std::string head(c.head, '\0'), body(c.body, '\0');
    for (size_t i = 0; i < head.size(); ++i) head[i] = static_cast<char>(0xF0 + i);
    // i * 31 alone repeats every 256 bytes, so blocks of 4096 would all look alike. The added i /
    // 4096 tells neighbours apart: byte 0 is 0, while byte 4096 is 126976 + 1, which is 1 in 8
    // bits.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + i / 4096);
    const std::string expected = head + body;
    bool done = false;
    ASSERT_EQ(io->AsyncWriteParts(head.data(), static_cast<unsigned>(head.size()), body.data(),
                                  static_cast<unsigned>(body.size()), done),
              IoStatus::Ok);
    // After Ok the two are opposites: either all was taken, or a rest is pending.
    EXPECT_EQ(done, !io->WriteProgress());
    // The caller's bytes are its own again.
    std::fill(head.begin(), head.end(), 'H');
    // Had the object kept pointers to the caller's ranges instead of the bytes, these letters
    // would turn up in the received stream.
    std::fill(body.begin(), body.end(), 'B');
    if (!done) {
      int count;
      EXPECT_THROW(io->Write("x", 1, count), Error);
      loop->SetPoll(std::weak_ptr<Fd>(io), POLL_WRITE);
    }
    std::string received;
    std::thread reader([&] { received = nettest::read_exactly(sp.b, expected.size()); });
    // Makes no turn when the write was finished at once.
    for (int i = 0; i < 1000000 && io->WriteProgress(); ++i) loop->Start(true);
    reader.join();
    EXPECT_FALSE(io->WriteProgress());
    // The handler hears only of writes that were left pending; the caller already knows about the
    // others from done.
    EXPECT_EQ(handler->done, done ? std::vector<bool>{} : std::vector<bool>{true});
    ASSERT_EQ(received.size(), expected.size()) << c.body;
    EXPECT_TRUE(received == expected) << c.body;
  }
}

TEST(FdIO, AsyncWritePartsOnAFullDescriptorLeavesNothingPending) {
  SocketPair sp;
  auto io = std::make_shared<LocalSocket>(nullptr, -1, -1, sp.release_a(), false);
  bool done = true;
  // 8 MiB is meant to exceed what the socket holds, so the call fills it and keeps a rest.
  ASSERT_EQ(io->AsyncWrite(MemBuff(std::string(8 << 20, 'q')), done), IoStatus::Ok);
  ASSERT_FALSE(done);
  // Drops the unsent rest without touching what the kernel already holds.
  io->reset_post_write();  // the socket stays full
  // When not even the first byte is taken, nothing is kept: the status is Again and the caller
  // must offer both ranges once more. So done == false means a pending rest only together with Ok.
  EXPECT_EQ(io->AsyncWriteParts("\0\0\0\1", 4, "x", 1, done), IoStatus::Again);
  EXPECT_FALSE(done);
  EXPECT_FALSE(io->WriteProgress());
  EXPECT_EQ(io->LastErrno(), EAGAIN);
  ::close(sp.release_b());
  EXPECT_EQ(io->AsyncWriteParts("\0\0\0\1", 4, "x", 1, done), IoStatus::Failed);
  EXPECT_EQ(io->LastErrno(), EPIPE);
  EXPECT_FALSE(io->WriteProgress());
}

TEST(FdIO, FailedPostWriteDropsTheRestAndAllowsANewWrite) {
  SocketPair sp;
  nettest::set_send_buffer(sp.a, 4096);
  auto loop = std::make_shared<Manager>();
  auto handler = std::make_shared<RecordingHandler>(loop);
  auto io = std::make_shared<LocalSocket>(handler, -1, -1, sp.release_a(), false);
  bool done = false;
  ASSERT_EQ(io->AsyncWrite(MemBuff(std::string(1 << 20, 'z')), done), IoStatus::Ok);
  ASSERT_FALSE(done);
  ::close(sp.release_b());
  loop->SetPoll(std::weak_ptr<Fd>(io), POLL_WRITE);
  // A socket whose peer is gone counts as ready, so this one turn tries the rest and runs into the
  // error.
  loop->Start(true);
  // The failure reaches the owner through WriteDone, since no caller is waiting for a return
  // value.
  ASSERT_EQ(handler->done, std::vector<bool>{false});
  EXPECT_FALSE(io->WriteProgress());
  EXPECT_EQ(io->LastErrno(), EPIPE);
  // rfind with position 0 matches at the start only, which makes this a prefix test.
  EXPECT_EQ(std::string(io->LastErrStr()).rfind("write():", 0), 0u);
  // A rest still pending would make this call throw; a returned status proves that the failed
  // write was cleared away.
  EXPECT_EQ(io->AsyncWrite(MemBuff(std::string("x")), done), IoStatus::Failed);  // accepted, fails on EPIPE
}

TEST(FdIO, WouldBlockDuringPostWriteKeepsTheRestPending) {
  SocketPair sp;
  auto io = std::make_shared<Fd_IO>(nullptr, -1, -1, sp.release_a(), false);
  bool done = true;
  // Fill the socket so that the first write is partial and the next would block.
  ASSERT_EQ(io->AsyncWrite(MemBuff(std::string(8 << 20, 'q')), done), IoStatus::Ok);
  ASSERT_FALSE(done);
  // True means that the write has not failed, not that it has finished; WriteProgress() tells
  // whether something is left.
  EXPECT_TRUE(io->post_write());  // EAGAIN: nothing sent, nothing lost
  EXPECT_TRUE(io->WriteProgress());
}

TEST(FdIO, EmptyAsyncWriteIsDoneAtOnce) {
  SocketPair sp;
  auto io = std::make_shared<Fd_IO>(nullptr, -1, -1, sp.release_a(), false);
  bool done = false;
  // With no bytes there is nothing a later turn could send, so the call itself has to set done.
  EXPECT_EQ(io->AsyncWrite(MemBuff(), done), IoStatus::Ok);
  EXPECT_TRUE(done);
  EXPECT_FALSE(io->WriteProgress());
}

TEST(FdIO, ModesAndClose) {
  Fd_IO none;
  EXPECT_EQ(none.Block(false), IoStatus::Ok);  // only records the wish
  // Unlike Block, this needs a real descriptor: fcntl() on -1 gives EBADF.
  EXPECT_EQ(none.CloseExec(true), IoStatus::Failed);
  EXPECT_EQ(std::string(none.LastErrStr()), "fcntl():" + errno_str(EBADF));

  SocketPair sp;
  const int fd = sp.release_a();
  {
    Fd_IO io(nullptr, -1, -1, fd, false);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(io.Block(true), IoStatus::Ok);
    EXPECT_FALSE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(io.Close(), IoStatus::Ok);
    // Close forgets the number, which makes the second Close and the destructor harmless. The
    // kernel may give the same number to the next open, and closing it again would hit that
    // descriptor.
    EXPECT_EQ(io.get_fd(), -1);
    EXPECT_EQ(io.Close(), IoStatus::Ok);
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed exactly once, by Close
}

TEST(FdIO, PollReportsReadyAndTimeout) {
  SocketPair sp;
  Fd_IO io(nullptr, -1, -1, sp.release_a(), false);
  // A fresh socket has room to write, so mask 4 succeeds even with a wait of 0. Nothing was sent
  // to it, so mask 2 lets its wait run out.
  EXPECT_EQ(io.Poll(4, 0), IoStatus::Ok);
  EXPECT_EQ(io.Poll(2, 50), IoStatus::Timeout);
}

// The flags add up: 2 reads, 4 writes and 6 does both; 14 is 6 + 8 and makes a new file, 22 is 6 +
// 16 and empties an existing one.
TEST(File, OpenFlagTable) {
  nettest::TempDir dir;
  const std::string existing = dir.file("existing");
  struct Case {
    int flags;
    bool create_new;
    int access;
    bool truncated;
  } cases[] = {
      {2, false, O_RDONLY, false}, {4, false, O_WRONLY, false}, {6, false, O_RDWR, false},
      {14, true, O_RDWR, false},   {22, false, O_RDWR, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path = c.create_new ? dir.file("new" + std::to_string(n++)) : existing;
    if (!c.create_new) {
      // Rewritten for each case that uses it, so the size afterwards, 4 or 0, depends on that
      // case's flags alone.
      int w = ::open(existing.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      ASSERT_TRUE(nettest::write_all(w, "data", 4));
      ::close(w);
    }
    File f;
    ASSERT_EQ(f.Open(path.c_str(), c.flags, 0600), IoStatus::Ok) << c.flags << " " << f.LastErrStr();
    // F_GETFL returns other status flags as well; the mask leaves the access mode.
    EXPECT_EQ(::fcntl(f.get_fd(), F_GETFL) & O_ACCMODE, c.access) << c.flags;
    // Set although the caller did not ask for it, so that programs started later do not inherit
    // the file.
    EXPECT_TRUE(::fcntl(f.get_fd(), F_GETFD) & FD_CLOEXEC);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    if (!c.create_new) {
      EXPECT_EQ(st.st_size, c.truncated ? 0 : 4) << c.flags;
    }
  }
  File missing;
  // Without the creating flag a missing file is an error and is not made.
  EXPECT_EQ(missing.Open(dir.file("absent").c_str(), 2, 0), IoStatus::Failed);
  EXPECT_EQ(std::string(missing.LastErrStr()), "open(): " + errno_str(ENOENT));
}

TEST(FdIO, CheckedConversionRefusesOtherDescriptors) {
  auto listen = std::make_shared<ListenSocket>(nullptr, 3);
  EXPECT_THROW(checked_Fd_IO(listen), Error);
  std::weak_ptr<Fd> expired;
  {
    auto io = std::make_shared<Fd_IO>();
    expired = io;
    // The result is a plain pointer and keeps nothing alive: the caller must hold the object for
    // as long as it uses it.
    EXPECT_EQ(checked_Fd_IO(expired), io.get());
  }
  try {
    // An expired reference gives the same exception as a descriptor of the wrong type, with code 0
    // because no system call failed.
    checked_Fd_IO(expired);
    FAIL() << "no exception";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Cannot convert fd into Fd_IO");
    EXPECT_EQ(e.code(), 0);
  }
}

// A plain descriptor object over a socket whose peer has gone: every way of
// writing fails with EPIPE and the process lives on, whatever its SIGPIPE
// disposition.  Run in a child with the default disposition, which ends the
// process if the signal is raised.
TEST(FdIO, PlainWriteToVanishedSocketPeerFailsWithoutSignal) {
  enum Way { Plain, Buffer, Async, PostWrite };
  for (Way way : {Plain, Buffer, Async, PostWrite}) {
    SCOPED_TRACE(way);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit on every path; returning would run the remaining tests a
    // second time in the copy.
    if (child == 0) {
      ::signal(SIGPIPE, SIG_DFL);
      SocketPair sp;
      Fd_IO io(nullptr, -1, -1, sp.release_a(), false);
      int count = 0;
      bool done = false;
      IoStatus st = IoStatus::Ok;
      if (way == PostWrite) {
        nettest::set_send_buffer(io.get_fd(), 4096);
        // The rest has to be pending before the peer closes, or post_write() would have nothing to
        // fail on. Exit code 3 marks a failed setup, 2 a wrong result and 0 the expected EPIPE.
        if (io.AsyncWrite(MemBuff(std::string(1 << 20, 'w')), done) != IoStatus::Ok || done) ::_exit(3);
      }
      ::close(sp.release_b());
      switch (way) {
        case Plain:
          st = io.Write("x", 1, count);
          break;
        case Buffer:
          st = io.Write(MemBuff(std::string("xy")), count);
          break;
        case Async:
          st = io.AsyncWrite(MemBuff(std::string("xy")), done);
          break;
        case PostWrite:
          st = io.post_write() ? IoStatus::Ok : IoStatus::Failed;
          break;
      }
      ::_exit(st == IoStatus::Failed && io.LastErrno() == EPIPE ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells a child killed by SIGPIPE from one that exited with a bad code.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// Descriptors that are not sockets are still written with a plain write.
TEST(FdIO, WritesToPipesAndFilesStillWork) {
  nettest::Pipe p;
  // The object closes what it is given, so it gets a duplicate and the pipe helper keeps its own
  // write end.
  Fd_IO out(nullptr, -1, -1, ::dup(p.w), true);
  int count = 0;
  ASSERT_EQ(out.Write("pipe", 4, count), IoStatus::Ok);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(nettest::read_exactly(p.r, 4), "pipe");

  nettest::TempDir dir;
  File f;
  ASSERT_EQ(f.Open(dir.file("f").c_str(), File::FLAG_READ | File::FLAG_WRITE | File::FLAG_CREATE, 0600), IoStatus::Ok);
  ASSERT_EQ(f.Write("file", 4, count), IoStatus::Ok);
  EXPECT_EQ(count, 4);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
}

// Two ranges leave in one call, in order, on sockets and on pipes alike,
// joined or gathered (on either side of the joined size); an empty range on
// either side is no obstacle.
TEST(FdIO, WritePartsWritesBothRangesInOrder) {
  struct Case {
    std::string head, body;
    bool socket;
  };
  std::string at_limit, past_limit;
  // Gives kJoinedWriteLimit - 4 letters, so together with the 4 bytes of "head" the total is
  // exactly the limit. For a limit of 10, i would run from 0 to 5, and 6 + 4 = 10. past_limit goes
  // one byte over.
  for (unsigned i = 0; i + 4 < Fd_IO::kJoinedWriteLimit; ++i) at_limit += static_cast<char>('a' + i % 26);
  past_limit = at_limit + "!";
  const Case cases[] = {
      {"\x00\x00\x00\x05", "hello", true},
      {"\x00\x00\x00\x05", "hello", false},
      {"", "body only", true},
      {"head only", "", false},
      {"", "", true},
      {"head", at_limit, true},
      {"head", at_limit, false},
      {"head", past_limit, true},
      {"head", past_limit, false},
  };
  for (const auto& c : cases) {
    SocketPair sp;
    nettest::Pipe p;
    const int rfd = c.socket ? sp.b : p.r;
    std::shared_ptr<Fd_IO> out =
        c.socket ? std::make_shared<LocalSocket>(nullptr, -1, -1, sp.release_a(), true)
                 : std::make_shared<Fd_IO>(nullptr, -1, -1, ::dup(p.w), true);
    // Starts at -1 so that the 0 expected for two empty ranges must come from the call.
    int count = -1;
    ASSERT_EQ(out->WriteParts(c.head.data(), static_cast<unsigned>(c.head.size()), c.body.data(),
                              static_cast<unsigned>(c.body.size()), count),
              IoStatus::Ok);
    EXPECT_EQ(count, static_cast<int>(c.head.size() + c.body.size()));
    // Reading starts only after the write has returned, so each case must fit into the kernel's
    // buffer; a larger one would block for good.
    EXPECT_EQ(nettest::read_exactly(rfd, c.head.size() + c.body.size()), c.head + c.body);
  }
}

TEST(FdIO, WritePartsFailuresAreReportedLikeWrite) {
  SocketPair sp;
  auto out = std::make_shared<LocalSocket>(nullptr, -1, -1, sp.release_a(), false);
  bool done = true;
  ASSERT_EQ(out->AsyncWrite(MemBuff(std::string(8 << 20, 'q')), done), IoStatus::Ok);
  ASSERT_FALSE(done);
  int count = 0;
  // A write under way owns the descriptor.
  EXPECT_THROW(out->WriteParts("\0\0\0\1", 4, "x", 1, count), Error);
  out->reset_post_write();  // the socket stays full
  // Same rule as for AsyncWriteParts: a full socket takes neither range, and the caller has to try
  // again with both.
  EXPECT_EQ(out->WriteParts("\0\0\0\1", 4, "x", 1, count), IoStatus::Again);
  EXPECT_EQ(out->LastErrno(), EAGAIN);
  ::close(sp.release_b());
  EXPECT_EQ(out->WriteParts("\0\0\0\1", 4, "x", 1, count), IoStatus::Failed);
  EXPECT_EQ(out->LastErrno(), EPIPE);
  // The text names write() here too, so a caller sees the same prefix whichever way it wrote.
  EXPECT_EQ(std::string(out->LastErrStr()).rfind("write(): ", 0), 0u);
}
