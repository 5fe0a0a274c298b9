/*
 * Connects the page's download and unzip commands to download_impl and unzip_impl. Each handler
 * moves what it needs out of the call's parameters into a job for call.blocking; the job builds a
 * PageFileDeps, and its Result goes through answer, so success and refusal both become JSON in an
 * Outcome. The options reader is registered before the commands, and the first registration that
 * fails ends the sequence.
 */
#include "resource_io/commands.hpp"

#include <utility>

#include "resource_io/url_policy.hpp"

namespace vessa::resource_io {
namespace {

namespace ct = command_table;
namespace cmd = command_table::cmd;

ct::Outcome answer(Result<std::string> result) {
  if (!result) return ct::Outcome::failure(nlohmann::json(result.error()));
  return ct::Outcome::value(nlohmann::json(*result));
}

}  // namespace

Status register_commands(command_table::Registry& registry, const Deps& deps) {
  if (!deps.policy || !deps.temp_directory)
    return fail("the download and unzip commands need a file policy and a temporary folder");
  // Both jobs hold this copy through the shared_ptr, so the policy behind the raw pointer in
  // PageFileDeps stays alive until the last job is done.
  auto shared = std::make_shared<const Deps>(deps);

  // A value that reads as no options becomes a default DownloadOptions; only a read error is
  // passed on as a failure.
  auto reader = [](const nlohmann::json& value) -> Result<DownloadOptions> {
    auto read = read_download_options(value);
    if (!read) return fail(read.error());
    return read->value_or(DownloadOptions{});
  };
  if (auto s = registry.add_record_reader<ct::records::DownloadOptions>(reader); !s) return s;

  auto download = [shared](cmd::download::Params p, const ct::Call<cmd::download>& call) {
    std::optional<DownloadOptions> options;
    if (p.options) options = p.options->get();
    bool packaged = packaged_runtime();  // read once, when the command starts
    return call.blocking([shared, label = p.window.label, url = std::move(p.url),
                          options = std::move(options), packaged] {
      PageFileDeps page{shared->policy.get(), shared->temp_directory};
      return answer(download_impl(label, url, options, packaged, page));
    });
  };
  if (auto s = registry.add<cmd::download>(download); !s) return s;

  auto unzip = [shared](cmd::unzip::Params p, const ct::Call<cmd::unzip>& call) {
    return call.blocking([shared, label = p.window.label, file = std::move(p.file_path),
                          dest = std::move(p.unzip_path)] {
      PageFileDeps page{shared->policy.get(), shared->temp_directory};
      return answer(unzip_impl(label, file, dest, page));
    });
  };
  return registry.add<cmd::unzip>(unzip);
}

}  // namespace vessa::resource_io
