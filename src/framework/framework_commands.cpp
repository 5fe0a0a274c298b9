// The framework's own commands ("plugin:…"), one row each: the event channel, the window drag,
// the notification permission query and the application's metadata. The commands that would take
// a file path from the page have rows too, and only refuse.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/app_internal.hpp"
#include "framework/query_commands.hpp"
#include "framework/shell_events.hpp"

namespace vessa::framework {

namespace {

// Accepts a non-negative integer however the JSON value stores it: 5 passes, while -1, 1.0, "5"
// and null do not. The unsigned test comes first so that a number above the signed range is never
// read as int64_t.
bool is_id(const nlohmann::json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

void reject(Responder& responder, std::string text) {
  responder.answer(tl::unexpected(nlohmann::json(std::move(text))));
}

// The event a page raises: a name of bounded length that is none of the shell's own, the
// framework's or the application's.
Status page_event_name(const App& app, const CommandCall& call) {
  // The caller must already have checked that "event" is present and a string: get_ref throws on
  // another type, and the const lookup needs the key to exist.
  const auto& name = call.args["event"].get_ref<const std::string&>();
  // Length is tested before the name is compared or quoted, so the refusal text below never
  // carries an overlong name.
  if (name.size() > kMaxEventName) return fail(event_name_too_long_text(call.command));
  if (is_shell_event(name) || app.context().raises(name))
    return fail(shell_event_refused_text(name));
  return ok();
}

}  // namespace

// Bodies share one signature so that a table row can point straight at them. Those written here
// answer through the responder before they return, on success and on refusal alike.
struct FrameworkCommands {
  using Body = void (*)(App&, const CommandCall&, Responder&);

  // Never looks at the arguments. Having a row gives the page this specific refusal instead of the
  // "not found" answer an unknown name gets.
  static void refuse_path(App&, const CommandCall& call, Responder& responder) {
    reject(responder, path_refused_text(call.command));
  }

  static void app_name(App& app, const CommandCall&, Responder& responder) {
    responder.answer(nlohmann::json(app.context_.product_name));
  }
  static void app_version(App& app, const CommandCall&, Responder& responder) {
    responder.answer(nlohmann::json(app.context_.version));
  }
  static void app_identifier(App& app, const CommandCall&, Responder& responder) {
    responder.answer(nlohmann::json(app.context_.identifier));
  }

  static void listen(App& app, const CommandCall& call, Responder& responder) {
    const auto& args = call.args;
    // The order matters: "args" may be any JSON value, and contains is false for a non-object, so
    // value, which throws on one, is not reached. A missing handler becomes null, which is_id
    // refuses.
    if (!args.contains("event") || !args["event"].is_string() ||
        !is_id(args.value("handler", nlohmann::json()))) {
      reject(responder, "invalid args for plugin:event|listen");
      return;
    }
    auto id = args["handler"].get<std::uint64_t>();
    // Names raised by the shell or the application are allowed here, unlike in emit: pages may
    // listen for them.
    if (auto listened = app.page_listen(call, args["event"].get<std::string>(), id); !listened) {
      reject(responder, listened.error());
      return;
    }
    // The id handed back is the page's own handler number, the one unlisten expects as "eventId".
    responder.answer(nlohmann::json(id));
  }

  static void unlisten(App& app, const CommandCall& call, Responder& responder) {
    const auto& args = call.args;
    if (!args.contains("event") || !args["event"].is_string() ||
        !is_id(args.value("eventId", nlohmann::json()))) {
      reject(responder, "invalid args for plugin:event|unlisten");
      return;
    }
    // Checked here because page_unlisten returns nothing and could not report the refusal.
    if (args["event"].get_ref<const std::string&>().size() > kMaxEventName) {
      reject(responder, event_name_too_long_text(call.command));
      return;
    }
    app.page_unlisten(call, args["event"].get<std::string>(), args["eventId"].get<std::uint64_t>());
    responder.answer(nlohmann::json(nullptr));
  }

  static void emit(App& app, const CommandCall& call, Responder& responder) {
    const auto& args = call.args;
    if (!args.contains("event") || !args["event"].is_string()) {
      reject(responder, fmt::format("invalid args for {}", call.command));
      return;
    }
    if (auto name = page_event_name(app, call); !name) {
      reject(responder, name.error());
      return;
    }
    (void)app.emit(args["event"].get<std::string>(), args.value("payload", nlohmann::json()));
    // The page gets null even when delivery to some window failed; the status of emit is dropped.
    responder.answer(nlohmann::json(nullptr));
  }

  static void emit_to(App& app, const CommandCall& call, Responder& responder) {
    const auto& args = call.args;
    if (!args.contains("event") || !args["event"].is_string()) {
      reject(responder, fmt::format("invalid args for {}", call.command));
      return;
    }
    if (auto name = page_event_name(app, call); !name) {
      reject(responder, name.error());
      return;
    }
    // Both "main" and {"label": "main"} select the window main; any other shape leaves the label
    // empty.
    auto target = args.value("target", nlohmann::json());
    std::string label = target.is_string() ? target.get<std::string>()
                        : target.is_object() && target.value("label", nlohmann::json()).is_string()
                            ? target["label"].get<std::string>()
                            : std::string();
    // An unknown label sends nothing, and the page still gets null, so it cannot tell the
    // difference.
    if (app.get_window(label))
      (void)app.emit_to(label, args["event"].get<std::string>(),
                        args.value("payload", nlohmann::json()));
    responder.answer(nlohmann::json(nullptr));
  }

  static void start_dragging(App& app, const CommandCall& call, Responder& responder) {
    auto status = internal::flatten(app.on_loop([&]() -> Status {
      // The window comes from the call, not from the arguments, so a page can drag only the window
      // it is in.
      auto w = app.window_for(call.window_label);
      if (!w) return fail(w.error());
      return (*w)->start_dragging();
    }));
    if (status)
      responder.answer(nlohmann::json(nullptr));
    else
      reject(responder, status.error());
  }

  static void notification_permission(App& app, const CommandCall&, Responder& responder) {
    // A backend may offer no notification service; the answer is then false.
    auto* notifications = app.backend_->services().notifications;
    responder.answer(
        nlohmann::json(notifications ? notifications->is_permission_granted() : false));
  }

  // Built once, on first use. Names match exactly, and since a map keeps the first of two equal
  // keys, an included row repeating a name listed above it would have no effect.
  static const std::map<std::string, Body, std::less<>>& table() {
    static const std::map<std::string, Body, std::less<>> rows = {
        // Commands that would take a file path from the page stay closed.
        {"plugin:image|from_path", refuse_path},
        {"plugin:tray|set_icon", refuse_path},
        {"plugin:tray|set_icon_with_as_template", refuse_path},
        {"plugin:tray|set_temp_dir_path", refuse_path},
        {"plugin:menu|set_icon", refuse_path},
        // The application's metadata, as the shell's pages and the front ask for it.
        {"plugin:app|name", app_name},
        {"plugin:app|version", app_version},
        {"plugin:app|identifier", app_identifier},
        {"plugin:event|listen", listen},
        {"plugin:event|unlisten", unlisten},
        {"plugin:event|emit", emit},
        {"plugin:event|emit_to", emit_to},
        {"plugin:window|start_dragging", start_dragging},
        {"plugin:notification|is_permission_granted", notification_permission},
#include "framework/query_command_rows.inc"
    };
    return rows;
  }
};

Status App::page_listen(const CommandCall& call, const std::string& event, std::uint64_t id) {
  if (event.size() > kMaxEventName) return fail(event_name_too_long_text(call.command));
  // Only a top document has the page interface that events are delivered to.
  if (!call.top_frame) return ok();
  return internal::flatten(on_loop([&]() -> Status {
    loop_thread_.check();
    auto& listening = listeners_[call.window_label];
    if (call.document < listening.document) return ok();  // from a document already replaced
    // Document numbers grow. With 7 stored, a call from 6 is ignored above, while one from 8 drops
    // all of 7's listens and starts again at zero.
    if (call.document > listening.document) listening = Listening{call.document, {}, 0};
    // The limit covers all events of the document together, not each event.
    if (listening.count >= kMaxListens) return fail(too_many_listens_text());
    // A repeated id is stored and counted again; page_unlisten removes every copy at once.
    listening.events[event].push_back(id);
    ++listening.count;
    return ok();
  }));
}

void App::page_unlisten(const CommandCall& call, const std::string& event, std::uint64_t id) {
  (void)on_loop([&] {
    loop_thread_.check();
    auto listening = listeners_.find(call.window_label);
    // Only the document that made the listens may remove them; a late call from a replaced one
    // changes nothing.
    if (listening == listeners_.end() || listening->second.document != call.document) return;
    auto ids = listening->second.events.find(event);
    if (ids == listening->second.events.end()) return;
    // The count drops by what was really removed: taking 3 out of {3, 5, 3} lowers it by 2, and an
    // id not held lowers it by 0.
    const auto before = ids->second.size();
    ids->second.erase(std::remove(ids->second.begin(), ids->second.end(), id), ids->second.end());
    listening->second.count -= before - ids->second.size();
    if (ids->second.empty()) listening->second.events.erase(ids);
  });
}

// Runs after the access check. False means nothing was answered, and handle_command then sends
// "not found"; a refusal by a body still counts as handled. Names that resource_command takes
// never reach the table.
bool App::framework_command(const CommandCall& call, const std::shared_ptr<Responder>& responder) {
  if (resource_command(call, responder)) return true;  // images, menus and tray icons
  const auto& table = FrameworkCommands::table();
  auto row = table.find(call.command);
  if (row == table.end()) return false;
  row->second(*this, call, *responder);
  return true;
}

}  // namespace vessa::framework
