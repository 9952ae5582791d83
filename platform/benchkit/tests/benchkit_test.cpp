// The benchmarks' harness: what a run reports, the order of the rounds,
// the medians and ratios, and the data it makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vxbench/data.h"
#include "vxbench/timing.h"
#include "vxtest/cab_walk.h"
#include "vxtest/command.h"
#include "vxtest/corpus.h"

namespace {

namespace fs = std::filesystem;
using vxbench::Command;


class Harness : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/benchkitXXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(Harness, ARunReportsItsStatusOutputAndAFreshDirectory) {
  fs::create_directories(dir_ / "out");
  std::ofstream(dir_ / "out" / "left.txt") << "from before";
  Command c = vxbench::shell("ls " + vxtest::quote(path("out")) + "; echo done; exit 3");
  c.out_dir = path("out");
  c.stdout_file = path("stdout.txt");
  vxbench::Run r = vxbench::run_once(c);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(vxtest::slurp(dir_ / "stdout.txt"), "done\n");  // the directory was empty
  EXPECT_GT(r.wall, 0);
  EXPECT_GT(r.peak_kib, 0u);
  // A program given as its arguments, not through the shell.
  c = vxbench::program({"sh", "-c", "echo \"$0\"", "a b"});
  c.stdout_file = path("argv.txt");
  r = vxbench::run_once(c);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(vxtest::slurp(dir_ / "argv.txt"), "a b\n");
  EXPECT_EQ(vxbench::run_once(vxbench::program({path("no-such-program")})).status, 127);
}

TEST_F(Harness, ARunCountsThePageFaultsOfTheChildrenItWaitedFor) {
  // The shell alone, and the shell starting forty programs one after the
  // other: each of them (dynamically linked, as /bin/true is) faults in far
  // more than ten pages of its own, which only a count that takes in the
  // children it waited for sees.
  constexpr int kPrograms = 40;
  std::string loop = ":";
  for (int i = 0; i < kPrograms; ++i) loop += "; /bin/true";
  const vxbench::Run alone = vxbench::run_once(vxbench::shell(":"));
  const vxbench::Run forty = vxbench::run_once(vxbench::shell(loop));
  ASSERT_EQ(alone.status, 0);
  ASSERT_EQ(forty.status, 0);
  EXPECT_GT(alone.minor_faults, 0u);
  EXPECT_GT(forty.minor_faults, alone.minor_faults + 10 * kPrograms);
  EXPECT_EQ(vxbench::minor_faults({alone, forty}), (std::vector<double>{static_cast<double>(alone.minor_faults),
                                                                        static_cast<double>(forty.minor_faults)}));
}

TEST_F(Harness, RoundsRotateTheOrderOfTheCommands) {
  std::vector<Command> commands;
  for (const char* label : {"A", "B", "C"})
    commands.push_back(vxbench::shell(std::string("printf ") + label + " >> " + vxtest::quote(path("order"))));
  std::vector<size_t> after;
  auto runs = vxbench::interleave(commands, 4, [&](size_t k, const vxbench::Run& r) {
    EXPECT_EQ(r.status, 0);
    after.push_back(k);
  });
  EXPECT_EQ(vxtest::slurp(dir_ / "order"), "ABCBCACABABC");
  EXPECT_EQ(after, (std::vector<size_t>{0, 1, 2, 1, 2, 0, 2, 0, 1, 0, 1, 2}));
  ASSERT_EQ(runs.size(), 3u);
  for (const auto& per_command : runs) EXPECT_EQ(per_command.size(), 4u);
}

TEST(Spread, MedianAndExtremes) {
  struct Case {
    std::vector<double> values;
    double median, low, high;
  };
  for (const Case& c : std::vector<Case>{{{}, 0, 0, 0},
                                         {{2}, 2, 2, 2},
                                         {{5, 1, 3}, 3, 1, 5},
                                         {{4, 1, 3, 10}, 3.5, 1, 10},
                                         {{7, 7, 1, 7, 100}, 7, 1, 100}}) {
    const vxbench::Spread s = vxbench::spread(c.values);
    EXPECT_DOUBLE_EQ(s.median, c.median);
    EXPECT_DOUBLE_EQ(s.low, c.low);
    EXPECT_DOUBLE_EQ(s.high, c.high);
  }
}

TEST(Ratios, PairRoundsAndLeaveOutFailedOnes) {
  auto ran = [](double wall, int status) {
    vxbench::Run r;
    r.wall = wall;
    r.status = status;
    return r;
  };
  std::vector<vxbench::Run> ours{ran(2, 0), ran(3, 0), ran(9, 1), ran(4, 0)};
  std::vector<vxbench::Run> peer{ran(1, 0), ran(6, 0), ran(1, 0), ran(2, -1)};
  EXPECT_EQ(vxbench::ratios(ours, peer), (std::vector<double>{2.0, 0.5}));
}

TEST(RepositoryBytes, TheSameBytesEveryTimeGoingRound) {
  vxbench::RepositoryBytes a, b;
  ASSERT_GT(a.size(), uint64_t{1} << 20);
  EXPECT_EQ(a.size(), b.size());
  EXPECT_EQ(a.bytes(12345, 100000), b.bytes(12345, 100000));
  // Past the end the files start again.
  const auto tail = a.bytes(a.size() - 3, 3), head = a.bytes(0, 5), across = a.bytes(a.size() - 3, 8);
  std::vector<uint8_t> joined(tail);
  joined.insert(joined.end(), head.begin(), head.end());
  EXPECT_EQ(across, joined);
  EXPECT_EQ(a.bytes(a.size() + 7, 50), a.bytes(7, 50));
}

// The copies of a real LZX folder are whole cabinet data: cabextract checks
// every block's checksum and writes each copy of the file as it was.
TEST_F(Harness, AComposedLzxCabinetHoldsEveryCopyWhole) {
  if (!vxtest::have("cabextract")) GTEST_SKIP() << "cabextract is not installed (scripts/deps)";
  const std::string source = (vxtest::corpus_dir() / "cab/cabextract/mixed.cab").string();
  std::vector<uint8_t> cab;
  ASSERT_TRUE(vxbench::compose_lzx_cabinet(vxtest::cab::slurp(source), 3, &cab));
  ASSERT_TRUE(vxbench::write_file(path("three.cab"), cab));
  std::string out;
  ASSERT_EQ(vxtest::run("cabextract -q -d " + vxtest::quote(path("x")) + " " + vxtest::quote(path("three.cab")), &out),
            0)
      << out;
  const auto want = vxtest::cab::expected(vxtest::corpus_dir().string(), "cab/cabextract/mixed.cab").at("lzx.txt");
  for (const char* copy : {"1", "2", "3"}) {
    const auto bytes = vxtest::cab::slurp((dir_ / "x" / copy / "lzx.txt").string());
    EXPECT_EQ(bytes.size(), want.first) << copy;
    EXPECT_EQ(vxtest::cab::md5_hex(bytes.data(), bytes.size()), want.second) << copy;
  }
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(dir_ / "x"), {}), 6);  // three directories, three files
  // A cabinet without an LZX folder gives none.
  EXPECT_FALSE(vxbench::compose_lzx_cabinet(
      vxtest::cab::slurp((vxtest::corpus_dir() / "cab/gen-1-mszip.cab").string()), 3, &cab));
}

}  // namespace
