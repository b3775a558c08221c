// The image module through the real bridge: images from pixels, bytes and resource files, and
// the largest image's pixels reaching the page without holding any window up.
#include "platform/webview/modules/tests/bridge_rig.hpp"

#include <gtest/gtest.h>

namespace quenzar::fw::testing {
namespace {

// The bytes of `list`, a JSON list of numbers.
std::string bytes_from(const json& list) {
  std::string out;
  for (const auto& b : list) out.push_back(static_cast<char>(b.get<int>()));
  return out;
}

TEST(ImageModule, PixelsBytesAndFiles) {
  const json rgba = json::array({255, 0, 0, 255, 0, 0, 255, 128});
  const json made = calls("main", {{"plugin:image|new", {{"rgba", rgba}, {"width", 2}, {"height", 1}}}})[0];
  ASSERT_TRUE(matches(ok("<number>"), made)) << made;
  const json png = png_bytes(3, 2);
  const json decoded = calls("pill", {{"plugin:image|from_bytes", {{"bytes", png}}}})[0];
  ASSERT_TRUE(matches(ok("<number>"), decoded)) << decoded;
  run_table({
      {"main", "image|rgba", {{"rid", made["ok"]}}, ok(uint8array_of(bytes_from(rgba)))},
      {"main", "image|size", {{"rid", made["ok"]}}, ok({{"width", 2}, {"height", 1}})},
      {"pill", "image|size", {{"rid", decoded["ok"]}}, ok({{"width", 3}, {"height", 2}})},
      {"hud", "image|size", {{"rid", made["ok"]}}, err("unknown resource")},
      {"main",
       "image|new",
       {{"rgba", {1, 2, 3}}, {"width", 2}, {"height", 1}},
       err("argument rgba must hold width * height * 4 bytes")},
      {"main",
       "image|new",
       {{"rgba", {1, 2, 3, 256}}, {"width", 1}, {"height", 1}},
       err("argument rgba must be a list of bytes")},
      {"main",
       "image|new",
       {{"rgba", json::array()}, {"width", 20000}, {"height", 1}},
       err("argument width must be between 1 and 16384")},
      {"main", "image|from_bytes", {{"bytes", {1, 2, 3, 4}}}, err("cannot read the image")},
      {"main", "image|from_path", {{"path", icon_file_name()}}, ok("<number>")},
      {"main", "image|from_path", {{"path", "../" + icon_file_name()}}, err("argument path is refused")},
      {"main",
       "image|from_path",
       {{"path", "/etc/hostname"}},
       err("argument path is refused: the path lies outside its folder")},
      {"main", "resources|close", {{"rid", made["ok"]}}, ok(nullptr)},
      {"main", "image|size", {{"rid", made["ok"]}}, err("unknown resource")},
      {"main", "resources|close", {{"rid", made["ok"]}}, err("unknown resource")},
  });
}

// The pixels of the largest image a page may make (4096 x 4096, from a small PNG) are 64 MiB: they
// reach the page as raw bytes, copied away from the main thread, and another window's call is
// answered meanwhile. As a JSON list of numbers they held every window up for seconds.
TEST(ImageModule, TheLargestImageHoldsNoWindowUp) {
  const json made = calls("hud", {{"plugin:image|from_bytes", {{"bytes", png_bytes(4096, 4096)}}}})[0];
  ASSERT_TRUE(matches(ok("<number>"), made)) << made;
  const int pixels = start_calls("hud", {{"plugin:image|rgba", {{"rid", made["ok"]}}}});
  // The bound of a wait, not a speed goal: the old way took the main thread for about 11 s.
  EXPECT_EQ(results_of(start_calls("main", {{"plugin:app|version", json::object()}}), 5s)[0], ok("1.2.0"));
  std::string expected;
  expected.reserve(std::size_t{64} << 20);
  for (int i = 0; i < 4096 * 4096; ++i) expected += "\x33\x66\xcc\xff";  // png_bytes' colour
  EXPECT_EQ(results_of(pixels, 120s)[0], ok(uint8array_of(expected)));
  EXPECT_TRUE(matches(ok(nullptr), calls("hud", {{"plugin:resources|close", {{"rid", made["ok"]}}}})[0]));
}

}  // namespace
}  // namespace quenzar::fw::testing
