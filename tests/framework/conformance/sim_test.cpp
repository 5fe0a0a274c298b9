// The framework conformance suite on the sim backend: its driver plays the pages.
#include "framework/sim/sim.hpp"
#include "framework/conformance/conformance.hpp"
#include "framework/conformance/framework_commands.hpp"
#include "framework/conformance/resource_conformance.hpp"

namespace vessa::test::conformance {
namespace {

// Answers the harness's questions from the sim driver's records and not from a real desktop. A
// label the driver has no window for gives nullopt or false.
class SimHarness : public Harness {
 public:
  // Creates the driver that the other methods use, so it has to be called before them. The backend
  // goes to the caller and the driver stays here.
  std::unique_ptr<framework::Backend> backend() override {
    auto pair = framework::sim::make();
    driver_ = std::make_unique<framework::sim::Driver>(pair.driver);
    return std::move(pair.backend);
  }

  Answer invoke(const std::string& label, const std::string& command, json args) override {
    auto answer = driver_->invoke(label, command, std::move(args));
    // A command that does not finish within kWait becomes a refusal with the text "no answer", so
    // it fails the caller's check and does not hang the suite.
    if (answer.wait_for(kWait) != std::future_status::ready)
      return tl::unexpected(json("no answer"));
    return answer.get();
  }

  ::vessa::Status listen(const std::string& label, const std::string& event) override {
    // Goes through invoke like any page command, so the access table has to grant it to the label.
    // The handler number moves on even when the call is refused.
    auto answer =
        invoke(label, "plugin:event|listen", json{{"event", event}, {"handler", next_handler_++}});
    if (!answer) return fail(answer.error().dump());
    return ok();
  }

  std::vector<json> received(const std::string& label, const std::string& event,
                             size_t count) override {
    // The result of the wait is dropped on purpose: after a timeout the caller gets the events
    // that did arrive and can compare them itself. With a count of 0 the first poll is enough.
    std::vector<json> out;
    (void)eventually(
        [&] {
          // Each poll builds the list anew, so events found by a poll that fell short are not
          // counted twice.
          out.clear();
          for (const auto& [name, payload] : driver_->events(label)) {
            if (name == event) out.push_back(payload);
          }
          return out.size() >= count;
        },
        kWait);
    return out;
  }

  // The sim has no pages that load by themselves: the driver finishes the load.
  bool wait_page(const std::string& label, const std::string& url) override {
    driver_->set_url(label, url);
    // Read back after the change, so a window that does not exist gives false.
    auto record = driver_->window(label);
    return record && record->url == url;
  }

  std::optional<json> fetch(const std::string& label, const std::string& url,
                            const std::string& method) override {
    auto answer = driver_->fetch(label, url, method);
    // A timeout gives nullopt, which the caller can tell from a response with an error status.
    if (answer.wait_for(kWait) != std::future_status::ready) return std::nullopt;
    auto response = answer.get();
    // A HEAD answer's body never reaches a page.
    return json{{"status", response.status},
                {"body", method == "HEAD" ? "" : response.body},
                {"type", response.mime_type ? json(*response.mime_type) : json(nullptr)}};
  }

  std::optional<Functions> window_functions(const std::string& label) override {
    auto record = driver_->window(label);
    if (!record) return std::nullopt;
    return Functions{record->options.minimizable, record->options.maximizable};
  }

  std::optional<std::uint32_t> window_background(const std::string& label) override {
    auto record = driver_->window(label);
    // Nullopt stands both for a missing window and for a window with no background set.
    return record ? record->options.background_rgba : std::nullopt;
  }

  std::optional<framework::Monitor> system_monitor() override {
    // The fixed default monitor, whatever the driver has been told; system_monitors gives the same
    // one as its single element.
    return framework::sim::kDefaultMonitor;
  }

  std::vector<framework::Monitor> system_monitors() override {
    return {framework::sim::kDefaultMonitor};
  }

  void move_cursor(double x, double y) override { driver_->set_cursor({x, y}); }

  std::optional<Flags> window_flags(const std::string& label) override {
    auto r = driver_->window(label);
    if (!r) return std::nullopt;
    // The last flag is the reverse of the record's: a visible cursor gives false.
    return Flags{r->focusable, r->closable, r->ignoring_cursor, r->all_workspaces,
                 !r->cursor_visible};
  }

  bool has_focus(const std::string& label) override {
    auto r = driver_->window(label);
    return r && r->focused;
  }
  void request_close(const std::string& label) override { driver_->user_close(label); }

  bool popup_shown(const std::string& text) override {
    // A std::function and not a plain lambda variable, because the body calls itself by name for
    // the children. An entry with "Open" inside a submenu "More" is found by going from "More"
    // into its children.
    std::function<bool(const std::vector<framework::PageMenuEntry>&)> holds =
        [&](const std::vector<framework::PageMenuEntry>& entries) {
          for (const auto& e : entries) {
            if (e.text == text || holds(e.children)) return true;
          }
          return false;
        };
    // Looks through the popups of all windows, since the caller gives only a text, which has to
    // match an entry exactly.
    for (const auto& popup : driver_->popups()) {
      if (holds(popup.menu)) return true;
    }
    return false;
  }
  bool shows_remote_pages() const override { return true; }
  // The sim's window has no frame of its own: its record is its content area, on a monitor of
  // scale 1 unless the driver set others.
  std::optional<Area> content_area(const std::string& label) override {
    auto r = driver_->window(label);
    if (!r) return std::nullopt;
    return Area{{r->x, r->y}, {r->options.width, r->options.height}};
  }
  void set_dark_theme(bool dark) override { driver_->set_dark_theme(dark); }

 private:
  std::unique_ptr<framework::sim::Driver> driver_;
  // Grows across all labels, so no two listens of one harness share a handler number.
  std::uint64_t next_handler_ = 1;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Sim, FrameworkConformance, ::testing::Types<SimHarness>);
INSTANTIATE_TYPED_TEST_SUITE_P(Sim, ResourceConformance, ::testing::Types<SimHarness>);
INSTANTIATE_TYPED_TEST_SUITE_P(Sim, FrameworkCommandConformance, ::testing::Types<SimHarness>);

}  // namespace
}  // namespace vessa::test::conformance
