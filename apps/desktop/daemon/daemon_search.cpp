// The daemon's candidate lists (executable, runtime environment file, addon directory, SQLCipher
// library) and the search that takes the first one inside the installation that no other user could
// have planted.
#include "apps/desktop/daemon/daemon_search.hpp"

#include "apps/desktop/daemon/trusted_path.hpp"
#include "platform/base/text.hpp"

namespace quenzar::daemon {

namespace fs = std::filesystem;

namespace {

struct Candidate {
  fs::path path;
  bool development_only = false;
  // An ordinary place of its own (the user's ~/.quenzar/bin, /usr/local/bin): taken outside the
  // installation too, still only when no other user could have planted it.
  bool own_place = false;
};

bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Where a release build may take things from: the tree the executable sits in (its directory's
// parent), and the AppImage's mount when the executable runs from it.
std::vector<fs::path> installation_roots(const SearchPlaces& places) {
  std::vector<fs::path> roots;
  if (!places.exe_dir) return roots;
  auto exe = check_trusted_path(*places.exe_dir);
  if (exe.outcome != PathCheck::Outcome::Trusted) return roots;
  roots.push_back(exe.resolved.parent_path());
  if (places.appdir && !places.appdir->empty()) {
    auto app = check_trusted_path(*places.appdir);
    if (app.outcome == PathCheck::Outcome::Trusted && inside(exe.resolved, app.resolved)) roots.push_back(app.resolved);
  }
  return roots;
}

SearchResult search(const SearchPlaces& places, const std::vector<Candidate>& candidates) {
  SearchResult out;
  std::optional<std::vector<fs::path>> roots;
  for (const auto& c : candidates) {
    if (c.development_only && !places.development) continue;
    auto check = check_trusted_path(c.path);
    if (check.outcome == PathCheck::Outcome::Missing) continue;
    if (check.outcome == PathCheck::Outcome::Refused) {
      out.refused.push_back(c.path.string() + ": " + check.reason);
      continue;
    }
    if (!places.development && !c.own_place) {
      if (!roots) roots = installation_roots(places);
      bool ok = false;
      for (const auto& root : *roots) ok = ok || inside(check.resolved, root);
      if (!ok) {
        out.refused.push_back(c.path.string() + ": outside the installation");
        continue;
      }
    }
    out.found = c.path;
    return out;
  }
  return out;
}

}  // namespace

std::string sidecar_name() { return std::string("quenzar-daemon-") + kTargetTriple; }

SearchPlaces program_search_places(const std::optional<fs::path>& resource_dir) {
  SearchPlaces p;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) p.exe_dir = exe.parent_path();
  p.resource_dir = resource_dir;
  if (auto home = base::env_text("HOME"); home && !home->empty()) p.home = fs::path(*home);
  if (auto appdir = base::env_text("APPDIR"); appdir && !appdir->empty()) p.appdir = fs::path(*appdir);
#ifdef QUENZAR_DAEMON_DEV_DIR
  p.source_dir = fs::path(QUENZAR_DAEMON_DEV_DIR);
  p.development = true;
#endif
  return p;
}

SearchResult find_daemon_executable(const SearchPlaces& p) {
  std::vector<Candidate> c;
  if (p.exe_dir) {
    c.push_back({*p.exe_dir / "../libexec/quenzar/quenzar-daemon"});
    c.push_back({*p.exe_dir / sidecar_name()});
    c.push_back({*p.exe_dir / "quenzar-daemon"});
  }
  if (p.source_dir) c.push_back({*p.source_dir / "binaries" / sidecar_name(), true});
  if (p.home) c.push_back({*p.home / ".quenzar" / "bin" / "quenzar-daemon", false, true});
  c.push_back({"/usr/local/bin/quenzar-daemon", false, true});
  // The first that exists is taken even when it cannot run: its spawn then fails and says why.
  return search(p, c);
}

SearchResult find_runtime_env_file(const SearchPlaces& p, const std::optional<fs::path>& d) {
  std::vector<Candidate> c;
  if (p.resource_dir) c.push_back({*p.resource_dir / "../../../dist/daemon-runtime.env"});
  if (d) {
    for (const char* rel : {"_up_/_up_/_up_/dist/daemon-runtime.env", "resources/daemon-runtime.env",
                            "resources/_up_/_up_/_up_/dist/daemon-runtime.env", "Resources/daemon-runtime.env",
                            "Resources/_up_/_up_/_up_/dist/daemon-runtime.env"})
      c.push_back({*d / rel});
  }
  if (p.source_dir) c.push_back({*p.source_dir / "../../dist/daemon-runtime.env", true});
  return search(p, c);
}

SearchResult find_native_dir(const SearchPlaces& p) {
  std::vector<Candidate> c;
  if (p.resource_dir) c.push_back({*p.resource_dir / "../../../native/dist"});
  if (p.source_dir) c.push_back({*p.source_dir / "../../../native/dist", true});
  return search(p, c);
}

SearchResult find_sqlcipher_library(const SearchPlaces& p) {
  std::vector<Candidate> c;
  if (p.resource_dir) c.push_back({*p.resource_dir / "../../../dist/sqlcipher/libsqlcipher.so"});
  if (p.source_dir) c.push_back({*p.source_dir / "../../../dist/sqlcipher/libsqlcipher.so", true});
  return search(p, c);
}

}  // namespace quenzar::daemon
