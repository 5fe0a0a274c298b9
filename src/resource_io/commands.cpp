#include "resource_io/commands.hpp"

#include <utility>

#include <fmt/format.h>

#include "resource_io/page_files.hpp"
#include "resource_io/url_policy.hpp"

namespace vessa::resource_io {
namespace {

using app_authority::Answer;
using nlohmann::json;

Answer reject(std::string text) {
  return tl::unexpected(json(std::move(text)));
}

// Runs a body on the blocking pool and waits; a job that panicked or was cancelled answers the
// command's own worker-failure text.
Answer run_blocking(const command_table::CommandCall& call, base::Executor& executor,
                    std::function<Result<std::string>()> job) {
  auto outcome = executor.spawn_blocking(std::move(job)).get();
  if (!outcome) return reject(call.worker_failure(outcome.error()));
  if (!*outcome) return reject(outcome->error());
  return json(**outcome);
}

}  // namespace

Status register_commands(command_table::Dispatcher& dispatcher, CommandDeps deps) {
  if (!deps.executor || !deps.policy || !deps.temp_directory)
    return fail("the download and unzip commands need an executor, a file policy and a folder");
  auto shared = std::make_shared<const CommandDeps>(std::move(deps));

  auto download = [shared](const command_table::CommandCall& call) -> Answer {
    auto url = call.arg<std::string>("url");
    if (!url) return reject(url.error());
    std::optional<DownloadOptions> options;
    if (auto it = call.args().find("options"); it != call.args().end()) {
      auto read = read_download_options(*it);
      if (!read) {
        return reject(
            fmt::format("invalid args `options` for command `download`: {}", read.error()));
      }
      options = *read;
    }
    std::string label = call.window().label;
    bool packaged = packaged_runtime();  // read once, when the command starts
    return run_blocking(call, *shared->executor, [shared, label, url = *url, options, packaged] {
      PageFileDeps page{shared->policy.get(), shared->temp_directory};
      return download_impl(label, url, options, packaged, page);
    });
  };
  auto unzip = [shared](const command_table::CommandCall& call) -> Answer {
    auto file = call.arg<std::string>("filePath");
    if (!file) return reject(file.error());
    auto destination = call.optional<std::string>("unzipPath");
    if (!destination) return reject(destination.error());
    std::string label = call.window().label;
    return run_blocking(call, *shared->executor,
                        [shared, label, file = *file, dest = *destination] {
                          PageFileDeps page{shared->policy.get(), shared->temp_directory};
                          return unzip_impl(label, file, dest, page);
                        });
  };
  if (auto s = dispatcher.register_body("download", download); !s) return s;
  return dispatcher.register_body("unzip", unzip);
}

}  // namespace vessa::resource_io
