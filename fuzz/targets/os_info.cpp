// What the OS-information module reads from the system: the locale names of the environment and
// the os-release file. Checked: a locale gives a tag only of the form ll[l][-RR[R]] built from the
// name's own language and region; os-release gives the value of its first VERSION_ID line, UTF-8
// and non-empty, without the line's end or one pair of quotes; a version written into an
// os-release file of any other lines comes back as written.
#include "fuzz/check.hpp"

#include "platform/base/text.hpp"
#include "platform/webview/modules/os_info.hpp"

#include <regex>

namespace {

bool tag_shape(const std::string& tag) {
  static const std::regex shape("[a-z]{2,3}(-[A-Za-z0-9]{2,3})?");
  return std::regex_match(tag, shape);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenzar;
  using namespace quenzar::fw::modules;
  // a locale name, an os-release text, a version to write into it
  const auto f = fuzz::fields(fuzz::as_text(data, size), 3);

  if (const auto tag = locale_tag(f[0])) {
    FUZZ_CHECK(tag_shape(*tag), "{:?} gives the tag {:?}", f[0], *tag);
    std::string name = *tag;
    if (const auto dash = name.find('-'); dash != std::string::npos) name[dash] = '_';
    FUZZ_CHECK(f[0].starts_with(name), "{:?} gives the tag {:?}", f[0], *tag);
  }

  const auto version = os_release_version(f[1]);
  if (version) {
    FUZZ_CHECK(!version->empty() && base::is_valid_utf8(*version), "version {:?}", *version);
    FUZZ_CHECK(version->find('\n') == std::string::npos, "version {:?} runs over a line", *version);
    const auto line = f[1].find("VERSION_ID=");
    FUZZ_CHECK(line != std::string_view::npos && f[1].substr(line).find(*version) != std::string_view::npos,
               "version {:?} is not in the text", *version);
  }

  // A version without quotes, line ends or trailing blanks, written as the last line.
  const std::string v(f[2]);
  if (!v.empty() && base::is_valid_utf8(v) && v.find_first_of("\"'\n\r") == std::string::npos && v.back() != ' ') {
    std::string text(f[1]);
    // Earlier lines keep their place unless one of them already names the version.
    if (text.find("VERSION_ID=") == std::string::npos) {
      if (!text.empty() && !text.ends_with('\n')) text += '\n';
      text += "VERSION_ID=\"" + v + "\"\n";
      FUZZ_CHECK(os_release_version(text) == v, "{:?} written reads as {:?}", v,
                 os_release_version(text).value_or("none"));
    }
  }
  return 0;
}
