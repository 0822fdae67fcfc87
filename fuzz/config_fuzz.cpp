// YAML configuration decoding (yaml-cpp's parser below ours) over arbitrary
// file contents: every text decodes, fails with a message, or both, and
// never throws or faults. A syntax error applies nothing. Now and then the
// text goes through a file, ReadConfigFile, Unpack and LoadConfig, as at
// start-up. Inputs starting with 'W' are web configuration files instead:
// they are refused with a message, or give a record that keeps the
// promises the TLS and authentication sides rely on.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "check.hpp"
#include "config/config.hpp"
#include "config/load.hpp"
#include "config/web_config.hpp"
#include "log/logger.hpp"

using namespace vantorel;
using namespace vantorel::config;

namespace {

bool Same(const Config& a, const Config& b) {
  return a.address == b.address && a.port == b.port && a.metricsPath == b.metricsPath &&
         a.socket.path == b.socket.path && a.logging.level == b.logging.level &&
         a.logging.logPath == b.logging.logPath && a.logging.maxSize == b.logging.maxSize &&
         a.logging.maxAge == b.logging.maxAge;
}

bool IsUnmarshalError(const Error& e) { return e.message.starts_with("yaml: unmarshal errors:"); }

// Loading logs every step, the file's text included: formatted at the
// debug level as in use, then dropped.
class Discard final : public log::Output {
 public:
  Result<size_t> Write(std::string_view bytes) override { return bytes.size(); }
};

// An in-memory file, named through /proc so it opens like any other.
struct Scratch {
  int fd = ::memfd_create("vantorel.yaml", MFD_CLOEXEC);
  std::string path = "/proc/self/fd/" + std::to_string(fd);
};
const Scratch& File() {
  static const Scratch s;
  return s;
}

bool IsBcrypt(const std::string& h) {
  return h.size() == 60 && (h.starts_with("$2a$") || h.starts_with("$2b$") ||
                            h.starts_with("$2x$") || h.starts_with("$2y$"));
}

void CheckWebConfig(std::string_view text) {
  auto r = ParseWebConfig(text, "/etc/web");
  if (!r) {
    FUZZ_CHECK(!r.error().message.empty());
    return;
  }
  const TlsServerConfig& tls = r->tls;
  if (tls.enabled) {
    FUZZ_CHECK(!tls.certFile.empty() || !tls.cert.empty());
    FUZZ_CHECK(!tls.keyFile.empty() || !tls.key.empty());
    FUZZ_CHECK(tls.minVersion <= tls.maxVersion);
    FUZZ_CHECK(tls.clientAuth != ClientAuth::NoClientCert ||
               (tls.clientCaFile.empty() && tls.clientCa.empty()));
  }
  for (const auto& f : {tls.certFile, tls.keyFile, tls.clientCaFile}) {
    FUZZ_CHECK(f.empty() || f.front() == '/');
  }
  for (const auto& c : tls.cipherSuites) FUZZ_CHECK(!c.empty() && !c.starts_with("TLS_"));
  FUZZ_CHECK(!tls.tls13Only || tls.cipherSuites.empty());
  for (const auto& [user, hash] : r->users) FUZZ_CHECK_SHOW(IsBcrypt(hash), user);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::SetOutputForTesting(std::make_shared<Discard>());
  log::SetLevel(log::Level::Debug);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool viaFile = data[0] == 'F';
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 'W') {
    CheckWebConfig(text);
    return 0;
  }

  Config cfg;
  if (auto r = DecodeConfig(text, cfg); !r && !IsUnmarshalError(r.error())) {
    FUZZ_CHECK_SHOW(Same(cfg, DefaultConfig()), r.error().message);
  }
  Settings settings;
  if (auto r = DecodeSettings(text, settings); !r && !IsUnmarshalError(r.error())) {
    FUZZ_CHECK_SHOW(settings.scrapeUri.empty() && !settings.insecure && settings.socketPath.empty(),
                    r.error().message);
  }

  if (viaFile) {
    const Scratch& file = File();
    const std::string& path = file.path;
    FUZZ_CHECK(::ftruncate(file.fd, 0) == 0);
    FUZZ_CHECK(::pwrite(file.fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()));
    auto read = ReadConfigFile(path);
    FUZZ_CHECK(read && *read == text);
    Settings fromFile;
    auto r1 = Unpack(path, fromFile);
    Settings fromText;
    auto r2 = DecodeSettings(text, fromText);
    FUZZ_CHECK(r1.has_value() == r2.has_value());
    FUZZ_CHECK(fromFile.scrapeUri == fromText.scrapeUri && fromFile.insecure == fromText.insecure &&
               fromFile.socketPath == fromText.socketPath);
    // Loading keeps whatever the decoding applied, mismatches or not.
    Config loaded;
    LoadConfig(path, loaded);
    Config decoded;
    (void)DecodeConfig(text, decoded);
    FUZZ_CHECK(Same(loaded, decoded));
  }
  return 0;
}
