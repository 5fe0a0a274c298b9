// The framework conformance suite on the sim backend: its driver plays the pages.
#include "framework/sim/sim.hpp"
#include "framework_gtk/conformance.hpp"

namespace vessa::test::conformance {
namespace {

// Runs the conformance suite with the sim's driver in place of real pages. backend() has to be
// called first, as it creates the driver that the other methods use without checking. Calls and
// fetches come back as futures and are waited on for at most kWait, so a missing answer becomes an
// error or an empty result instead of a hang.
class SimHarness : public Harness {
 public:
  std::unique_ptr<framework::Backend> backend() override {
    auto pair = framework::sim::make();
    driver_ = std::make_unique<framework::sim::Driver>(pair.driver);
    return std::move(pair.backend);
  }

  Answer invoke(const std::string& label, const std::string& command, json args) override {
    auto answer = driver_->invoke(label, command, std::move(args));
    if (answer.wait_for(kWait) != std::future_status::ready)
      return tl::unexpected(json("no answer"));
    return answer.get();
  }

  ::vessa::Status listen(const std::string& label, const std::string& event) override {
    // Handler ids start at 1 and are shared by all labels, so no two listens from this harness use
    // the same one.
    auto answer =
        invoke(label, "plugin:event|listen", json{{"event", event}, {"handler", next_handler_++}});
    if (!answer) return fail(answer.error().dump());
    return ok();
  }

  std::vector<json> received(const std::string& label, const std::string& event,
                             size_t count) override {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    std::vector<json> out;
    do {
      // Each pass collects the events afresh; without the clear, a payload seen in two passes
      // would count twice.
      out.clear();
      for (const auto& [name, payload] : driver_->events(label)) {
        if (name == event) out.push_back(payload);
      }
      if (out.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    // After a timeout this holds fewer than `count` payloads, so callers have to check the size.
    return out;
  }

  // The sim has no pages that load by themselves: the driver finishes the load.
  bool wait_page(const std::string& label, const std::string& url) override {
    // The URL is set before the record is read, and an unknown label gives false.
    driver_->set_url(label, url);
    auto record = driver_->window(label);
    return record && record->url == url;
  }

  std::optional<json> fetch(const std::string& label, const std::string& url,
                            const std::string& method) override {
    auto answer = driver_->fetch(label, url, method);
    if (answer.wait_for(kWait) != std::future_status::ready) return std::nullopt;
    auto response = answer.get();
    // A HEAD answer's body never reaches a page.
    return json{{"status", response.status},
                {"body", method == "HEAD" ? "" : response.body},
                {"type", response.mime_type ? json(*response.mime_type) : json(nullptr)}};
  }

 private:
  std::unique_ptr<framework::sim::Driver> driver_;
  std::uint64_t next_handler_ = 1;
};

VESSA_FRAMEWORK_CONFORMANCE(FrameworkConformanceSim, SimHarness)

}  // namespace
}  // namespace vessa::test::conformance
