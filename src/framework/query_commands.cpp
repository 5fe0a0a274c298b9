// The window, web-view, monitor and application queries (plugin:window|…, plugin:webview|…,
// plugin:app|…), answered from the backend's state at the moment of asking.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/app_internal.hpp"
#include "framework/query_commands.hpp"

namespace vessa::framework {

namespace {

using nlohmann::json;

// The text becomes a JSON string on the error side of the answer, the same form the path commands
// use for their refusals.
void refuse_query(Responder& responder, std::string text) {
  responder.answer(tl::unexpected(json(std::move(text))));
}

// Turns the result of a query into its one answer, so the query lambdas below only return a value
// or `fail` and do not touch the responder.
void answer_query(Responder& responder, Result<json> value) {
  if (value)
    responder.answer(std::move(*value));
  else
    refuse_query(responder, std::move(value.error()));
}

std::string window_not_found_text(std::string_view label) {
  return fmt::format("window `{}` not found", label);
}

// What follows the plug-in's "|" in a command key.
std::string_view command_name(std::string_view command) {
  // Cuts at the first bar: "plugin:window|title" gives "title", and a key without a bar is
  // returned whole. The view points into `command`.
  auto bar = command.find('|');
  return bar == std::string_view::npos ? command : command.substr(bar + 1);
}

// Physical pixels are whole; the toolkits' doubles are rounded once, here.
json point_json(double x, double y) {
  // `llround` rounds halves away from zero: 10.5 becomes 11 and -10.5 becomes -11.
  return json{{"x", std::llround(x)}, {"y", std::llround(y)}};
}
json point_json(const PhysicalPoint& p) {
  return point_json(p.x, p.y);
}
// A negative size is reported as 0, while positions keep their sign because a monitor may lie left
// of or above the origin.
json size_json(double width, double height) {
  return json{{"width", std::llround(std::max(width, 0.0))},
              {"height", std::llround(std::max(height, 0.0))}};
}
json size_json(const PhysicalSize& s) {
  return size_json(s.width, s.height);
}

// A monitor without a name gets null rather than an empty string. Both rectangles go through the
// same helpers, so the full area and the work area are rounded alike.
json monitor_json(const Monitor& m) {
  return json{{"name", m.name.empty() ? json(nullptr) : json(m.name)},
              {"position", point_json(m.x, m.y)},
              {"size", size_json(m.width, m.height)},
              {"workArea",
               {{"position", point_json(m.work_x, m.work_y)},
                {"size", size_json(m.work_width, m.work_height)}}},
              {"scaleFactor", m.scale_factor}};
}

// No monitor is a valid answer, null, and not an error; errors travel separately in the Result
// around it.
json optional_monitor(const std::optional<Monitor>& m) {
  return m ? monitor_json(*m) : json(nullptr);
}

// A coordinate the page hands over: a finite number a desktop can hold (32-bit pixels).
Result<double> coordinate(const CommandCall& call, std::string_view key) {
  if (!call.args.is_object()) return fail(args_not_object_text(call.command));
  auto found = call.args.find(key);
  if (found == call.args.end() || found->is_null())
    return fail(invalid_args_text(call.command, key, "missing required key"));
  if (!found->is_number()) return fail(invalid_args_text(call.command, key, "expected a number"));
  const double v = found->get<double>();
  // The limit is 2147483647 in both directions, so -2147483648 is refused although a 32-bit
  // integer could hold it. Fractions are accepted and kept: 10.5 stays 10.5 for the comparison
  // with the monitors.
  constexpr double kLimit = std::numeric_limits<std::int32_t>::max();
  if (!std::isfinite(v) || std::fabs(v) > kLimit)
    return fail(invalid_args_text(call.command, key,
                                  "expected a finite number of pixels within the 32-bit range"));
  return v;
}

}  // namespace

// The window a query is about, and what reads it.
struct QueryCommands::Target {
  // The caller's own window unless the arguments name another by "label"; another window only
  // when the access table would admit this same command from a page like the caller's shown in
  // that window. A window the caller may not see answers as one that does not exist.
  static Result<std::string> label(App& app, const CommandCall& call) {
    if (!call.args.is_object()) return fail(args_not_object_text(call.command));
    auto found = call.args.find("label");
    // With no label, or a null one, the query is about the caller's own window and the access
    // table is not asked again.
    if (found == call.args.end() || found->is_null()) return call.window_label;
    if (!found->is_string())
      return fail(invalid_args_text(call.command, "label", "expected a string"));
    std::string named = found->get<std::string>();
    // A label that is hidden and one that does not exist get the same text, so the answer does not
    // tell a page which of the two it met. Keep this text equal to the one in `with_window`.
    if (named != call.window_label && !visible(app, call, named))
      return fail(window_not_found_text(named));
    return named;
  }

  // The origin comes from the URL of the calling frame, and the table is asked about
  // `call.command` as if called from `label`. A frame whose URL cannot be classified sees no
  // window but its own. Whether the window exists is not checked here.
  static bool visible(App& app, const CommandCall& call, const std::string& label) {
    auto origin = app.classifier_.classify(call.frame_url);
    return origin &&
           app.context_.access_table->check_call(call.command, label, label, *origin).has_value();
  }

  // `fn` with the target's backend window, on the loop thread.
  template <typename Fn>
  static Result<json> with_window(App& app, const CommandCall& call, Fn fn) {
    // The label is settled before going to the loop, so a refused call never posts work there.
    auto target = label(app, call);
    if (!target) return fail(target.error());
    // `on_loop` can fail by itself and `fn` can fail inside it; `flatten` folds both into one
    // Result. Looking the window up and using it in the same callback keeps it from being closed
    // in between, and a window that went away after the label check is reported as not found.
    return internal::flatten(app.on_loop([&]() -> Result<json> {
      auto window = app.window_for(*target);
      if (!window) return fail(window_not_found_text(*target));
      return fn(**window);
    }));
  }

  // The labels of the windows the caller may see, its own among them.
  static json visible_labels(App& app, const CommandCall& call) {
    // Visibility is judged for the command being called, so `all_windows` and `all_webviews` can
    // give one page different lists. If "main" asks while "main", "tools" and "about" are open and
    // the table admits the command only for "tools", the list is "main" and "tools".
    json out = json::array();
    for (const auto& label : app.window_labels()) {
      if (label == call.window_label || visible(app, call, label)) out.push_back(label);
    }
    return out;
  }
};

void QueryCommands::all_windows(App& app, const CommandCall& call, Responder& responder) {
  // The arguments only have to be an object; a "label" in them is ignored, since the list is
  // always drawn up for the calling window.
  if (!call.args.is_object()) return refuse_query(responder, args_not_object_text(call.command));
  responder.answer(Target::visible_labels(app, call));
}

void QueryCommands::all_webviews(App& app, const CommandCall& call, Responder& responder) {
  if (!call.args.is_object()) return refuse_query(responder, args_not_object_text(call.command));
  // One web view to a window, under the window's label.
  json out = json::array();
  for (const auto& label : Target::visible_labels(app, call))
    out.push_back(json{{"label", label}, {"windowLabel", label}});
  responder.answer(std::move(out));
}

// One handler serves many commands: the part of the command after the bar picks the field. A new
// fact needs its branch here under exactly the name its command carries, or the call falls through
// to the not-found answer at the end.
void QueryCommands::window_fact(App& app, const CommandCall& call, Responder& responder) {
  const std::string name(command_name(call.command));
  answer_query(responder, Target::with_window(app, call, [&](BackendWindow& w) -> Result<json> {
                 // The window is asked once for all its facts, and a single one is picked from
                 // them. Two calls from a page are two separate snapshots, so a position and a
                 // size read one after the other may belong to different moments.
                 auto facts = w.facts();
                 if (!facts) return fail(facts.error());
                 const auto& f = *facts;
                 if (name == "scale_factor") return json(f.scale_factor);
                 if (name == "inner_position") return point_json(f.inner_position);
                 if (name == "outer_position") return point_json(f.outer_position);
                 if (name == "inner_size") return size_json(f.inner_size);
                 if (name == "outer_size") return size_json(f.outer_size);
                 if (name == "is_fullscreen") return json(f.fullscreen);
                 if (name == "is_minimized") return json(f.minimized);
                 if (name == "is_maximized") return json(f.maximized);
                 if (name == "is_focused") return json(f.focused);
                 if (name == "is_decorated") return json(f.decorated);
                 if (name == "is_resizable") return json(f.resizable);
                 if (name == "is_maximizable") return json(f.maximizable);
                 if (name == "is_minimizable") return json(f.minimizable);
                 if (name == "is_closable") return json(f.closable);
                 if (name == "is_visible") return json(f.visible);
                 if (name == "is_enabled") return json(f.enabled);
                 if (name == "is_always_on_top") return json(f.always_on_top);
                 if (name == "title") return json(f.title);
                 if (name == "theme") return json(f.dark ? "dark" : "light");
                 if (name == "webview_position") return point_json(f.webview_position);
                 if (name == "webview_size") return size_json(f.webview_size);
                 // Reached when a command is routed to this handler but no branch above knows its
                 // name.
                 return fail(not_found_text(call.command));
               }));
}

void QueryCommands::current_monitor(App& app, const CommandCall& call, Responder& responder) {
  answer_query(responder, Target::with_window(app, call, [](BackendWindow& w) -> Result<json> {
                 auto monitor = w.current_monitor();
                 if (!monitor) return fail(monitor.error());
                 return optional_monitor(*monitor);
               }));
}

void QueryCommands::primary_monitor(App& app, const CommandCall& call, Responder& responder) {
  // The window itself is not used, yet the call goes through `with_window`: this applies the label
  // rules, requires the window to exist and runs the backend call on the loop thread. The other
  // desktop-wide queries below do the same.
  answer_query(responder, Target::with_window(app, call, [&](BackendWindow&) -> Result<json> {
                 auto monitor = app.backend_->primary_monitor();
                 if (!monitor) return fail(monitor.error());
                 return optional_monitor(*monitor);
               }));
}

void QueryCommands::available_monitors(App& app, const CommandCall& call, Responder& responder) {
  answer_query(responder, Target::with_window(app, call, [&](BackendWindow&) -> Result<json> {
                 auto monitors = app.backend_->available_monitors();
                 if (!monitors) return fail(monitors.error());
                 // With no monitors the page gets an empty array, not null, so it can iterate
                 // without a check.
                 json out = json::array();
                 for (const auto& m : *monitors) out.push_back(monitor_json(m));
                 return out;
               }));
}

// The point is in physical pixels, as every position a page is given; a monitor holds the
// half-open rectangle it covers.
void QueryCommands::monitor_from_point(App& app, const CommandCall& call, Responder& responder) {
  // Both coordinates are checked before any work goes to the loop. When both are bad, only the
  // error for `x` is reported.
  auto x = coordinate(call, "x");
  if (!x) return refuse_query(responder, x.error());
  auto y = coordinate(call, "y");
  if (!y) return refuse_query(responder, y.error());
  answer_query(responder, Target::with_window(app, call, [&](BackendWindow&) -> Result<json> {
                 auto monitors = app.backend_->available_monitors();
                 if (!monitors) return fail(monitors.error());
                 for (const auto& m : *monitors) {
                   // The right and bottom edges belong to the next monitor: with two
                   // 1920-pixel-wide monitors at x 0 and 1920, x 1919 is on the first and 1920 on
                   // the second. The sums are made in double so that they cannot overflow an
                   // integer. Where monitors overlap, the first in the backend's list wins.
                   if (*x >= m.x && *x < static_cast<double>(m.x) + m.width && *y >= m.y &&
                       *y < static_cast<double>(m.y) + m.height)
                     return monitor_json(m);
                 }
                 // A point in a gap between monitors or outside the desktop is answered with null,
                 // as a success.
                 return json(nullptr);
               }));
}

void QueryCommands::cursor_position(App& app, const CommandCall& call, Responder& responder) {
  answer_query(responder, Target::with_window(app, call, [&](BackendWindow&) -> Result<json> {
                 auto at = app.backend_->cursor_position();
                 if (!at) return fail(at.error());
                 return point_json(*at);
               }));
}

void QueryCommands::no_mobile_identity(App& app, const CommandCall& call, Responder& responder) {
  // The answer is the same null for each window, but the label is still checked and the window
  // must exist, so a bad label fails here as in the other queries.
  answer_query(responder, Target::with_window(app, call, [](BackendWindow&) -> Result<json> {
                 return json(nullptr);
               }));
}

// As a title bar's double click does: only a window that may be resized and maximised changes.
void QueryCommands::toggle_maximize(App& app, const CommandCall& call, Responder& responder) {
  answer_query(responder, Target::with_window(app, call, [](BackendWindow& w) -> Result<json> {
                 auto facts = w.facts();
                 if (!facts) return fail(facts.error());
                 // A window that may not be resized or maximized is left as it is and the page
                 // still gets null, so the answer alone does not tell whether anything changed.
                 // The facts are read in the same loop callback as the toggle and therefore match
                 // the window's state at that time.
                 if (facts->resizable && facts->maximizable) {
                   if (auto toggled = w.toggle_maximize(); !toggled) return fail(toggled.error());
                 }
                 return json(nullptr);
               }));
}

void QueryCommands::toggle_devtools(App& app, const CommandCall& call, Responder& responder) {
  if (!kWebInspector) {
    // The label is resolved even though the call is refused either way, so that a wrong or hidden
    // label gets the same error as in a build with the inspector. No window is looked up on this
    // path.
    auto target = Target::label(app, call);
    return refuse_query(responder, target
                                       ? std::string("the web inspector is not part of this build")
                                       : target.error());
  }
  answer_query(responder, Target::with_window(app, call, [](BackendWindow& w) -> Result<json> {
                 if (auto toggled = w.toggle_inspector(); !toggled) return fail(toggled.error());
                 return json(nullptr);
               }));
}

void QueryCommands::framework_version(App&, const CommandCall&, Responder& responder) {
  responder.answer(json(std::string(kFrameworkVersion)));
}

void QueryCommands::bundle_type(App& app, const CommandCall&, Responder& responder) {
  // The type is optional in the application's context; when it is not set the page gets null. The
  // arguments are not looked at, so this command does not even require an object.
  const auto& type = app.context_.bundle_type;
  responder.answer(type ? json(*type) : json(nullptr));
}

void QueryCommands::supports_multiple_windows(App&, const CommandCall&, Responder& responder) {
  responder.answer(json(true));
}

namespace {

// nlohmann::json stores a parsed non-negative integer as unsigned, while one set from a signed C++
// value stays signed; both forms are accepted. -1 is refused, and so is 5.0, which is stored as
// floating point.
bool is_handler_id(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// The event and the id of an application listener: {"event": text, key: id}.
Result<std::pair<std::string, std::uint64_t>> listener_args(const CommandCall& call,
                                                            std::string_view key) {
  // `key` is the name of the id field, which differs between the callers: "handler" when
  // registering and "channelId" when removing. The event is checked before the id, so its error is
  // the one reported when both are bad.
  if (!call.args.is_object()) return fail(args_not_object_text(call.command));
  auto event = call.args.find("event");
  if (event == call.args.end() || event->is_null())
    return fail(invalid_args_text(call.command, "event", "missing required key"));
  if (!event->is_string())
    return fail(invalid_args_text(call.command, "event", "expected a string"));
  auto id = call.args.find(key);
  if (id == call.args.end() || id->is_null())
    return fail(invalid_args_text(call.command, key, "missing required key"));
  if (!is_handler_id(*id))
    return fail(invalid_args_text(call.command, key, "expected a non-negative integer"));
  // Reading the id as unsigned loses nothing because `is_handler_id` has ruled out negative
  // values.
  return std::make_pair(event->get<std::string>(), id->get<std::uint64_t>());
}

}  // namespace

// The application's events reach a page the way its page events do: the listener joins the
// calling document's listens, and an event the application emits under that name is delivered
// to it through the page interface.
void QueryCommands::register_listener(App& app, const CommandCall& call, Responder& responder) {
  auto args = listener_args(call, "handler");
  if (!args) return refuse_query(responder, args.error());
  // A listen can be refused although its arguments are well formed; the reason then goes to the
  // page as it stands.
  if (auto listened = app.page_listen(call, args->first, args->second); !listened)
    return refuse_query(responder, listened.error());
  responder.answer(json(nullptr));
}

void QueryCommands::remove_listener(App& app, const CommandCall& call, Responder& responder) {
  auto args = listener_args(call, "channelId");
  if (!args) return refuse_query(responder, args.error());
  // The listener is named by its event and id together, as when it was registered. No outcome is
  // read from this call, so the page gets null whether or not such a listener was there.
  app.page_unlisten(call, args->first, args->second);
  responder.answer(json(nullptr));
}

}  // namespace vessa::framework
