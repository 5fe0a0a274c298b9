/*
 * Turns an accelerator text into the framework's shortcut value and tells whether a shortcut
 * touches the kill switch's keys. The character check and the parse are separate steps:
 * parse_accelerator does not call validate_accelerator, so a caller that needs both has to run the
 * check itself. Parsing reads the modifiers into flags and the key into a code name, so texts that
 * differ in case, alias or modifier order reach the same value. The kill switch tests work on that
 * value and not on the text.
 */
#include "system_commands/accelerator.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <vector>

#include <fmt/format.h>

namespace vessa::system_commands {
namespace {

// The lambda takes unsigned char because std::toupper is undefined for a negative char, which a
// non-ASCII byte could be.
std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// The W3C code names beyond letters, digits and function keys, by their upper-cased spelling.
const std::map<std::string, std::string>& code_names() {
  // Built on the first call and only read afterwards; C++ makes the initialisation of a
  // function-local static safe between threads.
  static const std::map<std::string, std::string> names = [] {
    std::map<std::string, std::string> out;
    for (const char* code : {"Space",
                             "Enter",
                             "Escape",
                             "Tab",
                             "Backspace",
                             "Delete",
                             "Insert",
                             "Home",
                             "End",
                             "PageUp",
                             "PageDown",
                             "ArrowUp",
                             "ArrowDown",
                             "ArrowLeft",
                             "ArrowRight",
                             "Minus",
                             "Equal",
                             "Comma",
                             "Period",
                             "Slash",
                             "Backslash",
                             "Semicolon",
                             "Quote",
                             "Backquote",
                             "BracketLeft",
                             "BracketRight",
                             "IntlBackslash",
                             "NumpadAdd",
                             "NumpadSubtract",
                             "NumpadMultiply",
                             "NumpadDivide",
                             "NumpadDecimal",
                             "NumpadEnter",
                             "NumpadEqual",
                             "PrintScreen",
                             "ScrollLock",
                             "Pause",
                             "CapsLock",
                             "NumLock",
                             "ContextMenu",
                             "AudioVolumeUp",
                             "AudioVolumeDown",
                             "AudioVolumeMute",
                             "MediaPlayPause",
                             "MediaTrackNext",
                             "MediaTrackPrevious",
                             "MediaStop"}) {
      // The key is the upper-cased spelling and the value keeps the W3C case, so "pageup" is
      // looked up as "PAGEUP" and gives "PageUp".
      out.emplace(upper(code), code);
    }
    for (char c = 'A'; c <= 'Z'; ++c)
      out.emplace(upper(fmt::format("Key{}", c)), fmt::format("Key{}", c));
    for (char c = '0'; c <= '9'; ++c) {
      // These keys are written in upper case already, because the lookup gets upper-cased tokens.
      // "Num7" and "Numpad7" both end as "Numpad7", while "Digit7" stays the key of the main row.
      out.emplace(fmt::format("DIGIT{}", c), fmt::format("Digit{}", c));
      out.emplace(fmt::format("NUMPAD{}", c), fmt::format("Numpad{}", c));
      out.emplace(fmt::format("NUM{}", c), fmt::format("Numpad{}", c));
    }
    for (int n = 1; n <= 24; ++n) out.emplace(fmt::format("F{}", n), fmt::format("F{}", n));
    const std::pair<const char*, const char*> short_forms[] = {
        {"ESC", "Escape"},         {"RETURN", "Enter"},     {"UP", "ArrowUp"},
        {"DOWN", "ArrowDown"},     {"LEFT", "ArrowLeft"},   {"RIGHT", "ArrowRight"},
        {"DEL", "Delete"},         {"INS", "Insert"},       {"-", "Minus"},
        {"BACKTICK", "Backquote"}, {"PRINT", "PrintScreen"}};
    // emplace keeps an entry that is already there, so a short form added here cannot replace a
    // full code name.
    for (auto [word, code] : short_forms) out.emplace(word, code);
    return out;
  }();
  return names;
}

}  // namespace

Result<std::string> validate_accelerator(std::string_view text) {
  const bool valid =
      !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), [](char c) {
        // Plain ranges rather than std::isalnum, whose answer depends on the locale.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '-';
      });
  if (!valid) return fail(std::string(kInvalidAccelerator));
  return std::string(text);
}

Result<framework::Shortcut> parse_accelerator(std::string_view text) {
  std::vector<std::string> tokens;
  // For "CommandOrControl+K" the first "+" is at 16, giving "COMMANDORCONTROL"; start becomes 17,
  // no further "+" is found, and "K" ends the loop. On that last round the count passed to substr
  // is far too large, and substr cuts it to the end of the text.
  for (std::size_t start = 0;;) {
    std::size_t plus = text.find('+', start);
    tokens.push_back(upper(text.substr(start, plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Catches an empty text, a leading or trailing "+" and a doubled one: "Ctrl++" splits into
  // "CTRL" and two empty tokens. The plus sign can therefore not be named as a key by its
  // character. After this check tokens.back() has at least one character.
  if (std::any_of(tokens.begin(), tokens.end(), [](const std::string& t) { return t.empty(); }))
    return fail(fmt::format("empty token in {}", text));
  framework::Shortcut shortcut;
  // The last token is left for the key. A lone key such as "F5" skips the loop and parses with no
  // modifier set, and a repeated modifier just sets its flag again.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (t == "ALT" || t == "OPTION") {
      shortcut.alt = true;
    } else if (t == "CTRL" || t == "CONTROL") {
      shortcut.control = true;
    } else if (t == "SHIFT") {
      shortcut.shift = true;
    } else if (t == "SUPER" || t == "CMD" || t == "COMMAND" || t == "CMDORCTRL" ||
               t == "CMDORCONTROL" || t == "COMMANDORCTRL" || t == "COMMANDORCONTROL") {
      // The "or control" spellings set the Command flag on every platform; nothing here chooses
      // Control instead.
      shortcut.command = true;
    } else {
      return fail(fmt::format("{} is not a modifier", t));
    }
  }
  const std::string& key = tokens.back();
  // Single letters and digits are handled before the table, which holds only their long forms such
  // as "KEYK". The token is already upper-cased, so "k" becomes "KeyK".
  if (key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0]))) {
    shortcut.code = fmt::format("Key{}", key);
  } else if (key.size() == 1 && std::isdigit(static_cast<unsigned char>(key[0]))) {
    shortcut.code = fmt::format("Digit{}", key);
  } else if (auto it = code_names().find(key); it != code_names().end()) {
    shortcut.code = it->second;
  } else {
    return fail(fmt::format("unrecognised key {}", key));
  }
  return shortcut;
}

bool is_kill_switch(const framework::Shortcut& shortcut) {
  return shortcut ==
         framework::Shortcut{.command = true, .alt = true, .shift = true, .code = "KeyK"};
}

bool takes_kill_switch_keys(framework::GlobalShortcuts* plugin,
                            const framework::Shortcut& shortcut) {
  // The exact match comes first so that the kill switch is recognised even without a plugin; the
  // plugin is asked only about other shortcuts that may share its keys.
  if (is_kill_switch(shortcut)) return true;
  const framework::Shortcut kill{.command = true, .alt = true, .shift = true, .code = "KeyK"};
  return plugin && plugin->same_keys(shortcut, kill);
}

}  // namespace vessa::system_commands
