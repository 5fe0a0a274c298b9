#pragma once

// A shell on the sim backend whose page calls go to a dispatcher holding the commands a test
// registers, with built-in pages that listen for the events the test names.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "command_table/dispatcher.hpp"
#include "framework/app.hpp"
#include "launcher/sim_shell.hpp"
#include "support/eventually.hpp"

namespace vessa::test {

class CommandShell {
 public:
  using Register = std::function<Status(command_table::Registry&)>;

  CommandShell(const Register& register_commands, SimShell::Configure configure)
      : shell([this, configure = std::move(configure)](framework::Builder& builder) {
          builder.invoke_handler([this](framework::AdmittedCall call) {
            return dispatcher->dispatch(std::move(call));
          });
          if (configure) configure(builder);
        }) {
    EXPECT_TRUE(register_commands(*dispatcher));
  }
  ~CommandShell() { dispatcher->shutdown(); }

  // A built-in page in window `label` listening for each of `events`.
  void open(const std::string& label, const std::vector<std::string>& events) {
    shell.open_page(label);
    for (const auto& event : events) shell.listen(label, event);
  }

  framework::Answer call(const std::string& label, const std::string& command,
                         nlohmann::json args = nlohmann::json::object()) {
    auto answer = shell.driver->invoke(label, command, std::move(args));
    EXPECT_EQ(answer.wait_for(kHangGuard), std::future_status::ready) << command;
    return answer.get();
  }

  // The payloads of `event` delivered to `label`, in order.
  std::vector<nlohmann::json> delivered(const std::string& label, const std::string& event) {
    std::vector<nlohmann::json> out;
    for (auto& [name, payload] : shell.driver->events(label)) {
      if (name == event) out.push_back(std::move(payload));
    }
    return out;
  }

  std::shared_ptr<command_table::Dispatcher> dispatcher =
      std::make_shared<command_table::Dispatcher>(command_table::Pools{
          [](std::function<void()> job) { job(); }, [](std::function<void()> job) { job(); }});
  SimShell shell;
};

// An object whose compact JSON text is exactly `bytes` long: {"label":"xx…"}.
inline nlohmann::json object_of_size(std::size_t bytes) {
  const std::size_t frame = nlohmann::json({{"label", ""}}).dump().size();
  return nlohmann::json{{"label", std::string(bytes - frame, 'x')}};
}

inline framework::Answer answered_null() {
  return framework::Answer(nullptr);
}
inline framework::Answer answered_error(const std::string& text) {
  return framework::Answer(tl::unexpected(nlohmann::json(text)));
}

}  // namespace vessa::test
