#pragma once

// Accelerator texts: tokens joined by "+", modifiers first, the key last ("CommandOrControl+K").
// The shell checks the characters itself and reads the text into the framework's parsed
// shortcut, so that the kill switch's identity and the desktop's grab agree.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/services.hpp"

namespace vessa::system_commands {

inline constexpr std::string_view kKillSwitch = "CommandOrControl+Alt+Shift+K";
inline constexpr std::string_view kDefaultShortcut = "CommandOrControl+K";
inline constexpr std::string_view kInvalidAccelerator = "global shortcut accelerator is invalid";
inline constexpr std::string_view kReservedShortcut =
    "this shortcut is reserved for emergency Ring recovery";

// The same text when it is 1 to 128 bytes of ASCII letters, digits, "+" and "-"; else
// "global shortcut accelerator is invalid". Nothing is trimmed or re-cased.
Result<std::string> validate_accelerator(std::string_view text);

// Tokens compared upper-cased; every token before the last is a modifier: ALT, OPTION (Alt);
// CTRL, CONTROL (Control); SHIFT; SUPER, CMD, COMMAND, CMDORCTRL, CMDORCONTROL, COMMANDORCTRL,
// COMMANDORCONTROL (Command). The key is a letter, a digit, a W3C UI Events code name ("KeyK",
// "Digit1", "F1", "Space", "Escape", "ArrowUp", …) or one of the short forms "Esc", "Return",
// "Up", "Down", "Left", "Right", "Del", "Ins", "-", "Num0" to "Num9". The failure is a
// description: "empty token in {}", "{} is not a modifier", "unrecognised key {}".
Result<framework::Shortcut> parse_accelerator(std::string_view text);

// Exactly Command, Alt and Shift on the physical key K.
bool is_kill_switch(const framework::Shortcut& shortcut);

// The kill switch, or a shortcut the desktop grabs with the kill switch's keys (X11 grabs Command
// and Control alike): registered for the user, it would take the kill switch's grab or open the
// ring on its keys. `plugin` may be null (no desktop to ask).
bool takes_kill_switch_keys(framework::GlobalShortcuts* plugin,
                            const framework::Shortcut& shortcut);

}  // namespace vessa::system_commands
