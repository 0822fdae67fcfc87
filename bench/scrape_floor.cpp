// The least work one scrape must do, as a yardstick for the exporter's own:
// seven sequential queries of the control socket (connect, send
// "STATS CSV", 64 KiB blocking reads of the listing to its "." line), the
// rows of each family picked by the exporter's rule (object type starting
// with the family's prefix, metric one of its metrics, six fields) and each
// taken row written as `name{labels} value` into one buffer after the
// family's HELP and TYPE lines, and the up family's one line. With gzip the
// buffer is then compressed at level 6 by libdeflate, as the exporter does.
//
// Left out on purpose, since a scrape could in principle do without them:
// sorting, the duplicate, consistency and UTF-8 checks, unquoting and
// escaping, reading and reformatting the numbers (the value is copied as
// the daemon wrote it), deadlines, threads and HTTP.
//
// It runs as a process of its own so that its CPU time can be read from
// /proc like the exporter's, and takes commands on standard input, one a
// line, answering each with one line on standard output:
//   identity | gzip   one scrape; answers the size of the body
//   dump PATH         writes the last identity body to PATH; answers "ok"
//
// Usage: scrape_floor SOCKET
#include <libdeflate.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Family {
  const char* name;
  const char* help;
  const char* instanceLabel;  // "source" or "destination"; nullptr for the up family
  const char* prefix;
  std::vector<std::string_view> metrics;
};

const Family kFamilies[] = {
    {"syslog_ng_source_messages_processed_total",
     "Number of messages processed by this source.",
     "source",
     "src.",
     {"processed"}},
    {"syslog_ng_destination_messages_processed_total",
     "Number of messages processed by this destination.",
     "destination",
     "dst.",
     {"processed"}},
    {"syslog_ng_destination_messages_dropped_total",
     "Number of messages dropped by this destination due to store overflow.",
     "destination",
     "dst.",
     {"dropped"}},
    {"syslog_ng_destination_messages_stored_total",
     "Number of messages currently stored for this destination.",
     "destination",
     "dst.",
     {"stored", "queued"}},
    {"syslog_ng_destination_messages_written_total",
     "Number of messages successfully written by this destination.",
     "destination",
     "dst.",
     {"written"}},
    {"syslog_ng_destination_bytes_stored_total",
     "Bytes of memory currently used to store messages for this destination.",
     "destination",
     "dst.",
     {"memory_usage"}},
    {"syslog_ng_up", "Reads 1 if the syslog-ng server could be reached, else 0.", nullptr, "", {}},
};

// Splits a row (line feed removed) at ";" into exactly six fields.
bool SixFields(std::string_view row, std::string_view (&f)[6]) {
  size_t start = 0;
  for (int i = 0; i < 5; ++i) {
    const size_t semi = row.find(';', start);
    if (semi == std::string_view::npos) return false;
    f[i] = row.substr(start, semi - start);
    start = semi + 1;
  }
  f[5] = row.substr(start);
  return f[5].find(';') == std::string_view::npos && !f[5].empty();
}

void Put(std::string& out, std::string_view s) { out.append(s); }

void AddRow(std::string& out, const Family& fam, std::string_view (&f)[6]) {
  // Label names in sorted order, as the exposition has them: "destination"
  // comes before "id", "source" after it.
  Put(out, fam.name);
  if (std::string_view(fam.instanceLabel) == "destination") {
    Put(out, "{destination=\"");
    Put(out, f[2]);
    Put(out, "\",id=\"");
    Put(out, f[1]);
  } else {
    Put(out, "{id=\"");
    Put(out, f[1]);
    Put(out, "\",source=\"");
    Put(out, f[2]);
  }
  Put(out, "\",type=\"");
  Put(out, f[0]);
  Put(out, "\"} ");
  Put(out, f[5]);
  out += '\n';
}

// One query; each complete row goes to take. False when the socket fails.
template <typename Take>
bool Query(const char* path, std::vector<char>& buf, Take&& take) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, "STATS CSV\n", 10, MSG_NOSIGNAL) != 10) {
    ::close(fd);
    return false;
  }
  std::string carry;  // a row cut by the end of a read
  bool header = true, done = false;
  while (!done) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    std::string_view block(buf.data(), static_cast<size_t>(n));
    while (!block.empty() && !done) {
      const size_t nl = block.find('\n');
      if (nl == std::string_view::npos) {
        carry.append(block);
        break;
      }
      std::string_view line = block.substr(0, nl);
      if (!carry.empty()) {
        carry.append(line);
        line = carry;
      }
      if (header) {
        header = false;
      } else if (!line.empty() && line[0] == '.') {
        done = true;
      } else {
        take(line);
      }
      carry.clear();
      block.remove_prefix(nl + 1);
    }
  }
  ::close(fd);
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: scrape_floor SOCKET\n");
    return 2;
  }
  const char* path = argv[1];
  std::vector<char> buf(1 << 16);
  std::string body, zipped, last;
  libdeflate_compressor* z = libdeflate_alloc_compressor(6);
  char command[4096];
  while (std::fgets(command, sizeof command, stdin)) {
    std::string_view cmd(command);
    if (cmd.ends_with('\n')) cmd.remove_suffix(1);
    if (cmd.starts_with("dump ")) {
      FILE* f = std::fopen(std::string(cmd.substr(5)).c_str(), "w");
      const bool ok = f && std::fwrite(last.data(), 1, last.size(), f) == last.size();
      if (f) std::fclose(f);
      std::printf("%s\n", ok ? "ok" : "failed");
      std::fflush(stdout);
      continue;
    }
    body.clear();
    for (const Family& fam : kFamilies) {
      if (!fam.instanceLabel) {
        const bool up = Query(path, buf, [](std::string_view) {});
        body += "# HELP syslog_ng_up ";
        body += fam.help;
        body += "\n# TYPE syslog_ng_up gauge\nsyslog_ng_up ";
        body += up ? "1\n" : "0\n";
        continue;
      }
      const size_t head = body.size();
      body += "# HELP ";
      body += fam.name;
      body += ' ';
      body += fam.help;
      body += "\n# TYPE ";
      body += fam.name;
      body += " gauge\n";
      const size_t rows = body.size();
      Query(path, buf, [&](std::string_view row) {
        if (!row.starts_with(fam.prefix)) return;
        std::string_view f[6];
        if (!SixFields(row, f)) return;
        for (const std::string_view m : fam.metrics) {
          if (f[4] == m) {
            AddRow(body, fam, f);
            return;
          }
        }
      });
      if (body.size() == rows) body.resize(head);  // an empty family is left out
    }
    size_t size = body.size();
    if (cmd == "gzip") {
      zipped.resize(libdeflate_gzip_compress_bound(z, body.size()));
      size = libdeflate_gzip_compress(z, body.data(), body.size(), zipped.data(), zipped.size());
    } else {
      last.swap(body);  // kept for "dump"; both buffers stay allocated
    }
    std::printf("%zu\n", size);
    std::fflush(stdout);
  }
  libdeflate_free_compressor(z);
  return 0;
}
