#pragma once

// A small command handler for framework tests and benchmarks, installed the way the shell
// installs its own: one `invoke_handler` in front of named bodies. A body answers with its
// return value; an async body runs on the application's executor; a body that throws answers
// with its panic text.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/executor.hpp"
#include "base/thread.hpp"
#include "framework/app.hpp"

namespace vessa::test {

class TestCommands {
 public:
  using Body = std::function<framework::Answer(const framework::AdmittedCall&)>;

  TestCommands& sync(std::string name, Body body) {
    (*bodies_)[std::move(name)] = Entry{std::move(body), false};
    return *this;
  }
  TestCommands& async(std::string name, Body body) {
    (*bodies_)[std::move(name)] = Entry{std::move(body), true};
    return *this;
  }

  // The handler: false for a name it has no body for.
  framework::CommandHandler handler() const {
    auto bodies = bodies_;
    return [bodies](framework::AdmittedCall invocation) -> bool {
      auto it = bodies->find(invocation.command);
      if (it == bodies->end()) return false;
      Body body = it->second.body;
      auto responder = invocation.responder;
      if (!it->second.async) {
        framework::Answer answer;
        try {
          answer = body(invocation);
        } catch (...) {
          answer = tl::unexpected(nlohmann::json(base::current_panic_text()));
        }
        responder->answer(std::move(answer));
        return true;
      }
      auto* app = invocation.app;
      auto task = app->executor().spawn(
          [body, invocation = std::move(invocation)]() { return body(invocation); });
      task.on_complete([responder](Result<framework::Answer> outcome) {
        if (outcome)
          responder->answer(std::move(*outcome));
        else
          responder->answer(tl::unexpected(nlohmann::json(outcome.error())));
      });
      return true;
    };
  }

  // Installs the handler on `builder`.
  void install(framework::Builder& builder) const { builder.invoke_handler(handler()); }

 private:
  struct Entry {
    Body body;
    bool async = false;
  };
  std::shared_ptr<std::map<std::string, Entry>> bodies_ =
      std::make_shared<std::map<std::string, Entry>>();
};

}  // namespace vessa::test
