// The command channel: page messages in, the access check, framework commands or the command
// handler, and exactly one answer back into the document that asked.
#include "framework/channel.hpp"

#include <fmt/format.h>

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

std::optional<PageMessage> decode_page_message(std::string_view message) {
  auto parsed = nlohmann::json::parse(message, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string()) return std::nullopt;
  PageMessage out;
  out.command = cmd->get<std::string>();
  auto callback = parsed.find("callback");
  if (callback != parsed.end() && callback->is_number_integer() &&
      callback->get<std::int64_t>() >= 0)
    out.callback = callback->get<std::uint64_t>();
  out.args = parsed.value("args", nlohmann::json::object());
  if (auto text = base::json::member_text(message, "args")) out.args_text = std::string(*text);
  return out;
}

std::string page_answer_script(std::uint64_t callback, const Answer& answer) {
  bool ok = answer.has_value();
  return fmt::format("window.__VESSA_INTERNAL__&&window.__VESSA_INTERNAL__.answer({},{},{})",
                     callback, ok ? "true" : "false", ok ? answer->dump() : answer.error().dump());
}

std::string page_event_script(const std::string& event, const nlohmann::json& payload) {
  return fmt::format("window.__VESSA_INTERNAL__&&window.__VESSA_INTERNAL__.event({},{})",
                     nlohmann::json(event).dump(), payload.dump());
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

void App::handle_page_message(const std::string& label, const std::string& frame_url,
                              bool top_frame, std::uint64_t document, const std::string& message) {
  auto decoded = decode_page_message(message);
  if (!decoded) return;
  CommandCall call;
  call.window_label = label;
  call.webview_label = label;
  call.frame_url = frame_url;
  call.top_frame = top_frame;
  call.document = document;
  call.command = std::move(decoded->command);
  call.args = std::move(decoded->args);
  call.args_text = std::move(decoded->args_text);
  auto deliver = [this, label, document](std::string script) {
    post([this, label, document, script = std::move(script)] {
      if (auto window = window_for(label)) (void)(*window)->evaluate_in(document, script);
    });
  };
  handle_command(std::move(call),
                 std::make_shared<PageReply>(decoded->callback, top_frame, std::move(deliver)));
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
    if (!framework_command(call, *responder)) {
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
