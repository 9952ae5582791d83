// Named streams of a file over its "user." extended attributes: the
// enumerator made on the file's object, the streams it opens, and what it
// does with attributes that go away or do not belong to it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/interfaces.h"
#include "vxkernel/kernel.h"

using namespace vx;

namespace {

// A file in a directory under the working directory (the build tree), where
// the file system takes user attributes.
class StreamFile {
 public:
  // mkdtemp replaces the X's in place, so the path is first copied into a writable buffer that
  // ends in a zero.
  StreamFile() {
    std::string t = (std::filesystem::current_path() / "vxstreamsXXXXXX").string();
    std::vector<char> b(t.begin(), t.end());
    b.push_back(0);
    if (mkdtemp(b.data())) dir_ = b.data();
    path_ = dir_ + "/file.bin";
    // The temporary stream closes at the end of this statement, so the content is written before a
    // test opens the file.
    std::ofstream(path_, std::ios::binary) << "the file's own content";
  }
  ~StreamFile() {
    // dir_ stays empty when mkdtemp failed, and then there is nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // False, with errno, when the file system refuses.
  bool Set(const std::string& name, const std::string& value) {
    // The name includes its namespace, as in "user.alpha". Passing the size keeps zero bytes
    // within the value, and flags of 0 create the attribute or replace it.
    return setxattr(path_.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

// A macro and not a function, because GTEST_SKIP, FAIL and ASSERT_EQ return from the function they
// stand in: inside a helper they would end only the helper and the test would run on. The probe is
// removed again so that it does not turn up as a stream.
#define SKIP_WITHOUT_XATTRS(file)                                                                        \
  do {                                                                                                   \
    if (!(file).Set("user.probe", "x")) {                                                                \
      if (errno == ENOTSUP) GTEST_SKIP() << "the file system of the build tree refuses user attributes"; \
      FAIL() << "setxattr: " << std::strerror(errno);                                                    \
    }                                                                                                    \
    ASSERT_EQ(removexattr((file).path().c_str(), "user.probe"), 0);                                      \
  } while (0)

// The buffer is zeroed and offered one byte short, so the text stays terminated even when the name
// fills it. A failure gives "<error>", which matches no name the tests expect.
std::string Name(hOBJ o, int32_t cp = CP_SYSTEM) {
  char buf[512] = {};
  uint32_t got = 0;
  if (GetStringProperty(o, &got, PROP_NAME, buf, sizeof buf - 1, cp) < 0) return "<error>";
  return buf;
}

// Reads the whole stream in one call. At size 0 the read is skipped, so an empty stream gives an
// empty string whatever a read at the end would answer.
std::string Content(hOBJ io) {
  uint64_t size = 0;
  if (io::GetSize(io, &size, 0) != RC_OK) return "<error>";
  std::string s(static_cast<size_t>(size), '\0');
  uint32_t done = 0;
  if (size && io::SeekRead(io, &done, 0, s.data(), static_cast<uint32_t>(size)) != RC_OK) return "<error>";
  return s;
}

class Streams : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kernel_.open_file(nullptr, file_.path(), 1, 1, &fileObject_), RC_OK); }
  // The enumerator is a child of the file's object, which is how it learns its file. Completing it
  // does not list the attributes yet; the first Next does, and the tests that remove things in
  // between depend on that. EXPECT is used because ASSERT cannot return from a function with a
  // result.
  hOBJ Enumerator() {
    hOBJ e = nullptr;
    EXPECT_EQ(CreateChild(fileObject_, &e, IID_OBJPTR, PID_NTFSSTREAMS), RC_OK);
    EXPECT_EQ(CompleteChild(e), RC_OK);
    return e;
  }
  // Members are destroyed in reverse order, so file_ removes its directory while kernel_ still
  // exists. Linux allows that even for a file that is open.
  vxk::Kernel kernel_;
  StreamFile file_;
  hOBJ fileObject_ = nullptr;
};

TEST_F(Streams, EveryUserAttributeIsAStream) {
  SKIP_WITHOUT_XATTRS(file_);
  // beta is set before alpha but expected after it, so the walk has to go by name and not by the
  // order of creation.
  ASSERT_TRUE(file_.Set("user.beta", "second value"));
  // The 7 counts b, i, n, the zero byte, a, r and y. Built from the literal alone, the string
  // would stop at 3.
  ASSERT_TRUE(file_.Set("user.alpha", std::string("bin\0ary", 7)));
  ASSERT_TRUE(file_.Set("user.empty", ""));
  hOBJ e = Enumerator();
  // Names are expected without the "user." prefix, in the order of the walk.
  struct Want {
    const char* name;
    std::string content;
  } wants[] = {{"alpha", std::string("bin\0ary", 7)}, {"beta", "second value"}, {"empty", ""}};
  for (const Want& w : wants) {
    ASSERT_EQ(objptr::Next(e), RC_OK) << w.name;
    EXPECT_EQ(Name(e), w.name);
    hOBJ io = nullptr;
    ASSERT_EQ(objptr::IOCreate(e, &io, nullptr, 1, 1), RC_OK) << w.name;
    EXPECT_EQ(Name(io), w.name);
    char full[1024] = {};
    uint32_t got = 0;
    ASSERT_EQ(GetStringProperty(io, &got, PROP_FULL_NAME, full, sizeof full - 1, CP_SYSTEM), RC_OK);
    // The full name is the file's path, a colon and the stream's name, so for alpha it ends in
    // "/file.bin:alpha".
    EXPECT_EQ(std::string(full), file_.path() + ":" + w.name);
    EXPECT_EQ(Content(io), w.content);
    // Starts at 7 so that the zero below shows the refused write has set it.
    uint32_t done = 7;
    EXPECT_EQ(io::SeekWrite(io, &done, 0, "x", 1), RC_WRITE_REFUSED) << "streams are read-only";
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(SetBoolProperty(io, PROP_FLAG_1000, 1), RC_OK);
    EXPECT_EQ(GetBoolProperty(io, PROP_FLAG_1000), 1u);
    EXPECT_EQ(CloseObject(io), RC_OK);
  }
  EXPECT_EQ(objptr::Next(e), RC_END_OF_LIST);
  EXPECT_EQ(objptr::Next(e), RC_END_OF_LIST) << "and stays at the end";
  EXPECT_EQ(CloseObject(e), RC_OK);
}

TEST_F(Streams, AFileWithoutStreamsEndsAtOnce) {
  // No attribute is set here, so the test also runs where the file system refuses them, and the
  // walk must end at once there too.
  hOBJ e = Enumerator();
  EXPECT_EQ(objptr::Next(e), RC_END_OF_LIST);
  hOBJ io = nullptr;
  EXPECT_EQ(objptr::IOCreate(e, &io, nullptr, 1, 1), RC_NOT_READY) << "no current stream";
  EXPECT_EQ(io, nullptr);
}

TEST_F(Streams, AStreamThatWentAwayFailsAloneAndTheWalkGoesOn) {
  SKIP_WITHOUT_XATTRS(file_);
  ASSERT_TRUE(file_.Set("user.first", "1"));
  ASSERT_TRUE(file_.Set("user.second", "2"));
  hOBJ e = Enumerator();
  ASSERT_EQ(objptr::Next(e), RC_OK);  // the list is taken now
  // Removed between Next and IOCreate: the name is still in the list, but its value can no longer
  // be read.
  ASSERT_EQ(removexattr(file_.path().c_str(), "user.first"), 0);
  hOBJ io = nullptr;
  EXPECT_TRUE(failed(objptr::IOCreate(e, &io, nullptr, 1, 1)));
  EXPECT_EQ(io, nullptr);
  // The failed open has not moved the walk, so this Next goes from first to second.
  ASSERT_EQ(objptr::Next(e), RC_OK);
  EXPECT_EQ(Name(e), "second");
  ASSERT_EQ(objptr::IOCreate(e, &io, nullptr, 1, 1), RC_OK);
  EXPECT_EQ(Content(io), "2");
  EXPECT_EQ(objptr::Next(e), RC_END_OF_LIST);
}

TEST_F(Streams, OtherNamespacesAndLargeValues) {
  SKIP_WITHOUT_XATTRS(file_);
  // A value as large as the file system allows is read whole.
  std::string big(3000, 'v');
  ASSERT_TRUE(file_.Set("user.big", big));
  // Attributes outside "user." are no streams (set only where permitted).
  bool trusted = file_.Set("trusted.hidden", "t");
  hOBJ e = Enumerator();
  ASSERT_EQ(objptr::Next(e), RC_OK);
  EXPECT_EQ(Name(e), "big");
  hOBJ io = nullptr;
  ASSERT_EQ(objptr::IOCreate(e, &io, nullptr, 1, 1), RC_OK);
  EXPECT_EQ(Content(io), big);
  EXPECT_EQ(objptr::Next(e), RC_END_OF_LIST) << (trusted ? "the trusted attribute is not listed" : "");
}

TEST_F(Streams, NoFileNoEnumerator) {
  hOBJ e = nullptr;
  // Making the child succeeds even on the root; the missing file is noticed only on completion.
  EXPECT_EQ(CreateChild(kernel_.root(), &e, IID_OBJPTR, PID_NTFSSTREAMS), RC_OK);
  EXPECT_TRUE(failed(CompleteChild(e))) << "made on the root, it has no file to look at";
  // A child that failed to complete is still the caller's to close.
  CloseObject(e);

  // A file that is gone by the time the streams are listed.
  hOBJ e2 = Enumerator();
  std::filesystem::remove(file_.path());
  // This has to be a failure and not RC_END_OF_LIST, so that a missing file can be told from one
  // without streams.
  EXPECT_TRUE(failed(objptr::Next(e2)));
}

}  // namespace
