/*
 * Tests FileRotator's size limit, age limit, numbered old files and recovery after a failed
 * rotation, on real files in a temporary directory. Lines go in through the Write helper, which
 * checks the reported byte count, and Series reads the current file and its numbered ones back as
 * one vector to compare whole. The limits are checked before a line is written: the write that
 * takes a file over its limit still lands in it, and the following one rotates. A test of one
 * limit sets the other too high to matter, and SetMtime backdates a file where age counts.
 */
#include "log/rotator.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>

#include <chrono>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace vantorel::log {
namespace {

using vantorel::testing::Exists;
using vantorel::testing::ReadFile;
using vantorel::testing::TempDir;
using vantorel::testing::WriteFile;

// An hour in nanoseconds, 3.6e12, which needs the 64-bit type.
constexpr int64_t kHour = int64_t{3600} * 1'000'000'000;
// 2^40 bytes, far more than the tests write, so size never causes a rotation.
constexpr int64_t kBig = int64_t{1} << 40;
// Differs from "", so a file that exists but is empty can be told from one that is absent.
const std::string kMissing = "<missing>";

// Contents of the current file and ".1" to ".5" (".5" must never exist).
std::vector<std::string> Series(const std::string& base) {
  std::vector<std::string> out;
  for (int n = 0; n <= 5; ++n) {
    const std::string name = n == 0 ? base : base + "." + std::to_string(n);
    out.push_back(Exists(name) ? ReadFile(name) : kMissing);
  }
  return out;
}

// A failed ASSERT_TRUE leaves only this helper, before the result is dereferenced; the calling
// test goes on.
void Write(FileRotator& r, const std::string& line) {
  const auto got = r.Write(line);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, line.size());
}

// Sets the access and modification times to whole seconds, the given span before now.
void SetMtime(const std::string& path, std::chrono::seconds ago) {
  const auto when = std::chrono::system_clock::now() - ago;
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(when);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileRotator, CreatesDirectoryAtOnceAndFileAtFirstWrite) {
  TempDir dir;
  // The mask belongs to the whole process and decides the modes checked below, so it is fixed here
  // and put back once the file exists.
  const mode_t old = ::umask(022);
  const std::string base = dir.File("a/b/app.log");
  FileRotator r(base, kBig, kHour);
  struct stat st;
  ASSERT_EQ(::stat(dir.File("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(Exists(base));

  Write(r, "one\n");
  Write(r, "two\n");
  ::umask(old);
  ASSERT_EQ(::stat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // 0666 less the mask
  EXPECT_EQ(ReadFile(base), "one\ntwo\n");
  EXPECT_EQ(r.size(), 8);
}

TEST(FileRotator, SizeLimitIsStrict) {
  TempDir dir;
  const std::string base = dir.File("app.log");
  FileRotator r(base, 10, kHour);
  Write(r, "0123456789");  // exactly the limit
  // 10 > 10 is false, and the length of the new line is not counted in advance: the file grows to
  // 11 bytes.
  Write(r, "a");           // still no rotation: equal is not over
  EXPECT_EQ(Series(base), (std::vector<std::string>{"0123456789a", kMissing, kMissing, kMissing,
                                                    kMissing, kMissing}));
  Write(r, "b");  // the file is over the limit now
  EXPECT_EQ(Series(base),
            (std::vector<std::string>{"b", "0123456789a", kMissing, kMissing, kMissing, kMissing}));
}

TEST(FileRotator, SizeLimitZeroKeepsOneLinePerFileAndFourOldFiles) {
  TempDir dir;
  const std::string base = dir.File("app.log");
  FileRotator r(base, 0, kHour);
  // Seven lines take six rotations. ".1" to ".4" keep 6 down to 3, while 1 and 2 have dropped off
  // the end.
  for (int i = 1; i <= 7; ++i) Write(r, std::to_string(i) + "\n");
  EXPECT_EQ(Series(base), (std::vector<std::string>{"7\n", "6\n", "5\n", "4\n", "3\n", kMissing}));
}

TEST(FileRotator, AgeLimit) {
  TempDir dir;
  {
    // Zero or negative: rotate before every write, the freshly created file included.
    const std::string base = dir.File("neg.log");
    FileRotator r(base, kBig, -1);
    Write(r, "a");
    Write(r, "b");
    // The first write creates an empty file, moves it to ".1" and puts "a" in a new one. The
    // second moves the empty file on to ".2" and "a" to ".1".
    EXPECT_EQ(Series(base), (std::vector<std::string>{"b", "a", "", kMissing, kMissing, kMissing}));
  }
  {
    const std::string base = dir.File("young.log");
    FileRotator r(base, kBig, kHour);
    Write(r, "a");
    Write(r, "b");
    EXPECT_EQ(Series(base)[0], "ab");
    EXPECT_FALSE(Exists(base + ".1"));
  }
}

TEST(FileRotator, RestartAppendsToExistingFileAndCountsItsSizeAndAge) {
  TempDir dir;
  const std::string old(3'000'000, 'x');
  {
    const std::string base = dir.File("keep.log");
    WriteFile(base, old);
    SetMtime(base, std::chrono::hours(2));
    // Two hours old is under the age limit of three, so only size counts here. The limit is one
    // byte above the existing 3,000,000.
    FileRotator r(base, 3'000'001, 3 * kHour);
    Write(r, "a");  // 3,000,001 bytes: not over
    EXPECT_EQ(r.size(), 3'000'001);
    Write(r, "b");  // appended, now over
    Write(r, "c");  // rotated first
    EXPECT_EQ(ReadFile(base + ".1"), old + "ab");
    EXPECT_EQ(ReadFile(base), "c");
  }
  {
    const std::string base = dir.File("stale.log");
    WriteFile(base, old);
    SetMtime(base, std::chrono::hours(2));
    // The same age is now over the limit of one hour, and the old content must move away before
    // "new" is written.
    FileRotator r(base, kBig, kHour);
    Write(r, "new");
    EXPECT_EQ(ReadFile(base + ".1"), old);
    EXPECT_EQ(ReadFile(base), "new");
  }
}

TEST(FileRotator, FullAndGappySeries) {
  TempDir dir;
  // Each file moves up by one number and gaps move with it instead of being closed. In the second
  // case "2" goes to ".3" and ".2" stays absent; in the third ".4" is dropped although ".1" to
  // ".3" were free.
  const struct {
    std::vector<std::string> before;  // current, .1 .. .4, .5
    std::vector<std::string> after;
  } cases[] = {
      {{"c", "1", "2", "3", "4", kMissing}, {"L", "c", "1", "2", "3", kMissing}},
      {{"c", kMissing, "2", kMissing, kMissing, kMissing},
       {"L", "c", kMissing, "2", kMissing, kMissing}},
      {{"c", kMissing, kMissing, kMissing, "4", kMissing},
       {"L", "c", kMissing, kMissing, kMissing, kMissing}},
      {{"c", "1", kMissing, "3", "4", kMissing}, {"L", "c", "1", kMissing, "3", kMissing}},
  };
  int k = 0;
  for (const auto& c : cases) {
    const std::string base = dir.File("s" + std::to_string(k++) + ".log");
    for (int n = 0; n <= 4; ++n) {
      if (c.before[n] == kMissing) continue;
      WriteFile(n == 0 ? base : base + "." + std::to_string(n), c.before[n]);
    }
    FileRotator r(base, 0, kHour);  // the existing current file is over the limit
    Write(r, "L");
    // k was already advanced when the name was built, hence the minus one.
    EXPECT_EQ(Series(base), c.after) << "case " << k - 1;
  }
}

TEST(FileRotator, RecoversWhenTheFileVanishesBeforeARotation) {
  TempDir dir;
  const std::string base = dir.File("app.log");
  FileRotator r(base, 0, kHour);
  Write(r, "a");
  ASSERT_EQ(::unlink(base.c_str()), 0);
  // The rotation cannot rename the vanished file; that write is lost.
  const auto failed = r.Write("b");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message,
            "rename " + base + " " + base + ".1: no such file or directory");
  // The closed handle is not reused: the next write makes a new file.
  Write(r, "c");
  EXPECT_EQ(Series(base),
            (std::vector<std::string>{"c", kMissing, kMissing, kMissing, kMissing, kMissing}));
  // The count starts again with the new file: one byte for "c", nothing left over from "a" or the
  // lost "b".
  EXPECT_EQ(r.size(), 1);
  Write(r, "d");
  EXPECT_EQ(Series(base),
            (std::vector<std::string>{"d", "c", kMissing, kMissing, kMissing, kMissing}));
}

TEST(FileRotator, RecoversWhenTheOldestCannotBeDeleted) {
  TempDir dir;
  const std::string base = dir.File("app.log");
  // A non-empty directory in place of ".4" cannot be removed as a file.
  ASSERT_EQ(::mkdir((base + ".4").c_str(), 0755), 0);
  WriteFile(base + ".4/x", "");
  FileRotator r(base, 0, kHour);
  Write(r, "a");
  const auto failed = r.Write("b");
  ASSERT_FALSE(failed.has_value());
  // Only the start is compared, as the rest is the system's reason.
  EXPECT_EQ(failed.error().message.rfind("remove " + base + ".4: ", 0), 0u)
      << failed.error().message;
  std::filesystem::remove_all(base + ".4");
  Write(r, "c");  // reopens the current file, finds it over the limit, rotates
  // "a" survived the failed rotation in the current file and is now in ".1"; "b" was never
  // written.
  EXPECT_EQ(Series(base),
            (std::vector<std::string>{"c", "a", kMissing, kMissing, kMissing, kMissing}));
}

TEST(FileRotator, CloseWithoutFileIsFine) {
  TempDir dir;
  FileRotator r(dir.File("app.log"), kBig, kHour);
  EXPECT_TRUE(r.Close().has_value());
  Write(r, "a");
  EXPECT_TRUE(r.Close().has_value());
  Write(r, "b");
  // A write after Close opens the file again and appends, so "a" is still there.
  EXPECT_EQ(ReadFile(dir.File("app.log")), "ab");
}

}  // namespace
}  // namespace vantorel::log
