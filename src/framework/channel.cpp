// The command channel: page messages in, the access check, framework commands or the command
// handler, and exactly one answer back into the document that asked.
#include "framework/channel.hpp"

#include <fmt/format.h>

#include "base/executor.hpp"
#include "base/json.hpp"
#include "base/json_text.hpp"
#include "base/thread.hpp"
#include "framework/app.hpp"

namespace vessa::framework {

std::string not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

std::string path_refused_text(std::string_view command) {
  return fmt::format(
      "Command {} is not available to pages: it would take a file path from the page", command);
}

std::string not_a_call_text() {
  return "command refused: not a command call";
}

std::string too_large_message_text() {
  return fmt::format("command refused: a page message is at most {} MiB", kMaxPageMessage >> 20);
}

namespace {

// The message's own object is one level around the arguments.
constexpr std::size_t kMessageDepth = base::json::kMaxNesting + 1;

// Reads no more than the command and the callback of a message too deep to build: the members of
// the top object, deeper values skipped without being kept. A repeated key keeps its last value,
// as the full reading does.
class CallHeader {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  std::optional<std::string> command;
  std::optional<std::uint64_t> callback;

  bool null() { return member(); }
  bool boolean(bool) { return member(); }
  bool number_integer(number_integer_t value) {
    return member(nullptr, value >= 0 ? std::optional<std::uint64_t>(value) : std::nullopt);
  }
  bool number_unsigned(number_unsigned_t value) {
    // As the full reading: a number past the signed range is no callback.
    return member(nullptr, value <= static_cast<number_unsigned_t>(INT64_MAX)
                               ? std::optional<std::uint64_t>(value)
                               : std::nullopt);
  }
  bool number_float(number_float_t, const string_t&) { return member(); }
  bool string(string_t& value) { return member(&value); }
  bool binary(binary_t&) { return member(); }
  bool start_object(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return depth_ > 0 && open(); }
  bool end_array() { return close(); }
  bool key(string_t& key) {
    if (depth_ == 1) key_ = key;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // A value begins; only one directly in the top object counts.
  bool member(const std::string* text = nullptr, std::optional<std::uint64_t> number = {}) {
    if (depth_ == 0) return false;  // the message is not an object
    if (depth_ != 1) return true;
    if (key_ == "cmd") command = text ? std::optional<std::string>(*text) : std::nullopt;
    if (key_ == "callback") callback = number;
    return true;
  }
  bool open() {
    if (depth_ > 0 && !member()) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::string key_;
};

// The command and callback of a message refused before it is read whole, with `refusal`. `whole`:
// the message must be a complete document (one too deep); otherwise only its head is read, and
// the members that come before the cut count.
std::optional<PageMessage> refused_by_header(std::string_view message, bool whole,
                                             std::string refusal) {
  // The library's reader stops at a NUL byte, which no document holds: it trails the message.
  if (message.find('\0') != std::string_view::npos) return std::nullopt;
  CallHeader header;
  const bool read = nlohmann::json::sax_parse(message.begin(), message.end(), &header,
                                              nlohmann::json::input_format_t::json,
                                              /*strict=*/whole);
  if ((whole && !read) || !header.command) return std::nullopt;
  PageMessage out;
  out.command = std::move(*header.command);
  out.callback = header.callback;
  out.refusal = std::move(refusal);
  return out;
}

// The head of a message too large to read, where the page interface puts the command and the
// callback.
constexpr std::size_t kMessageHead = 64u << 10;

}  // namespace

std::optional<PageMessage> decode_page_message(std::string_view message) {
  if (message.size() > kMaxPageMessage)
    return refused_by_header(message.substr(0, kMessageHead), /*whole=*/false,
                             too_large_message_text());
  auto read = base::json::parse_strict(
      message, {.refuse_duplicate_keys = false, .max_depth = kMessageDepth});
  if (!read) {
    if (read.error() == base::json::too_deep_text(kMessageDepth))
      return refused_by_header(message, /*whole=*/true, base::json::too_deep_text());
    return std::nullopt;
  }
  nlohmann::json& parsed = *read;
  if (!parsed.is_object()) return std::nullopt;
  auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string()) return std::nullopt;
  PageMessage out;
  out.command = cmd->get<std::string>();
  auto callback = parsed.find("callback");
  if (callback != parsed.end() && callback->is_number_integer() &&
      callback->get<std::int64_t>() >= 0)
    out.callback = callback->get<std::uint64_t>();
  if (auto args = parsed.find("args"); args != parsed.end()) out.args = std::move(*args);
  if (auto text = base::json::member_text(message, "args")) out.args_text = std::string(*text);
  return out;
}

std::string page_answer_script(std::uint64_t callback, const Answer& answer) {
  bool ok = answer.has_value();
  return fmt::format("window.__VESSA_INTERNAL__&&window.__VESSA_INTERNAL__.answer({},{},{})",
                     callback, ok ? "true" : "false",
                     base::json::page_text(ok ? *answer : answer.error()));
}

std::string page_event_script(const std::string& event, const nlohmann::json& payload) {
  return page_event_script(event, std::string_view(base::json::page_text(payload)));
}

std::string page_event_script(const std::string& event, std::string_view payload_json) {
  return fmt::format("window.__VESSA_INTERNAL__&&window.__VESSA_INTERNAL__.event({},{})",
                     nlohmann::json(event).dump(), payload_json);
}

Result<url::Url> parse_document_url(std::string_view document_url) {
  if (document_url.empty()) return fail("the call carries no document URL");
  return url::Url::parse(document_url);
}

namespace {

// The answer goes to the document that asked: a document the window shows later never gets it,
// even when it reuses the callback number.
class PageReply final : public Reply {
 public:
  // `deliver` evaluates the answer's script in the calling document, from any thread.
  PageReply(std::optional<std::uint64_t> callback, bool top,
            std::function<void(std::string)> deliver)
      : callback_(callback), top_(top), deliver_(std::move(deliver)) {}

  void answer(Answer answer) override {
    if (!callback_ || !top_) return;  // only the top frame has the page interface
    deliver_(page_answer_script(*callback_, answer));
  }

 private:
  std::optional<std::uint64_t> callback_;
  bool top_;
  std::function<void(std::string)> deliver_;
};

}  // namespace

namespace {

// A message this long is read on the blocking pool: reading it on the loop would hold every
// other page's calls for as long as the read takes (seconds for the largest ones).
constexpr std::size_t kReadOnLoop = 64u << 10;

}  // namespace

void App::handle_page_message(const std::string& label, const std::string& frame_url,
                              bool top_frame, std::uint64_t document, const std::string& message,
                              std::shared_ptr<Reply> reply) {
  PostedMessage posted{label, frame_url, top_frame, document, message, std::move(reply)};
  auto lane = read_lanes_.find(label);
  if (lane != read_lanes_.end()) {
    // An earlier message of this page is still being read: this one comes after it.
    lane->second.waiting.push_back(std::move(posted));
    return;
  }
  read_page_message(std::move(posted));
}

void App::read_page_message(PostedMessage posted) {
  if (posted.message.size() < kReadOnLoop) {
    auto decoded = decode_page_message(posted.message);
    handle_read_message(std::move(posted), std::move(decoded));
    return;
  }
  const std::string label = posted.label;
  read_lanes_[label].reading = true;
  auto read = [back = loop_return_, posted = std::make_shared<PostedMessage>(std::move(posted))] {
    std::optional<PageMessage> decoded;
    std::optional<std::string> failed;
    try {
      decoded = decode_page_message(posted->message);
    } catch (...) {
      failed = base::current_panic_text();
    }
    posted->message.clear();
    posted->message.shrink_to_fit();
    base::MutexLock lock(back->mutex);
    if (!back->app) return;
    App* app = back->app;
    app->post([app, posted, decoded = std::move(decoded), failed = std::move(failed)]() mutable {
      app->loop_thread_.check();
      const std::string label = posted->label;
      if (failed && posted->reply) {
        posted->reply->answer(tl::unexpected(nlohmann::json(*failed)));
      } else if (!failed) {
        app->handle_read_message(std::move(*posted), std::move(decoded));
      }
      app->read_lanes_[label].reading = false;
      app->read_waiting_messages(label);
    });
  };
  (void)executor_->spawn_blocking(std::move(read));
}

void App::read_waiting_messages(const std::string& label) {
  auto lane = read_lanes_.find(label);
  while (lane != read_lanes_.end() && !lane->second.reading && !lane->second.waiting.empty()) {
    PostedMessage next = std::move(lane->second.waiting.front());
    lane->second.waiting.pop_front();
    read_page_message(std::move(next));
    lane = read_lanes_.find(label);
  }
  if (lane != read_lanes_.end() && !lane->second.reading && lane->second.waiting.empty())
    read_lanes_.erase(lane);
}

void App::handle_read_message(PostedMessage posted, std::optional<PageMessage> decoded) {
  auto& reply = posted.reply;
  const std::string& label = posted.label;
  const std::uint64_t document = posted.document;
  if (!decoded) {
    if (reply) reply->answer(tl::unexpected(nlohmann::json(not_a_call_text())));
    return;
  }
  if (!reply) {
    auto deliver = [this, label, document](std::string script) {
      post([this, label, document, script = std::move(script)] {
        if (auto window = window_for(label)) (void)(*window)->evaluate_in(document, script);
      });
    };
    reply = std::make_shared<PageReply>(decoded->callback, posted.top_frame, std::move(deliver));
  }
  if (decoded->refusal) {
    reply->answer(tl::unexpected(nlohmann::json(*decoded->refusal)));
    return;
  }
  CommandCall call;
  call.window_label = label;
  call.webview_label = label;
  call.frame_url = std::move(posted.frame_url);
  call.top_frame = posted.top_frame;
  call.document = document;
  call.command = std::move(decoded->command);
  call.args = std::move(decoded->args);
  call.args_text = std::move(decoded->args_text);
  handle_command(std::move(call), std::move(reply));
}

void App::handle_command(CommandCall call, std::shared_ptr<Reply> reply) {
  auto responder = std::make_shared<Responder>(call.command, std::move(reply));
  // The page is judged by the document that made the call, so a foreign frame inside a trusted
  // page is judged as the foreign page it is.
  auto origin = classifier_.classify(call.frame_url);
  if (!origin) {
    responder->answer(tl::unexpected(nlohmann::json(not_allowed_text(call.command))));
    return;
  }
  auto admitted = context_.access_table->check_call(call.command, call.window_label,
                                                    call.webview_label, *origin);
  if (!admitted) {
    responder->answer(tl::unexpected(nlohmann::json(admitted.error())));
    return;
  }
  if (call.command.rfind("plugin:", 0) == 0) {
    if (!framework_command(call, responder)) {
      responder->answer(tl::unexpected(nlohmann::json(not_found_text(call.command))));
    }
    return;
  }
  AdmittedCall admitted_call;
  admitted_call.command = call.command;
  // The calling web view's label is its window's label.
  admitted_call.window.label =
      call.webview_label.empty() ? std::move(call.window_label) : std::move(call.webview_label);
  admitted_call.window.page = parse_document_url(call.frame_url);
  admitted_call.args = std::move(call.args);
  admitted_call.args_text = std::move(call.args_text);
  admitted_call.entries = std::move(*admitted);
  admitted_call.app = this;
  admitted_call.responder = responder;
  bool handled = false;
  try {
    handled = handler_(std::move(admitted_call));
  } catch (...) {
    responder->answer(tl::unexpected(nlohmann::json(base::current_panic_text())));
    return;
  }
  if (!handled) responder->answer(tl::unexpected(nlohmann::json(not_found_text(call.command))));
}

}  // namespace vessa::framework
