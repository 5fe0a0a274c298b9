#pragma once

// The page channel: what a page's message becomes, and the application command the channel hands
// to the command handler once the access table admitted it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "framework/access.hpp"
#include "framework/responder.hpp"
#include "framework/types.hpp"

namespace vessa::framework {

class App;

// "Command {} not found"
std::string not_found_text(std::string_view command);
// The refusal of a framework command that would take a file path from the page.
std::string path_refused_text(std::string_view command);

// A message the page interface posted through `__VESSA_POST__`: {"cmd", "callback", "args"} as
// JSON text.
struct PageMessage {
  std::string command;
  // The page's number for the answer; none when the page asked for no answer (a missing,
  // negative or non-integer "callback").
  std::optional<std::uint64_t> callback;
  nlohmann::json args = nlohmann::json::object();  // "args", an empty object when absent
  std::string args_text;                           // "args" as the page wrote it; empty if absent
  // Set when the arguments nest deeper than `base::json::kMaxNesting`: only the command and the
  // callback were read, and the call is answered with this refusal before anything judges it.
  std::optional<std::string> refusal;
};

// Reads a posted message. None when it is not JSON, not an object or has no string "cmd": such a
// message is no call, and gets no answer unless the backend gave it a reply of its own (then it
// is refused with `not_a_call_text`). A repeated key keeps its last value.
std::optional<PageMessage> decode_page_message(std::string_view message);

// "command refused: not a command call"
std::string not_a_call_text();

// The script that hands an answer to the page interface's pending call `callback`.
std::string page_answer_script(std::uint64_t callback, const Answer& answer);
// The script that delivers a page event to the page interface's listeners.
std::string page_event_script(const std::string& event, const nlohmann::json& payload);

// One application command as the channel hands it to the command handler, once the access table
// admitted it. The call goes through three hands, each with its own name: a backend reports a
// `CommandCall`, the channel hands an `AdmittedCall` to the handler, and the shell's handler turns
// it into the `app_authority::Invocation` that the origin guard and the dispatcher take.
struct AdmittedCall {
  std::string command;
  std::string window_label;
  std::string webview_label;
  // The URL of the document that made the call, as that document committed it. The web view's
  // own URL can already name the target of a navigation that has not replaced the caller yet.
  std::string document_url;
  nlohmann::json args;
  std::string args_text;  // the argument object as the page wrote it (see CommandCall)
  std::vector<CommandAccessEntry> entries;  // the access entries that admitted the call
  App* app = nullptr;
  std::shared_ptr<Responder> responder;

  // The calling page's URL: the calling document's own (`document_url`). Each call carries its
  // document's URL, so a page that navigated away is judged as its new document on its next call.
  Result<std::string> current_url() const;
  void resolve(nlohmann::json value) const { responder->answer(Answer(std::move(value))); }
  void reject(nlohmann::json error) const { responder->answer(tl::unexpected(std::move(error))); }
};

// The stage in front of dispatch: true when the call has been or will be answered, false when the
// name is unknown (the channel then answers "Command {} not found").
using CommandHandler = std::function<bool(AdmittedCall)>;

}  // namespace vessa::framework
