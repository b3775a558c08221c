// Accelerator notations and the page's shortcut record.
#include "apps/desktop/shortcuts/accelerator.hpp"
#include "apps/desktop/shortcuts/shortcut_arg.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quenzar::shortcuts {
namespace {

// Runs one table of accelerators through parse_accelerator and to_gnome_accelerator, so the two
// notations are held to accepting the same inputs. The next test checks the other fields of a
// GNOME entry, and the last feeds JSON to the shortcut decoder, first directly and then through
// decode_arg as a list.
TEST(Accelerator, PortalTriggerAndGnomeBinding) {
  // The rows fix the modifier order whatever order was typed, and fold repeats: "Shift+Alt+Enter"
  // gives ALT+SHIFT+Return, "ctrl+CTRL+a" gives CTRL+a. A plus sign can be the key itself, as in
  // "Super+Ctrl++", but "Ctrl++A" is refused.
  struct Case {
    std::string accelerator;
    std::optional<std::string> trigger;  // nothing: neither notation can express it
    // Compared only when an entry comes back, so the refused rows leave it empty.
    std::string gnome;
  } cases[] = {
      {"CmdOrCtrl+Shift+N", "CTRL+SHIFT+n", "<Control><Shift>n"},
      {"CommandOrControl+Alt+R", "CTRL+ALT+r", "<Control><Alt>r"},
      {"Shift+Alt+Enter", "ALT+SHIFT+Return", "<Alt><Shift>Return"},
      {"Super+Ctrl++", "CTRL+LOGO+plus", "<Control><Super>plus"},
      {"Cmd+K", "LOGO+k", "<Super>k"},
      {"command+meta+k", "LOGO+k", "<Super>k"},
      {"ctrl+CTRL+a", "CTRL+a", "<Control>a"},
      {"Option+Control+Backspace", "CTRL+ALT+BackSpace", "<Control><Alt>BackSpace"},
      {"A", "a", "a"},
      {"7", "7", "7"},
      {"Ctrl+/", "CTRL+slash", "<Control>slash"},
      {"Alt+Space", "ALT+space", "<Alt>space"},
      {"Ctrl+plus", "CTRL+plus", "<Control>plus"},
      {"Shift+Tab", "SHIFT+Tab", "<Shift>Tab"},
      {"Ctrl+'", "CTRL+apostrophe", "<Control>apostrophe"},
      {"Ctrl+,", "CTRL+comma", "<Control>comma"},
      {"Ctrl+-", "CTRL+minus", "<Control>minus"},
      {"Ctrl+.", "CTRL+period", "<Control>period"},
      {"Ctrl+;", "CTRL+semicolon", "<Control>semicolon"},
      {"Ctrl+=", "CTRL+equal", "<Control>equal"},
      {"Ctrl+[", "CTRL+bracketleft", "<Control>bracketleft"},
      {"Ctrl+\\", "CTRL+backslash", "<Control>backslash"},
      {"Ctrl+]", "CTRL+bracketright", "<Control>bracketright"},
      {"Ctrl+`", "CTRL+grave", "<Control>grave"},
      // Not expressible: lower-case key words, function keys, a lone modifier, unknown words,
      // the capitalised Plus, dangling or lone "+", non-ASCII keys and the empty text.
      {"Ctrl+space", std::nullopt, ""},
      {"Ctrl+enter", std::nullopt, ""},
      {"Ctrl+F5", std::nullopt, ""},
      {"Ctrl+Shift", std::nullopt, ""},
      {"Hyper+A", std::nullopt, ""},
      {"Ctrl+Plus", std::nullopt, ""},
      {"Ctrl+", std::nullopt, ""},
      {"Ctrl++A", std::nullopt, ""},
      {"+", std::nullopt, ""},
      {"++", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"Ctrl+*", std::nullopt, ""},
      {"Ctrl+(", std::nullopt, ""},
      {"Ctrl+\u00e9", std::nullopt, ""},
      {"Ctrl+Escape", std::nullopt, ""},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(parse_accelerator(k.accelerator), k.trigger) << k.accelerator;
    auto entry = to_gnome_accelerator("P ", {"note", k.accelerator, "Take a note"});
    // A mismatch ends the whole test here, so later rows do not run; it also keeps the binding
    // check below from being skipped unnoticed.
    ASSERT_EQ(entry.has_value(), k.trigger.has_value()) << k.accelerator;
    if (entry) {
      EXPECT_EQ(entry->binding, k.gnome) << k.accelerator;
    }
  }
}

TEST(Accelerator, GnomeEntryCarriesTheShortcut) {
  // The first argument is a command prefix that already has its quoting and its "="; the id is
  // appended with nothing between, giving --global-shortcut=note.
  auto entry = to_gnome_accelerator("'/opt/My Q/q' --global-shortcut=", {"note", "Ctrl+Alt+N", "Take a note"});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->id, "note");
  EXPECT_EQ(entry->name, "Take a note");
  EXPECT_EQ(entry->command, "'/opt/My Q/q' --global-shortcut=note");
  EXPECT_EQ(entry->binding, "<Control><Alt>n");
}

TEST(PortalShortcutArgument, ObjectsOrTriplesOfStrings) {
  using json = nlohmann::json;
  struct Case {
    // In nlohmann::json, nested braces made up of pairs that start with a string become an object;
    // the array rows say json::array to be explicit.
    json value;
    std::string want;  // "id|accelerator|description", or the problem
  } cases[] = {
      {{{"id", "note"}, {"accelerator", "Ctrl+N"}, {"description", "Note"}, {"extra", 1}}, "note|Ctrl+N|Note"},
      {json::array({"record", "Ctrl+R", "Record"}), "record|Ctrl+R|Record"},
      {{{"id", "note"}, {"description", "Note"}}, "missing field `accelerator`"},
      {{{"id", 5}, {"accelerator", "Ctrl+N"}, {"description", "Note"}},
       "invalid type for field `id`: expected a string"},
      {json::array({"note", "Ctrl+N"}), "invalid length 2, expected struct PortalShortcut with 3 elements"},
      {json::array({"note", "Ctrl+N", nullptr}), "invalid type for element 2: expected a string"},
      {"note", "invalid type: expected struct PortalShortcut"},
  };
  for (const auto& k : cases) {
    auto got = core::ArgDecoder<PortalShortcut>::decode(k.value);
    // Success and failure are folded into one text, so a value accepted by mistake shows up as
    // "note|Ctrl+N|Note" against the expected problem.
    std::string text = got ? got->id + "|" + got->accelerator + "|" + got->description : got.error().text;
    EXPECT_EQ(text, k.want) << k.value.dump();
  }
  // The argument is {"shortcuts": [1]}: the number is neither array nor object, so the element
  // decoder refuses it, and the list's problem puts "element 0 " before that text.
  auto list = core::decode_arg<std::vector<PortalShortcut>>("portal_bind_global_shortcuts",
                                                            json{{"shortcuts", json::array({1})}}, "shortcuts");
  // Must stop the test on a successful decode, since the next line reads the error.
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().problem, "element 0 invalid type: expected struct PortalShortcut");
}

}  // namespace
}  // namespace quenzar::shortcuts
