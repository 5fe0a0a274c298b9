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
#include "url/url.hpp"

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
  // Set when the arguments nest deeper than `base::json::kMaxNesting` or the message is longer
  // than `kMaxPageMessage`: only the command and the callback were read, and the call is answered
  // with this refusal before anything judges it.
  std::optional<std::string> refusal;
};

// The largest message a page may post: the largest call the framework takes is an image of the
// table's largest size (16 MiB of RGBA) given as a list of numbers, at most four characters a
// byte ("255,"), plus 1 MiB for the rest of the call. A longer message is not read: only its
// command and callback, when they come first as the page interface writes them, are taken from
// its head, and the call is refused with `too_large_message_text`.
inline constexpr std::size_t kMaxPageMessage = 65u << 20;
// "command refused: a page message is at most 65 MiB"
std::string too_large_message_text();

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
// The same for a payload already written as JSON text.
std::string page_event_script(const std::string& event, std::string_view payload_json);

// The window a call came from as its checks see it: the calling web view's label and the URL of
// the document that made the call, parsed once when the call was admitted. The web view's own URL
// can already name the target of a navigation that has not replaced the caller yet, so each call
// carries its document's URL and a page that navigated away is judged as its new document on its
// next call.
struct CallingWindow {
  std::string label;
  // The parsed URL, or why it could not be read; none for a window without a web view (each check
  // that needs the page then refuses with its own text).
  std::optional<Result<url::Url>> page;
};

// The calling document's URL as a call carries it: "the call carries no document URL" when the
// backend reported none, else the URL parsed as a page would.
Result<url::Url> parse_document_url(std::string_view document_url);

// One application command from admission to answer: the channel fills it once the access table
// admitted the call, and the origin guard, the dispatcher and the body all read this one record.
struct AdmittedCall {
  std::string command;
  CallingWindow window;
  nlohmann::json args;
  // The argument object as the page wrote it (empty when the caller had no text); `args` keeps
  // only the last of a repeated key, this keeps every one.
  std::string args_text;
  std::vector<CommandAccessEntry> entries;  // the access entries that admitted the call
  App* app = nullptr;
  // Answers exactly once; the first answer wins.
  std::shared_ptr<Responder> responder;

  void respond(Answer answer) const { responder->answer(std::move(answer)); }
  void resolve(nlohmann::json value) const { respond(Answer(std::move(value))); }
  void reject(nlohmann::json error) const { respond(tl::unexpected(std::move(error))); }
};

// The stage in front of dispatch: true when the call has been or will be answered, false when the
// name is unknown and the record was released unanswered (the channel then answers "Command {} not
// found").
using CommandHandler = std::function<bool(AdmittedCall)>;

}  // namespace vessa::framework
