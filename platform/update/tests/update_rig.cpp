// The updater rig: child programs with a time limit, temporary folders, Minisign keys and
// signatures, and the HTTPS fake started on a port the system picks.
#include "platform/update/tests/update_rig.hpp"

#include <openssl/evp.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs command-line tools as child processes and turns the files they leave behind into test
// fixtures. spawn starts a child and run polls one against a deadline; make_key, sign and the
// HttpsFake constructor go through them, and a tool that fails becomes a std::runtime_error. The
// HTTPS server is the one child that outlives the call that started it: the constructor waits for
// its port file, and the destructor kills and reaps it.
extern char** environ;

namespace quenzar::update::testing {

pid_t spawn(const std::vector<std::string>& args) {
  // The pointers borrow the strings of args, which must stay alive until the child is started; the
  // list ends in a null pointer, as exec requires.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Reading /dev/null gives end of file at once, so a tool that asks a question cannot hang on the
  // terminal. Standard error stays inherited, so a tool's complaints show in the test output.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself instead of setting errno.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

int run(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  pid_t pid = spawn(argv);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait ends soon; it reaps the child, which would
      // otherwise stay a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Death by a signal gives -1 too, just as a timeout does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty string, not an exception.
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // appends: 5 bytes need 4 * 2 + 1 = 9. It returns 8, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "quenzar-update-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has filled in the X's in place, so pattern now holds the real name.
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

MinisignKey make_key(const fs::path& dir, const std::string& name) {
  MinisignKey key{dir / (name + ".pub"), dir / (name + ".key"), {}};
  // -W makes a key without a password, so nothing prompts.
  if (run({"minisign", "-G", "-f", "-W", "-p", key.public_file, "-s", key.secret_file}) != 0)
    throw std::runtime_error("minisign -G failed");
  key.public_text = read_file(key.public_file);
  return key;
}

std::string sign(const MinisignKey& key, const fs::path& file, const std::string& trusted_comment, bool legacy) {
  fs::path out = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S", "-W", "-s", key.secret_file, "-m",
                                   file,       "-x", out,  "-t", trusted_comment};
  if (legacy) argv.push_back("-l");
  if (run(argv) != 0) throw std::runtime_error("minisign -S failed");
  return read_file(out);
}

HttpsFake::HttpsFake(const fs::path& dir) : root_(dir / "www"), ca_file_(dir / "ca.pem") {
  fs::create_directories(root_);
  const std::string d = dir.string();
  // url() addresses the server by IP, so the certificate needs the IP entry for host name
  // verification to succeed.
  write_file(dir / "server.ext",
             "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       d + "/ca.key", "-out", ca_file_, "-days", "2", "-subj", "/CN=Updater Test CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "/server.key",
       "-out", d + "/server.csr", "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", ca_file_, "-CAkey", d + "/ca.key", "-CAcreateserial",
       "-days", "2", "-extfile", d + "/server.ext", "-out", d + "/server.pem"},
  };
  // The order matters: the last step signs the second's request with the first's CA.
  for (const auto& step : steps)
    if (run(step) != 0) throw std::runtime_error("making the test certificates failed");

  const fs::path port_file = dir / "port";
  pid_ = spawn({"/usr/bin/python3", QUENZAR_HTTPS_FAKE, root_, d + "/server.pem", d + "/server.key", port_file, "300"});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!fs::exists(port_file)) {
    if (std::chrono::steady_clock::now() > deadline) {
      // A constructor that throws gets no destructor call, so the child has to be ended here.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      throw std::runtime_error("the HTTPS fake did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  port_ = std::stoi(read_file(port_file));
}

HttpsFake::~HttpsFake() {
  // kill with pid -1 would signal every process this user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string HttpsFake::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

}  // namespace quenzar::update::testing
