// The store module through the real bridge: values shared between windows and written whole,
// nothing saved beyond what loads again, and a store read back by the next process.
#include "platform/webview/modules/tests/bridge_rig.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenzar::fw::testing {
namespace {

TEST(StoreModule, SharedValuesWrittenWhole) {
  const json loaded = calls(
      "main", {{"plugin:store|load",
                {{"path", "prefs.json"}, {"options", {{"defaults", {{"theme", "dark"}}}, {"autoSave", false}}}}}})[0];
  ASSERT_TRUE(matches(ok("<number>"), loaded)) << loaded;
  const json rid = loaded["ok"];
  run_table({
      {"main", "store|get", {{"rid", rid}, {"key", "theme"}}, ok({"dark", true})},
      {"main", "store|set", {{"rid", rid}, {"key", "volume"}, {"value", 7}}, ok(nullptr)},
      {"main", "store|has", {{"rid", rid}, {"key", "volume"}}, ok(true)},
      {"main", "store|get", {{"rid", rid}, {"key", "nothing"}}, ok({nullptr, false})},
      {"main", "store|keys", {{"rid", rid}}, ok({"theme", "volume"})},
      {"main",
       "store|entries",
       {{"rid", rid}},
       ok(json::array({json::array({"theme", "dark"}), json::array({"volume", 7})}))},
      {"main", "store|length", {{"rid", rid}}, ok(2)},
      {"main", "store|set", {{"rid", rid}}, err("argument key is missing")},
      {"main", "store|save", {{"rid", rid}}, ok(nullptr)},
      {"main",
       "store|load",
       {{"path", "../prefs.json"}},
       err("argument path is refused: the path holds a \".\" or \"..\" name")},
      {"main",
       "store|load",
       {{"path", "sub/prefs.json"}},
       err("argument path is refused: a store name is one plain file name")},
      {"main", "store|get_store", {{"path", "/etc/passwd"}}, err("argument path is refused")},
      {"pill", "store|get_store", {{"path", "never-loaded.json"}}, ok(nullptr)},
  });
  EXPECT_EQ(json::parse(read_text(data_dir() / "stores/prefs.json")), (json{{"theme", "dark"}, {"volume", 7}}));
  // Another window sees the same store; its changes are saved by themselves.
  const json shared = calls("pill", {{"plugin:store|get_store", {{"path", "prefs.json"}}}})[0];
  ASSERT_TRUE(matches(ok("<number>"), shared));
  run_table({
      {"pill", "store|get", {{"rid", shared["ok"]}, {"key", "volume"}}, ok({7, true})},
      {"pill", "store|delete", {{"rid", shared["ok"]}, {"key", "volume"}}, ok(true)},
      {"main", "store|values", {{"rid", rid}}, ok({"dark"})},
      {"main", "store|reset", {{"rid", rid}}, ok(nullptr)},
  });
  const json autosaved = calls("hud", {{"plugin:store|load", {{"path", "auto.json"}}}})[0];
  ASSERT_TRUE(matches(
      ok(nullptr), calls("hud", {{"plugin:store|set", {{"rid", autosaved["ok"]}, {"key", "k"}, {"value", "v"}}}})[0]));
  EXPECT_TRUE(eventually(
      [] { return read_text(data_dir() / "stores/auto.json").find("\"k\": \"v\"") != std::string::npos; }, 5s))
      << "the change was saved by itself";
}

// A store is read back only up to 16 MiB. A set that would make it larger is refused and the store
// keeps what it held; a save of a store grown larger (a large file under large defaults) is refused
// and the file keeps what it held. What was saved reads back.
TEST(StoreModule, NeverSavedBeyondWhatLoads) {
  const std::string three(std::size_t{3} << 20, 'x');
  const json rid =
      calls("hud", {{"plugin:store|load", {{"path", "large.json"}, {"options", {{"autoSave", false}}}}}})[0]["ok"];
  std::vector<Row> rows;
  for (const char* key : {"k1", "k2", "k3", "k4", "k5"})
    rows.push_back({"hud", "store|set", {{"rid", rid}, {"key", key}, {"value", three}}, ok(nullptr)});
  rows.push_back({"hud",
                  "store|set",
                  {{"rid", rid}, {"key", "k6"}, {"value", three}},
                  err("cannot set k6: the store would take 18.0 MiB, more than the 16 MiB it could be read back "
                      "with; the store keeps what it held")});
  rows.push_back({"hud", "store|keys", {{"rid", rid}}, ok({"k1", "k2", "k3", "k4", "k5"})});
  rows.push_back({"hud", "store|save", {{"rid", rid}}, ok(nullptr)});
  rows.push_back({"hud", "store|reload", {{"rid", rid}}, ok(nullptr)});
  rows.push_back({"hud", "store|length", {{"rid", rid}}, ok(5)});
  run_table(rows);

  const fs::path grown = data_dir() / "stores/grown.json";
  write_text(grown, json{{"kept", std::string(std::size_t{14} << 20, 'y')}}.dump());
  const std::string before = read_text(grown);
  const json loaded = calls(
      "hud", {{"plugin:store|load",
               {{"path", "grown.json"}, {"options", {{"defaults", {{"extra", three}}}, {"autoSave", false}}}}}})[0];
  ASSERT_TRUE(matches(ok("<number>"), loaded)) << loaded.dump().substr(0, 200);
  run_table({{"hud",
              "store|save",
              {{"rid", loaded["ok"]}},
              err("cannot save " + grown.string() +
                  ": the store would take 17.0 MiB, more than the 16 MiB it could be read back with; the file keeps "
                  "what it held")}});
  EXPECT_TRUE(read_text(grown) == before) << "the file changed";
  run_table({
      {"hud", "store|delete", {{"rid", loaded["ok"]}, {"key", "extra"}}, ok(true)},
      {"hud", "store|save", {{"rid", loaded["ok"]}}, ok(nullptr)},
  });
  EXPECT_TRUE(json::parse(read_text(grown)) == json::parse(before));
}

// A store file no reader could take is refused with the reason, at once, and left as it is, while
// the other windows' calls go on: one nested a million deep (its value would exhaust a thread's stack
// wherever it is copied or written out), and FIFOs in stores' places, eight at once (each would
// hold a thread of the blocking pool until some writer came).
TEST(StoreModule, AFileNoReaderCouldTakeIsRefusedAndLeftAsItIs) {
  const fs::path stores = data_dir() / "stores";
  const std::string deep = "{\"k\": " + std::string(1000000, '[') + std::string(1000000, ']') + "}";
  write_text(stores / "deep.json", deep);
  std::vector<fs::path> fifos;
  std::vector<int> loads;
  for (int i = 0; i < 8; ++i) {
    fifos.push_back(stores / ("fifo-" + std::to_string(i) + ".json"));
    ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0);
    // From two windows, each with room for four more stores.
    loads.push_back(start_calls(i % 2 ? "pill" : "notification",
                                {{"plugin:store|load", {{"path", fifos.back().filename().string()}}}}));
  }
  run_table({
      {"main",
       "store|load",
       {{"path", "deep.json"}},
       err("the store " + (stores / "deep.json").string() +
           " cannot be read: it nests deeper than 512 levels; the file is left as it is")},
      {"pill", "store|load", {{"path", "prefs.json"}}, ok("<number>")},
  });
  for (const int load : loads)
    EXPECT_TRUE(matches(err("it is a FIFO, not a regular file"), results_of(load, 10s)[0])) << results_of(load, 0s);
  EXPECT_TRUE(read_text(stores / "deep.json") == deep) << "the file was changed";
  for (const auto& fifo : fifos) {
    // A read still waiting in the FIFO (as before the mend) gets its writer and ends.
    if (const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); writer >= 0) ::close(writer);
    fs::remove(fifo);
  }
  fs::remove(stores / "deep.json");
}

// The data folder is the one checked at the start, held open since: a folder put in its place later
// is not used, and a link planted in place of its stores folder is neither read nor written through.
TEST(StoreModule, TheDataFolderCheckedAtTheStartIsTheOneUsed) {
  const fs::path data = data_dir(), aside = data.string() + ".aside";
  const json rid =
      calls("main", {{"plugin:store|load", {{"path", "swap.json"}, {"options", {{"autoSave", false}}}}}})[0]["ok"];
  ASSERT_TRUE(rid.is_number()) << rid;
  run_table({
      {"main", "store|set", {{"rid", rid}, {"key", "who"}, {"value", "ours"}}, ok(nullptr)},
      {"main", "store|save", {{"rid", rid}}, ok(nullptr)},
  });
  // Another folder takes the data folder's place, with stores of its own.
  fs::rename(data, aside);
  write_text(data / "stores/swap.json", R"({"who":"theirs"})");
  write_text(data / "stores/planted.json", R"({"who":"theirs"})");
  run_table({
      {"main", "store|load", {{"path", "planted.json"}}, ok("<number>")},
      {"main", "store|set", {{"rid", rid}, {"key", "who"}, {"value", "still ours"}}, ok(nullptr)},
      {"main", "store|save", {{"rid", rid}}, ok(nullptr)},
      {"main", "store|reload", {{"rid", rid}}, ok(nullptr)},
      {"main", "store|get", {{"rid", rid}, {"key", "who"}}, ok({"still ours", true})},
  });
  const json planted = calls("main", {{"plugin:store|get_store", {{"path", "planted.json"}}}})[0]["ok"];
  run_table({{"main", "store|get", {{"rid", planted}, {"key", "who"}}, ok({nullptr, false})}});
  EXPECT_EQ(json::parse(read_text(aside / "stores/swap.json")), (json{{"who", "still ours"}}));
  EXPECT_EQ(read_text(data / "stores/swap.json"), R"({"who":"theirs"})");
  fs::remove_all(data);
  fs::rename(aside, data);

  // A link in place of the stores folder, to a folder holding a file of ours.
  const fs::path elsewhere = fs::path(getenv("HOME")) / "private";
  write_text(elsewhere / "swap.json", R"({"token":"kept"})");
  write_text(elsewhere / "other.json", R"({"who":"theirs"})");
  fs::rename(data / "stores", data / "stores.kept");
  fs::create_directory_symlink(elsewhere, data / "stores");
  const std::string not_ours = (data / "stores").string() + ": it is not a folder of its own (a link or a file)";
  run_table({
      {"main", "store|save", {{"rid", rid}}, err("cannot use " + not_ours)},
      {"main", "store|load", {{"path", "other.json"}}, err("cannot use " + not_ours)},
  });
  EXPECT_EQ(read_text(elsewhere / "swap.json"), R"({"token":"kept"})");
  fs::remove(data / "stores");
  fs::rename(data / "stores.kept", data / "stores");
  fs::remove_all(elsewhere);
}

// Written here, read back by the next process (the store's restart test runs both in turn).
TEST(StoreAcrossRestart, Write) {
  if (!getenv("QUENZAR_STORE_PHASE")) GTEST_SKIP() << "part of the restart test";
  const json rid = calls("main", {{"plugin:store|load", {{"path", "kept.json"}}}})[0]["ok"];
  ASSERT_TRUE(matches(ok(nullptr), calls("main", {{"plugin:store|set",
                                                   {{"rid", rid}, {"key", "serverUrl"}, {"value", "wss://relay.test"}}},
                                                  {"plugin:store|save", {{"rid", rid}}}})[1]));
}
TEST(StoreAcrossRestart, ReadBack) {
  if (!getenv("QUENZAR_STORE_PHASE")) GTEST_SKIP() << "part of the restart test";
  const json rid = calls("hud", {{"plugin:store|load", {{"path", "kept.json"}}}})[0]["ok"];
  EXPECT_TRUE(matches(ok({"wss://relay.test", true}),
                      calls("hud", {{"plugin:store|get", {{"rid", rid}, {"key", "serverUrl"}}}})[0]));
}

}  // namespace
}  // namespace quenzar::fw::testing
