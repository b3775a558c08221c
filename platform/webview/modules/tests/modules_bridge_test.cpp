// The framework's modules through the real command bridge: four windows (main and the three
// overlays), each showing a small test page that calls module commands with the program's own
// command policy, under a private X server and session bus (the xvfb-session rig). A fake
// notification server, a fake status-notifier watcher and a fake xdg-open stand in for the
// desktop. One table of calls per module, in a file beside the others of this folder: the shape
// of an answer, an argument error, a window the command is not granted to. This file holds what
// concerns the bridge as a whole and the program's modes (the exit and restart probes).
//
// The main loop owns the main thread; the tests run on a thread of their own.
#include "platform/webview/modules/tests/bridge_rig.hpp"

#include "platform/webview/answer_parts.hpp"
#include "platform/webview/modules/modules.hpp"

#include "platform/process/child_env.hpp"
#include "tests/rigs/run_on_main.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fcntl.h>
#include <signal.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <set>
#include <thread>

namespace quenzar::fw::testing {
namespace {

// Answers a page asks for and never fetches are kept within their room, per window and in all (the
// rig allows 80 MiB a window, 144 MiB in all): the call that would pass either is refused with the
// reason, while the other windows' calls, small and large, go on as long as there is room. In a
// process of its own, since the answers stay kept until it ends.
TEST(KeptAnswers, StayWithinTheirRoom) {
  if (!getenv("QUENZAR_PROBE_CAPS")) GTEST_SKIP() << "runs in a process of its own";
  const json png = png_bytes(2048, 2048);  // 16 MiB of pixels
  std::map<std::string, json> image;
  for (const char* window : {"hud", "pill"}) {
    image[window] = calls(window, {{"plugin:image|from_bytes", {{"bytes", png}}}})[0]["ok"];
    ASSERT_TRUE(image[window].is_number()) << window;
  }
  struct Step {
    const char* window;
    int times;
    const char* refusal;  // nullptr: kept
  } steps[] = {
      {"hud", 5, nullptr},  // 80 MiB: the window's room, to the byte
      {"hud", 1, "more than window \"hud\" may keep for its page to fetch: 80.0 MiB at most, 80.0 MiB kept now"},
      {"pill", 4, nullptr},  // 144 MiB in all
      {"pill", 1, "more than the pages may keep to fetch in all: 144.0 MiB at most, 144.0 MiB kept now"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.window);
    for (int i = 0; i < step.times; ++i) {
      // The call as a page makes it that never fetches the parts.
      const json answer =
          raw_call(step.window, "ipc://localhost/plugin%3Aimage%7Crgba", json{{"rid", image[step.window]}}.dump());
      const json text = json::parse(answer.value("text", ""), nullptr, false);
      if (!step.refusal) {
        EXPECT_EQ(answer["status"], 200) << answer;
        EXPECT_EQ(text.value("size", 0u), std::size_t{16} << 20) << answer;
        continue;
      }
      EXPECT_EQ(answer["status"], 400) << answer;
      EXPECT_EQ(text, "command plugin:image|rgba: the answer (16.0 MiB) is " + std::string(step.refusal)) << answer;
    }
  }
  const fs::path downloads = fs::path(getenv("HOME")) / "Downloads";
  const std::string small(AnswerParts::kPartBytes, 's');
  write_text(downloads / "small.bin", small);
  write_text(downloads / "larger.bin", small + "!");
  run_table({
      {"main", "app|version", {}, ok("1.2.0")},
      {"hud", "image|size", {{"rid", image["hud"]}}, ok({{"width", 2048}, {"height", 2048}})},
      {"main", "fs|read_file", {{"path", (downloads / "small.bin").string()}}, ok(uint8array_of(small))},
      {"main",
       "fs|read_file",
       {{"path", (downloads / "larger.bin").string()}},
       err("command plugin:fs|read_file: the answer (0.1 MiB) is more than the pages may keep to fetch in all")},
  });
}

// Every command the policy grants has a handler here, but global shortcuts, which come with their
// own module, and the two file-system keys that name scopes rather than commands.
TEST(Coverage, EveryGrantedCommandIsAnswered) {
  const auto names = modules::module_command_names();
  const std::set<std::string> answered(names.begin(), names.end());
  std::size_t granted = 0;
  for (const auto& [key, entries] : rig_policy().allowed) {
    if (key.starts_with("plugin:global-shortcut|") || key.starts_with("plugin:fs|scope-")) continue;
    ++granted;
    EXPECT_TRUE(answered.count(key)) << key << " is granted but not answered";
  }
  EXPECT_EQ(granted, 166u) << "169 granted commands, three of them global shortcuts";
}

// This process and its children get ENOSYS for openat2, as on a kernel before 5.6 or under a
// sandbox's filter, so that the framework's fallback is what opens files.
bool refuse_openat2() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

const json kUpdaterSettings{{"endpoints", {"https://updates.invalid/latest.json"}}, {"pubkey", "bm90IGEga2V5"}};

// The page ends the program with a status of its own.
int exit_probe() {
  start_calls("main", {{"plugin:process|exit", {{"code", 7}}}});
  std::this_thread::sleep_for(30s);  // the loop ends before this does
  return 1;
}

// Whether the restart probe runs as our own AppImage run (from a real AppImage's mount), or with
// variables that name some other file. Set before the rig starts.
bool g_own_appimage_run = false;

// What the page makes of the run: the package kind it is told, then a restart, which starts the
// program file again without arguments (the AppImage on our own run, else this program).
int restart_probe() {
  const json kind = calls("main", {{"plugin:app|bundle_type", json::object()}})[0];
  if (!matches(ok(g_own_appimage_run ? json("appimage") : json(nullptr)), kind)) {
    std::fprintf(stderr, "bundle_type answered %s\n", kind.dump().c_str());
    return 1;
  }
  start_calls("main", {{"plugin:process|restart", json::object()}});
  std::this_thread::sleep_for(30s);
  return 1;
}

// --store-exit HOW MS NAME: the page sets a value in store NAME (saved by itself 100 ms after a
// change), and MS milliseconds after the answer the program ends HOW, as a user or the session
// ends it.
int store_exit_probe(const std::string& how, int ms, const std::string& name) {
  const json rid = calls("main", {{"plugin:store|load", {{"path", name}}}})[0];
  const json set =
      calls("main", {{"plugin:store|set", {{"rid", rid.value("ok", json())}, {"key", "value"}, {"value", name}}}})[0];
  if (!matches(ok(nullptr), set)) {
    std::fprintf(stderr, "%s: the set answered %s (load %s)\n", name.c_str(), set.dump().c_str(), rid.dump().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (how == "exit") {
    start_calls("main", {{"plugin:process|exit", json::object()}});
  } else if (how == "restart") {
    start_calls("main", {{"plugin:process|restart", json::object()}});
  } else if (how == "sigterm") {
    ::kill(::getpid(), SIGTERM);
  } else if (how == "close") {
    quenzar::test::run_on_main([] {
      for (const auto& label : rig_app().window_labels()) gtk_widget_destroy(GTK_WIDGET(rig_app().window(label)));
    });
  }
  std::this_thread::sleep_for(30s);  // the loop ends before this does
  return 1;
}

// Ends the program in every normal way, soon after a store change it answered, each time in a
// process of its own; the next start reads every value back.
int store_exits(const char* self) {
  struct Row {
    const char* how;
    int ms;
    std::string name() const { return std::string(how) + "-" + std::to_string(ms) + ".json"; }
  };
  std::vector<Row> rows;
  for (const char* how : {"exit", "sigterm", "restart"})
    for (int ms : {0, 50, 200}) rows.push_back({how, ms});
  rows.push_back({"close", 0});
  int failures = 0;
  for (const auto& row : rows) {
    auto command = process::plain_child(self);
    command.args = {"--store-exit", row.how, std::to_string(row.ms), row.name()};
    // The restart starts this program again: it notes that and ends.
    command.env.emplace_back("QUENZAR_PROBE_STARTED_AGAIN", (fs::path(getenv("HOME")) / "restarted").string());
    auto child = process::spawn_child(command);
    const auto ended = child ? process::wait_child(child->pid, 90s) : std::nullopt;
    if (!ended || !ended->success()) {
      std::fprintf(stderr, "FAIL %s: the program did not end by itself with status 0\n", row.name().c_str());
      if (child && !ended) ::kill(child->pid, SIGKILL);
      ++failures;
    }
  }
  RigOptions options;
  options.prepare = [](App& app) { modules::register_build_modules(app, {{"quenzar"}, kUpdaterSettings}); };
  const int read_back = run_rig(1, const_cast<char**>(&self), std::move(options), [&rows] {
    int missing = 0;
    for (const auto& row : rows) {
      const json rid = calls("hud", {{"plugin:store|load", {{"path", row.name()}}}})[0];
      const json got = calls("hud", {{"plugin:store|get", {{"rid", rid.value("ok", json())}, {"key", "value"}}},
                                     {"plugin:resources|close", {{"rid", rid.value("ok", json())}}}})[0];
      const bool kept = got == ok({row.name(), true});
      std::printf("%s %s after %d ms: %s\n", kept ? "ok  " : "FAIL", row.how, row.ms, got.dump().c_str());
      missing += kept ? 0 : 1;
    }
    return missing;
  });
  return failures == 0 && read_back == 0 ? 0 : 1;
}

}  // namespace
}  // namespace quenzar::fw::testing

int main(int argc, char** argv) {
  using namespace quenzar::fw;
  using namespace quenzar::fw::testing;
  // Started again by the restart probe (a restart repeats no argument): say which file was started
  // (this program, or an AppImage whose runtime is this program) and with how many arguments, and
  // nothing else. The store-exit children carry the same record but run with arguments.
  const std::string started_as = fs::read_symlink("/proc/self/exe").filename().string();
  if (const char* record = getenv("QUENZAR_PROBE_STARTED_AGAIN"); record && argc == 1) {
    write_text(record, started_as + " " + std::to_string(argc - 1) + "\n");
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  const std::string mode = argc > 1 ? argv[1] : "";
  const fs::path restarted = fs::path(getenv("HOME")) / "restarted";
  const std::string run = argc > 2 ? argv[2] : "";
  if (mode == "--restart-probe") {
    // ours, not-an-appimage: run by tests/rigs/appimage-session, which set APPIMAGE and APPDIR
    // (its image's runtime is this program; for not-an-appimage the file became a shell script).
    // inherited: APPIMAGE alone, as another AppImage that started us leaves it.
    // extracted: APPDIR a plain folder holding this program, as an extracted AppDir is.
    // root: APPDIR "/".
    g_own_appimage_run = run == "ours";
    if (run == "inherited" || run == "extracted" || run == "root") {
      const fs::path other = fs::path(getenv("HOME")) / "Other Terminal.AppImage";
      write_text(other, std::string("\x7f"
                                    "ELF\x02\x01\x01\x00"
                                    "AI\x02",
                                    11) +
                            "another program");
      fs::permissions(other, fs::perms::owner_all);
      setenv("APPIMAGE", other.c_str(), 1);
      if (run == "extracted")
        setenv("APPDIR", fs::read_symlink("/proc/self/exe").parent_path().c_str(), 1);
      else if (run == "root")
        setenv("APPDIR", "/", 1);
      else
        unsetenv("APPDIR");
    }
    setenv("QUENZAR_PROBE_STARTED_AGAIN", restarted.c_str(), 1);
  }
  if (getenv("QUENZAR_PROBE_NO_OPENAT2") && !refuse_openat2()) {
    std::perror("seccomp");
    return 1;
  }
  RigOptions options;
  options.launch_args = {"quenzar://start?from=probe"};
  options.prepare = [](App& app) { modules::register_build_modules(app, {{"quenzar"}, kUpdaterSettings}); };
  options.setup = [](App& app) {
    if (auto r = modules::register_setup_modules(app, {{"quenzar"}, kUpdaterSettings}); !r)
      throw std::runtime_error(r.error().full());
    lend_program_parts(app);
  };
  // The read commands the configuration grants without a scope, given the path command's scope.
  if (getenv("QUENZAR_PROBE_FS_SCOPE"))
    options.adjust_policy = [](CommandPolicy& policy) {
      for (const char* c : {"plugin:fs|exists", "plugin:fs|mkdir", "plugin:fs|read_dir", "plugin:fs|read_text_file",
                            "plugin:fs|read_text_file_lines"})
        policy.allowed[c].front().scope_key = 2;
    };
  if (mode == "--store-exits") return store_exits(argv[0]);
  if (mode == "--store-exit" && argc > 4) {
    const int status = run_rig(1, argv, std::move(options),
                               [how = std::string(argv[2]), ms = std::atoi(argv[3]), name = std::string(argv[4])] {
                                 return store_exit_probe(how, ms, name);
                               });
    return status;
  }
  if (mode == "--exit-probe") {
    const int status = run_rig(1, argv, std::move(options), exit_probe);
    std::printf("exit status %d\n", status);
    return status == 7 ? 0 : 1;
  }
  if (mode == "--restart-probe") {
    const int status = run_rig(1, argv, std::move(options), restart_probe);
    const std::string expected =
        (g_own_appimage_run ? fs::path(getenv("APPIMAGE")).filename().string() : started_as) + " 0\n";
    const bool again = eventually([&] { return read_text(restarted) == expected; }, 10s);
    std::printf("exit status %d, started again: %s\n", status, again ? "yes" : read_text(restarted).c_str());
    return status == 0 && again ? 0 : 1;
  }
  return run_rig(argc, argv, std::move(options), [] { return RUN_ALL_TESTS(); });
}