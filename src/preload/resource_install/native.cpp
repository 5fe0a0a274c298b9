/*
 * Installs one file or one archive as a resource by calling begin, commit and abort directly, with
 * requests built as the one-object JSON arrays they parse. Both entry points begin first, fill the
 * staging path that begin answers, then hand the outcome of the filling to one shared ending that
 * commits or aborts. Only the transaction id and the staging path are carried from step to step.
 */
#include "preload/resource_install/native.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <nlohmann/json.hpp>

#include "preload/paths/descriptors.hpp"
#include "preload/resource_install/transaction.hpp"
#include "resource_io/extract.hpp"

namespace vessa::preload::resource_install::transaction {

namespace {

using paths::last_os_error;
using paths::UniqueFd;

struct Begun {
  std::string id;
  std::filesystem::path staging;
};

Result<Begun> begin(const std::string& project_id, const std::string& resource_sub_path) {
  auto answer = begin_resource_install(
      nlohmann::json::array({{{"projectId", project_id}, {"resourceSubPath", resource_sub_path}}}));
  // A begin that fails after recording its transaction drops the record itself, so callers return
  // this error without an abort.
  if (!answer) return fail(answer.error());
  return Begun{(*answer)["transactionId"].get<std::string>(),
               std::filesystem::path((*answer)["stagingPath"].get<std::string>())};
}

Status copy_file_into(const std::filesystem::path& source, const std::filesystem::path& directory,
                      const std::string& name) {
  UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!from) return fail(last_os_error());
  auto dir = paths::open_directory_nofollow(directory, false);
  if (!dir) return fail(dir.error());
  // O_TRUNC overwrites a file of that name already in the directory, while O_NOFOLLOW refuses a
  // link there.
  UniqueFd to(::openat(dir->get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!to) return fail(last_os_error());
  return paths::copy_contents(from.get(), to.get());
}

Status commit_or_abort(const Begun& begun, Status filled, const nlohmann::json& expected) {
  if (filled) {
    auto committed = commit_resource_install(nlohmann::json::array(
        {{{"expectedFileRelativePaths", expected}, {"transactionId", begun.id}}}));
    if (committed) return ok();
    // A commit refused in validation leaves the transaction open, so the abort below still finds
    // it. After a failed activation the record is gone and the abort answers without doing
    // anything.
    filled = fail(committed.error());
  }
  // The first failure is the answer; the abort's own outcome is not.
  (void)abort_resource_install(nlohmann::json::array({{{"transactionId", begun.id}}}));
  return filled;
}

}  // namespace

Status install_native_file_resource_impl(const std::string& project_id,
                                         const std::string& resource_sub_path,
                                         const std::filesystem::path& source,
                                         const std::string& destination_file_name) {
  auto begun = begin(project_id, resource_sub_path);
  if (!begun) return fail(begun.error());
  Status filled = ok();
  // Begin names the staging path but does not create it, so the folder is made here; one that
  // already exists counts as a failure.
  if (::mkdir(begun->staging.c_str(), 0777) != 0) {
    filled = fail(last_os_error());
  } else {
    filled = copy_file_into(source, begun->staging, destination_file_name);
  }
  return commit_or_abort(*begun, std::move(filled), nlohmann::json::array({destination_file_name}));
}

Status install_native_archive_resource_impl(const std::string& project_id,
                                            const std::string& resource_sub_path,
                                            const std::filesystem::path& archive,
                                            const std::vector<std::string>& expected_files) {
  auto begun = begin(project_id, resource_sub_path);
  if (!begun) return fail(begun.error());
  Status filled =
      resource_io::extract_archive_with_renderer_policy(archive, begun->staging, nullptr);
  // The listed files must be in the extracted tree, but others may be there too.
  return commit_or_abort(*begun, std::move(filled), nlohmann::json(expected_files));
}

}  // namespace vessa::preload::resource_install::transaction
