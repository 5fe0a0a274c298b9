// The shell's own reading of accelerator texts: the character rule, the parser's words and the
// kill switch's identity.
#include "system_commands/accelerator.hpp"

#include <gtest/gtest.h>

namespace vessa::system_commands {
namespace {

using framework::Shortcut;

TEST(Accelerator, ValidationAllowsLettersDigitsPlusAndMinusUpTo128Bytes) {
  // Validation looks at characters and length, not at meaning: a row of 128 K's passes although it
  // names no key. The limit is in bytes, and a letter outside ASCII, here the two bytes of an
  // accented e, is refused.
  const std::pair<std::string, bool> rows[] = {
      {"CommandOrControl+K", true},
      {std::string(128, 'K'), true},
      {std::string(129, 'K'), false},
      {"", false},
      {"Ctrl+ K", false},
      {"Ctrl+Key_K", false},
      {" Ctrl+K", false},
      {"Ctrl+\xc3\xa9", false},
      {"Ctrl+-", true},
  };
  for (const auto& [text, valid] : rows) {
    auto checked = validate_accelerator(text);
    EXPECT_EQ(static_cast<bool>(checked), valid) << text;
    if (checked) {
      EXPECT_EQ(*checked, text);
    } else {
      EXPECT_EQ(checked.error(), "global shortcut accelerator is invalid");
    }
  }
}

TEST(Accelerator, ParsesModifierWordsAndW3CKeyNames) {
  // The designated initialisers leave unnamed modifiers false, so the comparison also proves that
  // no extra modifier was set. Words match in either case, and repeating a modifier changes
  // nothing: the five words before "1" all set the one command flag.
  struct Row {
    const char* text;
    Shortcut shortcut;
  } rows[] = {
      {"CommandOrControl+K", {.command = true, .code = "KeyK"}},
      {"cmdorctrl+k", {.command = true, .code = "KeyK"}},
      {"Super+Cmd+Command+CmdOrControl+CommandOrCtrl+1", {.command = true, .code = "Digit1"}},
      {"Ctrl+Control+Shift+F12", {.control = true, .shift = true, .code = "F12"}},
      {"Alt+Option+Space", {.alt = true, .code = "Space"}},
      {"Shift+KeyK", {.shift = true, .code = "KeyK"}},
      {"Alt+ArrowUp", {.alt = true, .code = "ArrowUp"}},
      {"Alt+Up", {.alt = true, .code = "ArrowUp"}},
      {"Ctrl+Esc", {.control = true, .code = "Escape"}},
      {"Ctrl+-", {.control = true, .code = "Minus"}},
      {"Num7", {.code = "Numpad7"}},
      {"Ctrl+BracketLeft", {.control = true, .code = "BracketLeft"}},
  };
  for (const auto& row : rows) {
    auto parsed = parse_accelerator(row.text);
    ASSERT_TRUE(parsed) << row.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, row.shortcut) << row.text << " read as " << to_string(*parsed);
  }
  // The last token is read as the key and those before it as modifiers. That is why "K+Ctrl" fails
  // on K and "Ctrl+Shift" fails on SHIFT. Errors name the token in upper case, except for an empty
  // token, where the whole text is quoted as written.
  const std::pair<const char*, const char*> refused[] = {
      {"Ctrl++K", "empty token in Ctrl++K"},    {"Ctrl+", "empty token in Ctrl+"},
      {"Hyper+K", "HYPER is not a modifier"},   {"K+Ctrl", "K is not a modifier"},
      {"Ctrl+Shift", "unrecognised key SHIFT"}, {"Ctrl+NoSuchKey", "unrecognised key NOSUCHKEY"},
      {"F25", "unrecognised key F25"},
  };
  for (const auto& [text, description] : refused) {
    auto parsed = parse_accelerator(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), description) << text;
  }
}

TEST(Accelerator, TheKillSwitchIsCommandAltShiftOnK) {
  // The match is exact. Naming Command twice still gives the same shortcut, but Control is a
  // separate flag: in place of Command, or added to it, it makes a different shortcut.
  const std::pair<const char*, bool> rows[] = {
      {"CommandOrControl+Alt+Shift+K", true}, {"Cmd+Option+Shift+K", true},
      {"shift+alt+super+KeyK", true},         {"CommandOrControl+Alt+Shift+Cmd+K", true},
      {"Control+Alt+Shift+K", false},         {"CommandOrControl+Control+Alt+Shift+K", false},
      {"CommandOrControl+Alt+K", false},      {"CommandOrControl+Alt+Shift+J", false},
  };
  for (const auto& [text, kill] : rows) {
    auto parsed = parse_accelerator(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(is_kill_switch(*parsed), kill) << text;
  }
}

}  // namespace
}  // namespace vessa::system_commands
