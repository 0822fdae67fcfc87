// The built binary started with configuration files of every bad kind: the
// start-up always goes on to serve, and the lines of loadConfig (standard
// error) and Unpack (log file) say what happened.
//
// A file that applies nothing leaves the built-in defaults in force:
// 0.0.0.0:9068 and a log file under /var/log. So each run gets a private
// network and a private /var/log (a temp folder bound over it) in its own
// namespaces; nothing on the host is touched.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/running_exporter.hpp"
#include "support/support.hpp"

namespace vantorel::testing {
namespace {

bool Root() { return ::geteuid() == 0; }

std::vector<std::string> UnshareArgs() {
  if (Root()) return {"unshare", "--mount", "--net"};
  return {"unshare", "--user", "--map-root-user", "--mount", "--net"};
}

bool SandboxWorks() {
  static const bool works = [] {
    auto args = UnshareArgs();
    args.insert(args.end(), {"sh", "-c", "mount --bind /tmp /var/log"});
    return Run(args).status == 0;
  }();
  return works;
}

struct Outcome {
  int status = -1;
  bool served = false;
  std::string err;  // standard error
  std::string log;  // the log file
};

class Sandbox {
 public:
  Sandbox() { ::chmod(dir_.path().c_str(), 0755); }
  const TempDir& dir() const { return dir_; }

  // Starts the binary with `--config path`, waits until it serves, stops
  // it with SIGTERM. As another user when `nobody` is set (root only).
  Outcome Run(const std::string& config, bool nobody = false) {
    // A fresh /var/log for each run, writable whoever runs the binary.
    const std::string varLog = dir_.File("varlog" + std::to_string(runs_++));
    ::mkdir(varLog.c_str(), 0777);
    ::chmod(varLog.c_str(), 0777);
    std::vector<std::string> args = UnshareArgs();
    args.insert(args.end(),
                {"sh", "-c", "mount --bind \"$1\" /var/log && shift && exec \"$@\"", "sh", varLog});
    if (nobody) {
      args.insert(args.end(),
                  {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    // Not the exporter launcher: the file under test is the whole config,
    // and the binary runs inside the namespaces above.
    args.insert(args.end(),
                {BinaryPath(), "--config", config, "--socket.path", dir_.File("s.ctl")});
    Process p(args, {}, dir_.path());
    Outcome o;
    o.served = p.WaitForStdout("Listening and serving");
    p.Signal(SIGTERM);
    o.status = p.Wait();
    o.err = p.Stderr();
    o.log = ReadFile(varLog + "/orvik-exporter/vantorel.log");
    return o;
  }

 private:
  TempDir dir_;
  int runs_ = 0;
};

// The part of standard error written by loadConfig.
std::string LoadConfigLines(const std::string& err) {
  const size_t from = err.find("level=info msg=\"Attempting to load config from: ");
  const size_t to = err.find("level=info msg=\"Using socket path from command line: ");
  if (from == std::string::npos || to == std::string::npos || to < from) return err;
  return err.substr(from, to - from);
}

// Whether the log file has the message at that level ("[ERROR] <time>
// [<caller>]:  <message>").
bool Logged(const std::string& log, const std::string& level, const std::string& msg) {
  for (size_t at = 0; (at = log.find("]:  " + msg + "\n", at)) != std::string::npos; ++at) {
    const size_t start = log.rfind("\n[", at);
    const size_t lineStart = start == std::string::npos ? 0 : start + 1;
    if (log.compare(lineStart, level.size() + 2, "[" + level + "]") == 0) return true;
  }
  return false;
}

struct LogLine {
  std::string level;
  std::string msg;
};

struct Case {
  std::string name;
  std::string path;
  std::vector<std::string> stderrLines;  // after "Attempting to load config from"
  std::vector<LogLine> logLines;
  bool nobody = false;
};

void Check(Sandbox& box, const Case& tc) {
  SCOPED_TRACE(tc.name);
  const Outcome o = box.Run(tc.path, tc.nobody);
  EXPECT_TRUE(o.served) << o.err;
  EXPECT_EQ(o.status, 0) << o.err;
  std::string want = "level=info msg=\"Attempting to load config from: " + tc.path + "\"\n";
  for (const auto& l : tc.stderrLines) want += l + "\n";
  EXPECT_EQ(LoadConfigLines(o.err), want);
  for (const auto& l : tc.logLines) {
    EXPECT_TRUE(Logged(o.log, l.level, l.msg)) << l.msg << "\nin:\n" << o.log;
  }
  if (tc.logLines.empty()) {
    EXPECT_EQ(o.log.find("unpack"), std::string::npos) << o.log;
  }
}

const char kDefaultsLine[] =
    "level=info msg=\"Server config: Address=0.0.0.0, Port=9068, MetricsPath=/metrics, "
    "SocketPath=/var/lib/syslog-ng/syslog-ng.ctl\"";

TEST(StartUp, BadConfigurationFilesNeverStopIt) {
  if (!SandboxWorks()) GTEST_SKIP() << "no mount and network namespaces here";
  Sandbox box;
  const TempDir& d = box.dir();

  std::string deep = "log: " + std::string(1000, '[') + "\n";
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 40; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += (j ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  bomb += "log: *a40\n";
  std::mt19937 rng(7);
  std::string garbage = "port: 1\n\xFF";
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>(rng() & 0xFF);

  const std::string syntax = d.Write("syntax.yaml", "address: 127.0.0.1\nport: 1\n bad: [\n");
  const std::string huge = d.Write("huge.yaml", "port: 1\n" + std::string(2 << 20, '#'));
  const std::string deepPath = d.Write("deep.yaml", deep);
  const std::string bombPath = d.Write("bomb.yaml", bomb);
  const std::string garbagePath = d.Write("garbage.yaml", garbage);
  const std::string empty = d.Write("empty.yaml", "");
  const std::string comments = d.Write("comments.yaml", "# nothing set here\n\n");
  const std::string folder = d.File("folder.yaml");
  ::mkdir(folder.c_str(), 0755);
  const std::string missing = d.File("missing.yaml");

  auto parseFailure = [](const std::string& path, const std::string& err) {
    return std::vector<std::string>{
        "level=error msg=\"Failed to parse config file " + path + ": " + err + "\"",
        "level=info msg=\"Using default configuration\""};
  };
  auto readFailure = [](const std::string& path, const std::string& err) {
    return std::vector<std::string>{
        "level=error msg=\"Failed to read config file " + path + ": " + err + "\"",
        "level=info msg=\"Using default configuration\""};
  };
  auto unpackFailure = [](const std::string& err) {
    return std::vector<LogLine>{{"ERROR", "Failed to unpack config: " + err},
                                {"INFO", "Use default config"}};
  };

  const std::vector<Case> cases = {
      {"syntax error", syntax, parseFailure(syntax, "yaml: line 3: illegal map value"),
       unpackFailure("yaml: line 3: illegal map value")},
      {"directory", folder, readFailure(folder, "read " + folder + ": is a directory"),
       unpackFailure("yaml: input error: read " + folder + ": is a directory")},
      {"huge file", huge, readFailure(huge, "read " + huge + ": file too large"),
       unpackFailure("yaml: input error: read " + huge + ": file too large")},
      {"deep nesting", deepPath, parseFailure(deepPath, "yaml: line 1: exceeded max depth of 200"),
       unpackFailure("yaml: line 1: exceeded max depth of 200")},
      {"alias bomb",
       bombPath,
       parseFailure(
           bombPath,
           "yaml: unmarshal errors:\\n  line 41: cannot unmarshal !!seq into logger.Config"),
       {}},
      {"binary garbage", garbagePath, parseFailure(garbagePath, "yaml: line 2: invalid UTF-8 text"),
       unpackFailure("yaml: line 2: invalid UTF-8 text")},
      {"empty file",
       empty,
       {"level=info msg=\"Successfully loaded config from: " + empty + "\"", kDefaultsLine},
       unpackFailure("EOF")},
      {"comments only",
       comments,
       {"level=info msg=\"Successfully loaded config from: " + comments + "\"", kDefaultsLine},
       unpackFailure("EOF")},
      {"missing file",
       missing,
       {"level=warning msg=\"Config file " + missing + " not found, using default configuration\""},
       {{"ERROR", missing + " file not found"}}},
  };
  for (const auto& tc : cases) Check(box, tc);
}

TEST(StartUp, UnreadableFile) {
  if (!Root()) GTEST_SKIP() << "needs root to run the binary as another user";
  if (!SandboxWorks()) GTEST_SKIP() << "no mount and network namespaces here";
  Sandbox box;
  const std::string path = box.dir().Write("locked.yaml", "port: 1\n");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const std::string denied = "open " + path + ": permission denied";
  Check(box, {"no read permission",
              path,
              {"level=error msg=\"Failed to read config file " + path + ": " + denied + "\"",
               "level=info msg=\"Using default configuration\""},
              {{"ERROR", "Failed to open config file: " + denied},
               {"ERROR", "Failed to unpack config: " + denied},
               {"INFO", "Use default config"}},
              true});
}

TEST(StartUp, FileAppliesOverDefaults) {
  // Real values (no sandbox needed): the mismatched port keeps its default
  // while every other key applies, and the settings keys reach Unpack.
  // "maybe" stands on line 8 of the file.
  RunningExporter e({.yaml = "socket:\n  path: /run/x.ctl\ninsecure: maybe\n",
                     .logLevel = "info",
                     .wait = WaitFor::kLine});
  ASSERT_TRUE(e.ready());
  EXPECT_EQ(e.SignalAndWait(SIGTERM), 0);
  const std::string path = e.configPath();
  const int port = e.port();
  EXPECT_EQ(LoadConfigLines(e.process().Stderr()),
            "level=info msg=\"Attempting to load config from: " + path +
                "\"\n"
                "level=info msg=\"Successfully loaded config from: " +
                path +
                "\"\n"
                "level=info msg=\"Server config: Address=127.0.0.1, Port=" +
                std::to_string(port) + ", MetricsPath=/metrics, SocketPath=/run/x.ctl\"\n");
  const std::string text = e.Log();
  EXPECT_TRUE(Logged(text, "ERROR",
                     "Failed to unpack config: yaml: unmarshal errors:\n  line 8: cannot "
                     "unmarshal !!str `maybe` into bool"))
      << text;
  EXPECT_TRUE(Logged(text, "INFO", "Use default config")) << text;
}

TEST(StartUp, EmptyLogKeyEndsItOnTheSizeLimit) {
  // "log" with nothing under it empties the whole logging sub-record; the
  // empty size limit then fails the set-up before anything is opened.
  // Its own file: the exporter launcher always writes a log_path.
  TempDir d;
  const std::string path =
      d.Write("c.yaml", "address: 127.0.0.1\nport: " + std::to_string(FreePort()) + "\nlog:\n");
  const RunResult r =
      testing::Run({BinaryPath(), "--config", path, "--socket.path", d.File("s.ctl")}, {});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("level=info msg=\"Successfully loaded config from: " + path + "\""),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("level=error msg=\"SetUp error: "), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Listening and serving"), std::string::npos);
}

}  // namespace
}  // namespace vantorel::testing
