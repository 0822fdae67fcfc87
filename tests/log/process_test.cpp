// The real binary's logging: its early lines on standard error (plain and on
// a terminal) and the lines, messages and rotation of its log file.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/running_exporter.hpp"
#include "support/support.hpp"

namespace vantorel::testing {
namespace {

// Group 6 is the message; MessageOf depends on that number, so a group added before it shifts the
// index. The pairs of key=value are optional but the space after them is not, which leaves two
// spaces before the message of an entry without pairs. A fraction of a second may not end in zero:
// ".12" matches, ".120" does not. The last group uses [\s\S] because a dot would stop at a line
// feed.
const std::regex kFileLine(
    "\\[(INFO|WARNING|ERROR|DEBUG)\\] \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{0,8}[1-9])?"
    "(Z|[+-]\\d\\d:\\d\\d)  \\[[^\\]]+\\.(cpp|hpp):\\d+\\]: (\\S+=\\S* )* ([\\s\\S]*)");
const std::regex kTimedPlain(
    "time=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\" level=(info|warning) "
    "msg=\"[^\"]*\"");
// The message is either quoted, with backslash escapes inside, or a bare run without white space.
// The pattern starts at level=, so a line with a time= field in front fails a full match.
const std::regex kPlain("level=(info|warning|error) msg=(\"([^\"\\\\]|\\\\.)*\"|\\S+)");

// Splits at line feeds and keeps empty lines in the middle, but a line feed at the very end adds
// no empty last element: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    // Without a final line feed, end is text.size(), so pos goes one past it and the loop stops.
    pos = end + 1;
  }
  return out;
}

// The log file's entries: a line that starts with "[" begins one; the
// following lines that don't belong to its message.
std::vector<std::string> Entries(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(text)) {
    if (!line.empty() && line[0] == '[') {
      out.push_back(line);
    } else if (!out.empty()) {
      // Joining with the line feed that Lines took away restores the message exactly. A message
      // that ends in a line feed of its own leaves an empty line in the file, and its entry then
      // ends in "\n".
      out.back() += "\n" + line;
    } else {
      ADD_FAILURE() << "log file starts with a loose line: " << line;
    }
  }
  return out;
}

// Returns the text after the header and any pairs. An entry of another shape is recorded as a
// failure and yields "", so the caller's loop carries on.
std::string MessageOf(const std::string& entry) {
  std::smatch m;
  if (!std::regex_match(entry, m, kFileLine)) {
    ADD_FAILURE() << "not a file line: " << entry;
    return "";
  }
  return m[6];
}

bool HasEntry(const std::vector<std::string>& entries, const std::string& level,
              const std::string& message) {
  for (const std::string& e : entries) {
    // rfind with position 0 can match only at the start, which makes it a prefix test. The level
    // is compared first, so MessageOf parses just the entries of that level, and the whole message
    // must be equal.
    if (e.rfind("[" + level + "] ", 0) == 0 && MessageOf(e) == message) return true;
  }
  return false;
}

// The exporter under test with its log file two folders down, which the
// start-up has to make.
ExporterOptions Scene(const std::string& level = "info", const std::string& yaml = "",
                      WaitFor wait = WaitFor::kServing) {
  // Tests whose process is meant to exit during start-up pass WaitFor::kNothing, since it never
  // gets as far as serving.
  return {.yaml = yaml, .logLevel = level, .logFile = "logs/deep/vantorel.log", .wait = wait};
}

TEST(LoggingProcess, EarlyLinesArePlainAndTheRestGoesToTheLogFile) {
  RunningExporter s(Scene());
  Process& p = s.process();
  ASSERT_TRUE(s.ready());
  // Stopping comes before any reading: the checks below need the complete output, the lines of the
  // shutdown included.
  ASSERT_EQ(s.SignalAndWait(SIGTERM), 0) << p.Stderr();

  // Standard error: timed lines until the default set-up, then untimed ones.
  const std::vector<std::string> early = Lines(p.Stderr());
  ASSERT_GE(early.size(), 5u) << p.Stderr();
  size_t timed = 0;
  while (timed < early.size() && std::regex_match(early[timed], kTimedPlain)) ++timed;
  EXPECT_EQ(timed, 3u) << p.Stderr();
  for (size_t i = timed; i < early.size(); ++i) {
    EXPECT_TRUE(std::regex_match(early[i], kPlain)) << early[i];
  }
  const std::string err = p.Stderr();
  // The search text has no line feed in front, which leaves room for a time= field before level=.
  // The two searches after it do start with one and thus demand an untimed line.
  EXPECT_NE(err.find("level=info msg=\"Using config file (from command line): " + s.configPath() +
                     "\"\n"),
            std::string::npos)
      << err;
  // The version message ends in a line feed, which the quoting shows as a backslash and an n
  // inside the quotes; the real line feed comes after the closing quote.
  EXPECT_NE(err.find("\nlevel=info msg=\"vantorel version: 1.0.0\\n\"\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("\nlevel=info msg=\"Using socket path from command line: " + s.socketPath() +
                     "\"\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Stopping Server"), std::string::npos) << "after set-up, lines go to the file";
  EXPECT_EQ(err.find('\x1b'), std::string::npos);

  // Standard output: the stop's text without a line end.
  const std::string out = p.Stdout();
  // "Shutting down server..." is 23 characters long. Without this check a shorter output would
  // make the unsigned subtraction below wrap around.
  ASSERT_GE(out.size(), 23u);
  EXPECT_EQ(out.substr(out.size() - 23), "Shutting down server...");

  const std::vector<std::string> entries = Entries(s.Log());
  for (const std::string& e : entries) {
    EXPECT_TRUE(std::regex_match(e, kFileLine)) << e;
    EXPECT_EQ(e.rfind("[DEBUG]", 0), std::string::npos) << "level info hides debug: " << e;
  }
  const char* stopOrder[] = {"service received signal: terminated", "Stopping Server",
                             "Shutting down server...", "Server gracefully stopped",
                             "Exit exporter server completed"};
  // The position carries over from one wanted message to the next, which is what checks the order;
  // other entries may stand in between. Once a message is missing the position stays at the end,
  // so the ones after it are reported too.
  size_t at = 0;
  for (const char* want : stopOrder) {
    while (at < entries.size() && MessageOf(entries[at]) != want) ++at;
    EXPECT_LT(at, entries.size()) << "missing or out of order: " << want;
  }
  int shutdownLines = 0;
  for (const std::string& e : entries) shutdownLines += MessageOf(e) == "Shutting down server...";
  EXPECT_EQ(shutdownLines, 1);
  EXPECT_TRUE(HasEntry(entries, "INFO", "Runing  vantorel"));
}

TEST(LoggingProcess, UnknownLevelWordWarnsInTheLogFile) {
  RunningExporter s(Scene("Warning"));
  ASSERT_TRUE(s.ready());
  ASSERT_EQ(s.SignalAndWait(SIGTERM), 0) << s.process().Stderr();
  const std::vector<std::string> entries = Entries(s.Log());
  ASSERT_GE(entries.size(), 2u);
  // The level was given as "Warning" but the message shows it in lower case. The size check above
  // guards the two fixed indexes.
  EXPECT_EQ(MessageOf(entries[0]), "unknown log level: warning, use default level: warn");
  EXPECT_EQ(MessageOf(entries[1]), "support level is [debug,info,warn]");
  EXPECT_EQ(entries[0].rfind("[WARNING] ", 0), 0u);
  for (const std::string& e : entries) {
    EXPECT_EQ(e.rfind("[INFO]", 0), std::string::npos) << "level warn hides info: " << e;
  }
}

TEST(LoggingProcess, MultiLineMessagesInTheLogFile) {
  // A port already taken makes the listener fail; "insecure" of the wrong
  // type makes the settings decode fail with a message of several lines.
  ExporterOptions scene = Scene("info", "insecure: maybe\n", WaitFor::kNothing);
  // The port is chosen here, not by the exporter's scene, because the test has to occupy it before
  // the process starts.
  scene.port = FreePort();
  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(scene.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // This socket must stay open until the exporter has exited; closing it earlier would free the
  // port and let the listener succeed.
  ASSERT_EQ(::listen(busy, 1), 0);
  RunningExporter s(scene);
  EXPECT_EQ(s.process().Wait(), 1) << s.process().Stderr();
  ::close(busy);

  const std::string text = s.Log();
  const std::vector<std::string> entries = Entries(text);
  // The loop checks each message only if it turns up; these flags prove that both did.
  bool listenError = false;
  bool unpackError = false;
  for (const std::string& e : entries) {
    const std::string msg = MessageOf(e);
    if (msg.rfind("ListenAndServe Error: ", 0) == 0) {
      listenError = true;
      // The message's own line feed, then the template's: an empty line follows.
      EXPECT_EQ(msg.back(), '\n') << e;
      // The entry already ends in a line feed, so this looks for two in a row and then the "[" of
      // the next entry.
      EXPECT_NE(text.find(e + "\n["), std::string::npos) << text;
    }
    // The prefix spans two lines of the file, which works because Entries has put the lines of one
    // message back together.
    if (msg.rfind("Failed to unpack config: yaml: unmarshal errors:\n  line ", 0) == 0) {
      unpackError = true;
      EXPECT_EQ(e.rfind("[ERROR] ", 0), 0u);
    }
  }
  EXPECT_TRUE(listenError) << text;
  EXPECT_TRUE(unpackError) << text;
}

TEST(LoggingProcess, SizeLimitZeroRotatesEveryLine) {
  RunningExporter s(Scene("info", "  max_size: \"0\"\n"));
  ASSERT_TRUE(s.ready());
  ASSERT_EQ(s.SignalAndWait(SIGTERM), 0) << s.process().Stderr();
  // With a limit of zero a file that holds one line is already over it, so the next line moves it
  // on. The run has to log at least five lines to fill ".1" to ".4" and the current file.
  for (int n = 1; n <= 4; ++n) {
    const std::vector<std::string> entries =
        Entries(ReadFile(s.LogPath() + "." + std::to_string(n)));
    EXPECT_EQ(entries.size(), 1u) << "file ." << n;
  }
  EXPECT_EQ(Entries(s.Log()).size(), 1u);
  // The newest line is in the current file, and the last one logged is the end of the shutdown.
  EXPECT_EQ(MessageOf(Entries(s.Log())[0]), "Exit exporter server completed");
  EXPECT_NE(::access((s.LogPath() + ".5").c_str(), F_OK), 0);
}

TEST(LoggingProcess, InvalidSizeFailsTheStartOnStandardError) {
  RunningExporter s(Scene("info", "  max_size: \"10XB\"\n", WaitFor::kNothing));
  EXPECT_EQ(s.process().Wait(), 1);
  const std::string err = s.process().Stderr();
  // The unit is reported in lower case, "xb" for the "10XB" in the settings.
  EXPECT_NE(err.find("\nlevel=error msg=\"Parsing log size failed: unhandled size name: xb\"\n"),
            std::string::npos)
      << err;
  // The start fails before the log file is made, so the message can be found on standard error
  // alone.
  EXPECT_NE(::access(s.LogPath().c_str(), F_OK), 0);
}

// Runs the binary with standard output and error on a pseudo-terminal;
// returns what the terminal showed, line feeds without the terminal's "\r".
std::string RunOnTerminal(const ExporterProcess& s) {
  int master = -1;
  const std::vector<std::string> argv = s.Argv();
  // In the child, forkpty makes the new terminal its standard input, output and error; the parent
  // reads all of it from master.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char*> args;
    // execv wants pointers to non-const characters. They point into argv's strings, which stay
    // alive until the exec replaces the process.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0);
  std::string seen;
  bool signalled = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    // The short wait of 100 ms lets the loop look at the deadline even while the terminal is
    // silent.
    pollfd pfd{master, POLLIN, 0};
    if (::poll(&pfd, 1, 100) > 0) {
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the child has gone
      seen.append(buf, static_cast<size_t>(n));
    }
    // Searches everything seen so far, as the serving line may arrive split over two reads. The
    // flag keeps the signal to one.
    if (!signalled && seen.find(ExporterProcess::kServingLine) != std::string::npos) {
      EXPECT_TRUE(WaitForPort(s.port()));
      ::kill(pid, SIGTERM);
      signalled = true;
    }
  }
  int status = 0;
  // A child that never reported serving got no SIGTERM, and waitpid would block on it.
  if (!signalled) ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ::close(master);
  EXPECT_TRUE(signalled) << seen;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string out;
  for (const char c : seen) {
    if (c != '\r') out += c;
  }
  return out;
}

TEST(LoggingProcess, EarlyLinesAreColouredOnATerminal) {
  ExporterOptions scene = Scene();
  scene.start = false;  // the terminal needs a start of its own
  const ExporterProcess s(scene);
  const std::string text = RunOnTerminal(s);
  const std::vector<std::string> lines = Lines(text);
  // The level is cut to four letters and coloured, followed by a bracketed counter of at least
  // four digits. The message is padded to 44 characters, then comes one more space.
  const std::regex timed("\x1b\\[(36mINFO|33mWARN)\x1b\\[0m\\[\\d{4,}\\] .{44,} ");
  // The first character may not be "[", which rules out a line with a counter. That one character
  // and the 43 after it make up the same width of 44.
  const std::regex untimed("\x1b\\[(36mINFO|33mWARN|31mERRO)\x1b\\[0m [^\\[][\\s\\S]{43,} ");
  ASSERT_GE(lines.size(), 5u) << text;
  size_t i = 0;
  while (i < lines.size() && std::regex_match(lines[i], timed)) ++i;
  EXPECT_EQ(i, 3u) << text;
  EXPECT_NE(text.find("\x1b[36mINFO\x1b[0m[0000] Using config file (from command line): " +
                      s.configPath()),
            std::string::npos)
      << text;
  // The version message's own line feed is dropped before padding.
  EXPECT_NE(text.find("\x1b[36mINFO\x1b[0m vantorel version: 1.0.0" + std::string(21, ' ') + " \n"),
            std::string::npos)
      << text;
  size_t untimedCount = 0;
  // Standard output shares this terminal, so plain text can follow the coloured lines; the loop
  // ends at the first line without an escape code.
  for (; i < lines.size() && lines[i].rfind("\x1b[", 0) == 0; ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], untimed)) << lines[i];
    ++untimedCount;
  }
  EXPECT_GE(untimedCount, 2u);
}

}  // namespace
}  // namespace vantorel::testing
