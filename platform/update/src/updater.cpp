// The updater: settings read into the module, the release check, the download to a temporary file
// beside the installation while its signature is checked, and the install by rename.
#include "platform/update/updater.hpp"

#include "platform/log/log.hpp"
#include "platform/process/launch_line.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenzar::update {

namespace {

constexpr std::string_view kTarget = "updater";

// Builds a fresh string for each call, where std::strerror may hand out a shared buffer. The value
// of errno is passed in, so take it before any other call can overwrite it.
std::string errno_text(int err) { return std::system_category().message(err); }

// One download or installation at a time in the whole process: two writers beside the same
// file, or a rename while another package is half verified, must never interleave.
std::atomic<bool> g_busy{false};

// Holds g_busy for as long as it lives. The public entry points of Updater take one and the
// *_unguarded methods do not. The flag is not reentrant: a second take() on the same thread fails
// just as it does on another one.
class BusyGuard {
 public:
  static std::optional<BusyGuard> take() {
    bool expected = false;
    // Test and set are one atomic step, so of two threads arriving together exactly one sees false
    // and wins. The loser gets nullopt at once instead of waiting.
    if (!g_busy.compare_exchange_strong(expected, true)) return std::nullopt;
    return BusyGuard();
  }
  // Moving the guard into the returned optional destroys the temporary in take(). Clearing its
  // owns_ keeps that destructor from releasing g_busy while the update is still running.
  BusyGuard(BusyGuard&& o) noexcept : owns_(std::exchange(o.owns_, false)) {}
  BusyGuard& operator=(BusyGuard&&) = delete;
  ~BusyGuard() {
    if (owns_) g_busy.store(false);
  }

 private:
  BusyGuard() = default;
  bool owns_ = true;
};

Error busy_error() { return fail("another update is being downloaded or installed; try again when it has finished"); }

// A file created beside `target`, removed again unless kept.
class TempFile {
 public:
  static Result<TempFile> beside(const std::filesystem::path& target) {
    // The temporary file must share the target's directory, because rename() replaces a file
    // atomically only within one filesystem. For /opt/q.AppImage the pattern is
    // /opt/.q.AppImage.update-XXXXXX, and mkostemp writes the chosen name back into this string.
    std::string pattern =
        (target.parent_path() / fmt::format(".{}.update-XXXXXX", target.filename().string())).string();
    int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("cannot write beside {}: {}", target.string(), errno_text(errno)));
    return TempFile(fd, pattern);
  }
  // A moved-from path is left in an unspecified state, so it is cleared explicitly. Otherwise the
  // source's destructor could unlink the file that now belongs to the new object.
  TempFile(TempFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) { o.path_.clear(); }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  Result<Unit> write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // write() may take only part of the buffer. If 4096 of 10000 bytes are accepted, the loop
      // goes round again with the remaining 5904. EINTR means nothing was written, so the same
      // bytes are offered again.
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(fmt::format("writing {} failed: {}", path_.string(), errno_text(errno)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return Unit{};
  }

  // Executable, on disk and closed; the file stays.
  Result<std::filesystem::path> keep() {
    // mkostemp creates the file readable and writable by its owner only, so the execute bits are
    // added here. The fsync puts the contents on disk before the later rename can make them the
    // installed program.
    if (::fchmod(fd_, 0755) != 0 || ::fsync(fd_) != 0)
      return fail(fmt::format("finishing {} failed: {}", path_.string(), errno_text(errno)));
    // fd_ is given up before the result is looked at, so the destructor cannot close the same
    // number twice. If close fails, path_ is still set and the destructor removes the file.
    int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0) return fail(fmt::format("finishing {} failed: {}", path_.string(), errno_text(errno)));
    // Emptying path_ hands ownership to the caller: from here on the destructor leaves the file in
    // place.
    return std::exchange(path_, {});
  }

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Flushes the directory entry, so that a rename also survives a power loss. Errors are ignored
// because the rename has already taken effect by then.
void sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The version must be signed with the package, so an old package signed by us cannot be
// offered under a new version number: the trusted comment carries "version:<version>".
bool comment_names_version(std::string_view comment, std::string_view version) {
  // Whole words are compared, so "version:1.3.0-rc.1" does not pass for 1.3.0. In "timestamp:1
  // version:1.3.0" the first word ends at 11 and differs, 12 characters are dropped, and the rest
  // matches.
  const std::string wanted = "version:" + std::string(version);
  while (!comment.empty()) {
    auto end = comment.find_first_of(" \t");
    if (comment.substr(0, end) == wanted) return true;
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return false;
}

// Whatever the caller was told, only an AppImage of this program is replaced: the file must be a
// type-2 AppImage and the very image this program runs from (the FUSE mount at APPDIR that holds
// the running executable was mounted from it), so its contents are our package. Asked again right
// before the rename: a file swapped meanwhile (a shell script, another program) is left alone.
Result<Unit> check_replaceable(const std::filesystem::path& target) {
  const auto own = process::own_appimage_checked();
  if (!own.ok())
    return fail(fmt::format("refusing to replace {}: this program does not run from it ({})", target.string(),
                            own.error().message()));
  std::error_code ec;
  // Installation paths are canonical too, so both sides have their symlinks resolved before they
  // are compared. On an error the result is an empty path, and ec is tested first.
  const auto image = std::filesystem::canonical(own.value(), ec);
  if (ec || image != target)
    return fail(fmt::format("refusing to replace {}: it is not the AppImage this program runs from ({})",
                            target.string(), own.value()));
  return Unit{};
}

}  // namespace

Result<Installation> find_installation() {
  const auto appimage = process::own_appimage();
  // Refers to the string inside appimage, which must stay alive while text is used. An unset value
  // and one of only whitespace are treated alike.
  const std::string_view text = appimage ? std::string_view(*appimage) : std::string_view();
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Installation{};
  std::filesystem::path path(text);
  if (!path.is_absolute()) return fail(fmt::format("APPIMAGE is not an absolute path: {}", text));
  std::error_code ec;
  // With symlinks resolved, the temporary file lands beside the real image and the rename replaces
  // that image, not a link pointing to it.
  auto real = std::filesystem::canonical(path, ec);
  if (ec) return fail(fmt::format("the AppImage {} cannot be found: {}", text, ec.message()));
  if (!std::filesystem::is_regular_file(real, ec)) return fail(fmt::format("the AppImage {} is not a file", text));
  return Installation{InstallationKind::AppImage, real};
}

// Takes over ownership of file, which must already be complete and verified. A non-empty file_
// means that this object still has a file to remove.
DownloadedPackage::DownloadedPackage(std::filesystem::path file, std::filesystem::path target, Version version)
    : file_(std::move(file)), target_(std::move(target)), version_(std::move(version)) {}

DownloadedPackage::DownloadedPackage(DownloadedPackage&& o) noexcept
    : file_(std::exchange(o.file_, {})), target_(std::move(o.target_)), version_(std::move(o.version_)) {}

DownloadedPackage& DownloadedPackage::operator=(DownloadedPackage&& o) noexcept {
  // Without this test a self-assignment would unlink the very package it is meant to keep.
  // Otherwise the file held so far is removed before the new one is taken over.
  if (this != &o) {
    if (!file_.empty()) ::unlink(file_.c_str());
    file_ = std::exchange(o.file_, {});
    target_ = std::move(o.target_);
    version_ = std::move(o.version_);
  }
  return *this;
}

DownloadedPackage::~DownloadedPackage() {
  if (!file_.empty()) ::unlink(file_.c_str());
}

// Does not fail on bad settings. The first problem found is logged and stored, and make_updater
// later returns it as its error. Endpoints read before the problem stay in the module but are not
// used.
std::shared_ptr<UpdaterModule> UpdaterModule::from_settings(const nlohmann::json& settings, Transport transport) {
  auto module = std::make_shared<UpdaterModule>();
  module->transport_ = std::move(transport);
  auto problem = [&]() -> std::optional<std::string> {
    if (!settings.is_object()) return "the updater settings are not an object";
    auto endpoints = settings.find("endpoints");
    if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty())
      return "the updater settings have no endpoints";
    for (const auto& e : *endpoints) {
      // The dump replaces invalid UTF-8 instead of throwing, so even a garbled endpoint can be
      // reported.
      if (!e.is_string() || !is_https_url(e.get<std::string>()))
        return fmt::format("the update endpoint {} is not an https URL",
                           e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      module->endpoints_.push_back(e.get<std::string>());
    }
    auto pubkey = settings.find("pubkey");
    if (pubkey == settings.end() || !pubkey->is_string()) return "the updater settings have no public key";
    auto key = decode_public_key_setting(pubkey->get<std::string>());
    if (!key.ok()) return "the updater's public key setting is unusable: " + key.error().message();
    module->key_ = key.value();
    return std::nullopt;
  }();
  if (problem) {
    log::warn(kTarget, "updates are disabled: {}", *problem);
    module->settings_error_ = std::move(problem);
  }
  return module;
}

Result<Updater> UpdaterModule::make_updater(std::string_view current_version, AcceptRelease accept) const {
  if (settings_error_) return fail(*settings_error_);
  auto current = parse_version(current_version);
  if (!current) return fail(fmt::format("the running version \"{}\" is not a version", current_version));
  // The updater gets its own copies of the settings. Its user agent is built from the module's
  // unchanged one, so repeated calls do not pile up versions: "app" and 1.2.0 give "app/1.2.0".
  Updater u;
  u.endpoints_ = endpoints_;
  u.key_ = key_;
  u.transport_ = transport_;
  u.transport_.user_agent = fmt::format("{}/{}", transport_.user_agent, current_version);
  u.current_ = std::move(*current);
  u.accept_ = accept;
  return u;
}

// Endpoints are tried in order, and the first one with a readable manifest decides, even if it
// offers nothing. Only a failed fetch or parse moves on to the next. An empty optional means no
// update; an error means that no endpoint gave a usable manifest.
Result<std::optional<Release>> Updater::check() const {
  std::vector<std::string> errors;
  for (const auto& endpoint : endpoints_) {
    auto text = https_get_text(endpoint, transport_, {transport_.manifest_timeout, transport_.manifest_max_bytes});
    if (!text.ok()) {
      errors.push_back(text.error().message());
      continue;
    }
    auto manifest = parse_manifest(text.value(), current_platform());
    if (!manifest.ok()) {
      errors.push_back(fmt::format("{}: {}", endpoint, manifest.error().message()));
      continue;
    }
    auto& m = manifest.value();
    if (!m.package) return std::optional<Release>();
    // accept_ sets the policy, such as strictly newer or also the same version. An older offer is
    // logged because it is unusual; an equal one that is turned down is passed over silently.
    if (!accept_(m.version, current_)) {
      if (compare_versions(m.version, current_) < 0)
        log::warn(kTarget, "{} offers {}, older than the running {}; not taken", endpoint, m.version.text,
                  current_.text);
      return std::optional<Release>();
    }
    return std::optional<Release>(
        Release{std::move(m.version), current_, std::move(m.notes), std::move(m.pub_date), std::move(*m.package)});
  }
  return fail(fmt::format("{}", fmt::join(errors, "; ")));
}

Result<DownloadedPackage> Updater::download(const Release& release) const {
  auto guard = BusyGuard::take();
  if (!guard) return busy_error();
  return download_unguarded(release);
}

// The package is taken by value, so its destructor deletes the downloaded file on each failure,
// including the busy one. Another attempt needs a new download.
Result<Unit> Updater::install(DownloadedPackage package) const {
  auto guard = BusyGuard::take();
  if (!guard) return busy_error();
  return install_unguarded(std::move(package));
}

Result<Unit> Updater::download_and_install(const Release& release) const {
  // One guard spans both steps, so no other update can slip in between. Calling download() or
  // install() from here would find g_busy already set and return the busy error.
  auto guard = BusyGuard::take();
  if (!guard) return busy_error();
  auto package = download_unguarded(release);
  if (!package.ok()) return package.error();
  return install_unguarded(std::move(package).value());
}

Result<DownloadedPackage> Updater::download_unguarded(const Release& release) const {
  auto installation = find_installation();
  if (!installation.ok()) return installation.error();
  if (installation.value().kind == InstallationKind::SystemPackage)
    return fail(
        "this installation belongs to the system's package manager and replacing it needs root: "
        "install the new release with the package manager");
  const auto& target = installation.value().path;

  const auto& signature = release.package.signature;
  // Key and version are checked before the temporary file is created and before the transfer
  // starts, so a mismatch costs no download.
  auto check = SignatureCheck::begin(key_, signature);
  if (!check.ok()) return check.error();
  if (!comment_names_version(signature.trusted_comment, release.version.text))
    return fail(
        fmt::format("the package's signature is not for version {} (its trusted comment lacks "
                    "\"version:{}\")",
                    release.version.text, release.version.text));

  auto temp = TempFile::beside(target);
  if (!temp.ok()) return temp.error();
  auto& file = temp.value();
  auto got = https_get(release.package.url, transport_, {transport_.package_timeout, transport_.package_max_bytes},
                       [&](std::string_view piece) -> Result<Unit> {
                         // Each piece goes to disk and into the signature check in one pass, so
                         // the package is never held whole in memory. The bytes written are
                         // unproven until finish() succeeds; on an early return TempFile deletes
                         // them.
                         auto written = file.write_all(piece);
                         if (!written.ok()) return written;
                         return check.value().update(piece);
                       });
  if (!got.ok()) return got.error();
  auto verified = check.value().finish();
  if (!verified.ok()) return verified.error();
  auto kept = file.keep();
  if (!kept.ok()) return kept.error();
  return DownloadedPackage(std::move(kept).value(), target, release.version);
}

Result<Unit> Updater::install_unguarded(DownloadedPackage package) const {
  // Must come right before the rename, since the target may have changed since the download. A
  // refusal leaves the target as it was and drops the package.
  if (auto replaceable = check_replaceable(package.target_); !replaceable.ok()) return replaceable.error();
  if (::rename(package.file_.c_str(), package.target_.c_str()) != 0)
    return fail(fmt::format("cannot replace {}: {}", package.target_.string(), errno_text(errno)));
  package.file_.clear();
  // The rename has consumed the temporary name, so file_ was cleared to leave the destructor
  // nothing to unlink. Syncing the parent directory then makes the replacement durable.
  sync_directory(package.target_.parent_path());
  log::info(kTarget, "installed {} over {}", package.version_.text, package.target_.string());
  return Unit{};
}

}  // namespace quenzar::update
