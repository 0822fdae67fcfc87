// Descriptor helpers against real descriptors: pipes, files, /dev/zero.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "util/fd.hpp"

namespace vantorel::util {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  Fd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = Fd(fds[0]);
    write = Fd(fds[1]);
  }
};

// A file with the given content in a fresh folder, both removed afterwards.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char dir[] = "/tmp/vantorel-fd-XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/file";
    Fd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_EQ(WriteAll(fd.get(), content), 0);
  }
  ~TempFile() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, path_;
};

TEST(Fd, ClosesOnceWhenDestroyedMovedOrClosed) {
  Pipe p;
  const int r = p.read.get();
  {
    Fd moved(std::move(p.read));
    EXPECT_EQ(p.read.get(), -1);
    EXPECT_FALSE(p.read.valid());
    EXPECT_EQ(moved.get(), r);
    EXPECT_TRUE(IsOpen(r));
  }
  EXPECT_FALSE(IsOpen(r));

  const int w = p.write.get();
  Fd other;
  other = std::move(p.write);
  EXPECT_EQ(other.get(), w);
  EXPECT_EQ(other.Close(), 0);
  EXPECT_FALSE(other.valid());
  EXPECT_FALSE(IsOpen(w));
  EXPECT_EQ(other.Close(), 0);  // nothing left to close

  // A failing close is reported, and the descriptor is let go all the same.
  Fd stale(w);
  EXPECT_EQ(stale.Close(), EBADF);
  EXPECT_FALSE(stale.valid());
}

TEST(Fd, MoveAssignmentClosesTheOldDescriptor) {
  Pipe a, b;
  const int old = a.read.get();
  a.read = std::move(b.read);
  EXPECT_FALSE(IsOpen(old));
  EXPECT_TRUE(IsOpen(a.read.get()));
}

TEST(WriteAll, WritesEverythingOrReportsErrno) {
  Pipe p;
  // More than a pipe holds at once, so the writes come in parts.
  const std::string big(1 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p.read.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(WriteAll(p.write.get(), big), 0);
  EXPECT_EQ(WriteAll(p.write.get(), ""), 0);
  p.write = Fd();
  reader.join();
  EXPECT_EQ(got.size(), big.size());

  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
  EXPECT_EQ(WriteAll(p.read.get(), "x"), EBADF);  // not open for writing
}

TEST(ReadAll, BoundsAndFailures) {
  const std::string lines = "one\r\ntwo\n\nthree";
  TempFile file(lines);

  struct Case {
    const char* name;
    ReadLimits limits;
    bool ok;
    ReadFailure::Kind kind;
    int err;
  } cases[] = {
      {"unbounded", {}, true, {}, 0},
      {"at the size bound", {.maxBytes = lines.size()}, true, {}, 0},
      {"past the size bound",
       {.maxBytes = lines.size() - 1},
       false,
       ReadFailure::Kind::TooLarge,
       EFBIG},
      {"at the line bound", {.maxLine = 5}, true, {}, 0},  // "three", and "one\r"
      {"past the line bound", {.maxLine = 4}, false, ReadFailure::Kind::LineTooLong, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fd fd(::open(file.path().c_str(), O_RDONLY | O_CLOEXEC));
    const auto got = ReadAll(fd.get(), c.limits);
    if (c.ok) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, lines);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, c.kind);
      EXPECT_EQ(got.error().err, c.err);
    }
  }

  // Endless sources end at the bound.
  Fd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(ReadAll(zero.get(), {.maxBytes = 100'000}).error().kind, ReadFailure::Kind::TooLarge);
  EXPECT_EQ(ReadAll(zero.get(), {.maxLine = 100'000}).error().kind, ReadFailure::Kind::LineTooLong);

  Fd dir(::open(file.dir().c_str(), O_RDONLY | O_CLOEXEC));
  const auto fromDir = ReadAll(dir.get());
  ASSERT_FALSE(fromDir.has_value());
  EXPECT_EQ(fromDir.error().kind, ReadFailure::Kind::System);
  EXPECT_EQ(fromDir.error().err, EISDIR);
}

TEST(ReadAll, ReadsAPipeToItsEnd) {
  Pipe p;
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) EXPECT_EQ(WriteAll(p.write.get(), std::string(1000, 'a')), 0);
    p.write = Fd();
  });
  const auto got = ReadAll(p.read.get());
  writer.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 100'000u);
}

TEST(Exists, AnythingStatSees) {
  TempFile file("");
  EXPECT_TRUE(Exists(file.path()));
  EXPECT_TRUE(Exists(file.dir()));
  EXPECT_TRUE(Exists("/dev/null"));
  EXPECT_FALSE(Exists(file.dir() + "/missing"));
  EXPECT_FALSE(Exists(file.path() + "/below-a-file"));
  EXPECT_FALSE(Exists(""));
}

}  // namespace
}  // namespace vantorel::util
