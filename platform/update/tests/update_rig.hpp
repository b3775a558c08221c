#pragma once
// Test rig for the updater: temporary folders, Minisign keys and signatures made with the
// minisign program, and a loopback HTTPS server (https_fake.py) behind a test CA of its own.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace quenzar::update::testing {

namespace fs = std::filesystem;

// Starts argv (argv[0] looked up on PATH) with no input and its standard output discarded.
pid_t spawn(const std::vector<std::string>& argv);

// Runs argv as spawn() does; the exit status, or -1 when it did not end within `timeout` (then it
// is killed).
int run(const std::vector<std::string>& argv, std::chrono::seconds timeout = std::chrono::seconds(30));

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view bytes);
std::string base64(std::string_view bytes);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct MinisignKey {
  fs::path public_file, secret_file;
  std::string public_text;  // the public-key file
  std::string setting() const { return base64(public_text); }
};

MinisignKey make_key(const fs::path& dir, const std::string& name);

// Signs `file` and answers the signature file's text.
std::string sign(const MinisignKey& key, const fs::path& file, const std::string& trusted_comment, bool legacy = false);

class HttpsFake {
 public:
  // Serves the files of `dir`/www; the CA and server certificate are made in `dir`.
  explicit HttpsFake(const fs::path& dir);
  ~HttpsFake();
  HttpsFake(const HttpsFake&) = delete;
  HttpsFake& operator=(const HttpsFake&) = delete;

  const fs::path& root() const { return root_; }
  const fs::path& ca_file() const { return ca_file_; }
  int port() const { return port_; }
  std::string url(std::string_view path) const;

 private:
  fs::path root_, ca_file_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace quenzar::update::testing
