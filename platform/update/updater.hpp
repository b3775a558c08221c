#pragma once
// The self-update module. `UpdaterModule` is what the program registers at start-up from the
// configuration's "updater" settings; an `Updater` made from it checks the endpoints for a
// release, downloads the package beside the installed file while verifying its Minisign
// signature, and replaces the installed AppImage in one rename.
// Errors: every operation answers Result with a text for the user; making the module never
// fails (unusable settings become the error of every updater made from it).
// Threading: blocking network and disk work, for a thread of its own; a module and its updaters
// may be used from several threads. Only one download or installation runs in the process at a
// time: a second one is refused while the first runs.
#include "platform/update/http.hpp"
#include "platform/update/manifest.hpp"
#include "platform/update/minisign.hpp"
#include "platform/update/result.hpp"
#include "platform/update/version.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenzar::update {

struct Release {
  Version version;
  Version current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  PlatformPackage package;
};

enum class InstallationKind { AppImage, SystemPackage };

struct Installation {
  InstallationKind kind = InstallationKind::SystemPackage;
  std::filesystem::path path;  // the AppImage file; empty for a system package
};

// An AppImage when this is an AppImage run (process::own_appimage: APPIMAGE counts only when it
// names the type-2 AppImage that APPDIR, holding the running executable, was mounted from), the
// file APPIMAGE names with symbolic links followed; else a system package. An APPIMAGE inherited
// from another AppImage, or beside an extracted AppDir, names a file that is not ours to replace.
// Errors: an APPIMAGE that is not absolute, cannot be found or is not a regular file.
Result<Installation> find_installation();

// A downloaded and verified package in a temporary file beside the file it is to replace.
// Dropped without being installed, it removes its file.
class DownloadedPackage {
 public:
  DownloadedPackage(DownloadedPackage&& other) noexcept;
  DownloadedPackage& operator=(DownloadedPackage&& other) noexcept;
  ~DownloadedPackage();
  const Version& version() const { return version_; }
  const std::filesystem::path& target() const { return target_; }

 private:
  friend class Updater;
  DownloadedPackage(std::filesystem::path file, std::filesystem::path target, Version version);
  std::filesystem::path file_, target_;
  Version version_;
};

class Updater;

class UpdaterModule {
 public:
  // `settings`: {"endpoints": [https URL, ...], "pubkey": Base64 of a Minisign public-key file}.
  static std::shared_ptr<UpdaterModule> from_settings(const nlohmann::json& settings, Transport transport = {});

  // Step one of every use: fails with the settings' problem when they cannot work.
  Result<Updater> make_updater(std::string_view current_version, AcceptRelease accept = accept_newer) const;

  // Why updates cannot work with these settings, when they cannot.
  const std::optional<std::string>& settings_error() const { return settings_error_; }

 private:
  std::vector<std::string> endpoints_;
  PublicKey key_;
  Transport transport_;
  std::optional<std::string> settings_error_;
};

class Updater {
 public:
  // Asks the endpoints in order for the manifest; the first that answers one decides. No release
  // when it has no entry for this platform or offers a version the updater does not accept.
  Result<std::optional<Release>> check() const;

  // Downloads the package beside the installed AppImage and verifies it.
  Result<DownloadedPackage> download(const Release& release) const;
  // Puts a downloaded package in place of the installed file, which must still be the AppImage
  // this program runs from (find_installation's check, asked again): anything else is refused.
  Result<Unit> install(DownloadedPackage package) const;
  // Both, with no other download or installation in between.
  Result<Unit> download_and_install(const Release& release) const;

 private:
  friend class UpdaterModule;
  Updater() = default;
  Result<DownloadedPackage> download_unguarded(const Release& release) const;
  Result<Unit> install_unguarded(DownloadedPackage package) const;

  std::vector<std::string> endpoints_;
  PublicKey key_;
  Transport transport_;
  Version current_;
  AcceptRelease accept_ = accept_newer;
};

}  // namespace quenzar::update
