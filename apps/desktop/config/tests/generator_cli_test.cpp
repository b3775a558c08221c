// The generator's failures must stop the build with a clear message and leave no broken source.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;

// A status of -1 means that the generator could not be started or was ended by a signal, so it
// can't be taken for the generator's own exit code of 1 or 0.
struct GenRun {
  int status = -1;
  std::string output;
};

GenRun run_generator(const std::string& args) {
  GenRun r;
  // The shell splits args, so a caller has to quote whatever the shell must not interpret, as the
  // 'a-b' case does. Standard error is merged in because fail() prints there and popen captures
  // standard output alone.
  const std::string cmd = std::string(QUENZAR_ASSET_TABLE_GEN) + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) r.output += buf;
  // pclose waits for the child and returns a raw wait status, which has to be decoded before it
  // can be compared with an exit code.
  const int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class GeneratorCli : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's directories.
    dir_ = fs::temp_directory_path() / ("asset-gen-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by an aborted run could still hold old files.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "web");
    fs::create_directories(dir_ / "out");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(GeneratorCli, FailuresAreClearAndKeepThePreviousOutput) {
  // The scan collects regular files alone, so a tree with nothing but a subdirectory must still
  // end in "holds no files".
  fs::create_directories(dir_ / "empty" / "only-a-subdir");
  std::ofstream(dir_ / "web" / "index.html") << "<!doctype html>";
  const fs::path out = dir_ / "out" / "table.cpp";
  struct Case {
    const char* name;
    std::string args;
    const char* message;
  };
  const Case cases[] = {
      {"missing directory", (dir_ / "nope").string() + " " + out.string() + " f", "is not a readable directory"},
      {"a file, not a directory", (dir_ / "web" / "index.html").string() + " " + out.string() + " f",
       "is not a readable directory"},
      {"no files at all", (dir_ / "empty").string() + " " + out.string() + " f", "holds no files"},
      {"output directory missing", (dir_ / "web").string() + " " + (dir_ / "gone" / "t.cpp").string() + " f",
       "cannot write"},
      {"function name not an identifier", (dir_ / "web").string() + " " + out.string() + " 'a-b'",
       "is not an identifier"},
      {"quality out of range", (dir_ / "web").string() + " " + out.string() + " f --quality 12", "--quality"},
      {"missing arguments", (dir_ / "web").string(), "usage:"},
  };
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // first run.
  std::ofstream(out) << "previous";
  for (const Case& c : cases) {
    const GenRun r = run_generator(c.args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.output.find("asset_table_gen: "), std::string::npos) << c.name << ": " << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << ": " << r.output;
    EXPECT_EQ(slurp(out), "previous") << c.name;
  }
  // Checked once after all the cases, over the whole tree, because the temporary file is created
  // beside the output.
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
}

TEST_F(GeneratorCli, WritesTheTableAndReplacesTheOldOne) {
  std::ofstream(dir_ / "web" / "index.html") << "<!doctype html>";
  std::ofstream(dir_ / "web" / "a.js") << "export {};";
  const fs::path out = dir_ / "out" / "table.cpp";
  std::ofstream(out) << "previous";
  const GenRun r = run_generator((dir_ / "web").string() + " " + out.string() + " my_table --quality 1");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string source = slurp(out);
  EXPECT_NE(source.find("const WebAssetTable& my_table()"), std::string::npos);
  // Table paths start at the front-end root with a slash, so web/a.js appears as the literal
  // "/a.js".
  EXPECT_NE(source.find("\"/a.js\""), std::string::npos);
  EXPECT_FALSE(fs::exists(out.string() + ".tmp"));
}

}  // namespace
