#include "host_setup_resources/preparation.hpp"

#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "adobe/installations.hpp"
#include "adobe/paths.hpp"
#include "base/os_error.hpp"
#include "base/sync.hpp"
#include "cep_extension_install/cep_extension_install.hpp"
#include "cep_extension_install/coordinator/commands.hpp"
#include "host_setup_resources/catalog.hpp"
#include "host_setup_resources/core_resources.hpp"
#include "resource_io/extract.hpp"
#include "runtime_paths/runtime_paths.hpp"

namespace vessa::host_setup_resources {
namespace {

namespace fs = std::filesystem;
namespace cep = cep_extension_install;

constexpr std::string_view kCacheUnavailable = "Adobe Host Setup resource cache is unavailable";

using PreparedMap = std::map<std::string, std::vector<PreparedResource>, std::less<>>;

// The process-wide state of host setup preparation, created on first use and kept until exit.
struct ProcessState {
  // PREPARED: the host's list, replaced whole by a successful preparation.
  base::Poisonable<PreparedMap> prepared;
  // PREPARE_LOCK: only ever tried, never waited for; released on every path out, a throw
  // included.
  std::mutex prepare_lock;
  std::mutex staging_lock;
  AeftStaging staging;
  PremiereCandidateFill premiere_fill;  // none: the archive is extracted
};

ProcessState& state() {
  static ProcessState process;
  return process;
}

base::Poisonable<PreparedMap>& prepared_map() {
  return state().prepared;
}

Status check_host(std::string_view host) {
  if (host == "ppro" || host == "aeft") return ok();
  return fail("Native resource preparation requires ppro or aeft");
}

Result<std::vector<NativeHostResource>> host_catalog(std::string_view host) {
  if (host == "aeft") return catalog::aeft_resources();
  auto ppro = catalog::ppro_resource();
  if (!ppro) return fail(ppro.error());
  return std::vector<NativeHostResource>{std::move(*ppro)};
}

Result<bool> has_valid_entry(std::string_view host) {
  auto map = prepared_map().lock(kCacheUnavailable);
  if (!map) return fail(map.error());
  auto it = (*map)->find(host);
  return it != (*map)->end() && prepared_resources_are_valid(it->second);
}

Status prepare_locked(std::string_view host) {
  if (auto checked = check_host(host); !checked) return checked;
  auto valid = has_valid_entry(host);
  if (!valid) return fail(valid.error());
  auto user_data = runtime_paths::initialized_user_data_directory();
  if (!user_data) return fail(user_data.error());
  const fs::path root = *user_data / "host-setup-resources";
  if (auto core = core_resources::prepare_core_resources(root / "core"); !core) return core;
  auto status = adobe::installations::host_installation_status(host);
  if (!status) return fail(status.error());
  if (!status->installed || *valid) return ok();
  const fs::path folder = root / std::string(host);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(base::os_error(ec.value()));
  auto resources = host_catalog(host);
  if (!resources) return fail(resources.error());
  std::vector<PreparedResource> prepared;
  for (auto& resource : *resources) {
    auto downloaded = download_resource(std::move(resource), folder);
    if (!downloaded) return fail(downloaded.error());
    prepared.push_back(std::move(*downloaded));
  }
  auto map = prepared_map().lock(kCacheUnavailable);
  if (!map) return fail(map.error());
  (**map)[std::string(host)] = std::move(prepared);
  return ok();
}

Status stage_aeft(const std::vector<PreparedResource>& prepared) {
  AeftStaging staging;
  {
    std::lock_guard lock(state().staging_lock);
    staging = state().staging;
  }
  if (!staging) return fail("After Effects plug-in staging is unavailable");
  return staging(prepared);
}

// After a commit that answered an error, nobody would take the install up again: it is dropped
// (aborted, or forgotten when abort cannot remove the candidate), and a new begin of the same
// folder repairs what the commit left (an old version moved aside goes back, the candidate goes)
// before it is aborted in turn. The first failure is the answer. An install whose candidate live
// page changes still work in was refused before the commit touched anything: it is left to the
// coordinator, which aborts it when the last of them ends, so the candidate is not taken from
// under them; the answer is `false`.
Result<bool> roll_back_premiere_install(cep::CepExtensionInstallCoordinator& coordinator,
                                        const cep::CepExtensionInstallTransaction& transaction,
                                        std::string_view folder_name) {
  if (auto found = coordinator.pending().find(transaction.transaction_id);
      found != coordinator.pending().end()) {
    const auto install = found->second;
    if (install.renderer_mutations != 0) {
      coordinator.abandon(transaction.transaction_id);
      return false;
    }
    if (!coordinator.abort(transaction.transaction_id)) coordinator.release(install);
  }
  auto repair = coordinator.begin(folder_name);
  if (!repair) return fail(repair.error());
  if (auto aborted = coordinator.abort(repair->transaction_id); !aborted)
    return fail(aborted.error());
  return true;
}

// The coordinator lock is held only around begin and around commit or abort, never while the
// archive is unpacked, so renderer permits and other installs are not held up by it.
Status install_ppro(const std::vector<PreparedResource>& prepared) {
  auto root = adobe::paths::ppro_cep_extensions_root();
  if (!root) return fail("Premiere Pro CEP extension root is unavailable");
  const std::string_view folder_name = aeft_layout::production_environment()
                                           ? "io.kestro.production.main-manager"
                                           : "io.kestro.staging.main-manager";
  const fs::path archive = prepared.front().path;
  auto canonical = cep::canonicalize_with_missing_tail(*root);
  if (!canonical) return fail(canonical.error());
  cep::CepExtensionInstallTransaction transaction;
  {
    auto coordinator = cep::commands::coordinator(*canonical);
    if (!coordinator) return fail(coordinator.error());
    auto begun = (*coordinator)->begin(folder_name);
    if (!begun) return fail(begun.error());
    transaction = std::move(*begun);
  }
  PremiereCandidateFill fill;
  {
    std::lock_guard lock(state().staging_lock);
    fill = state().premiere_fill;
  }
  auto extracted = fill ? fill(archive, transaction.staging_path)
                        : resource_io::extract_archive_with_renderer_policy(
                              archive, transaction.staging_path, nullptr);
  auto coordinator = cep::commands::coordinator(*canonical);
  if (!extracted) {
    if (coordinator) (void)(*coordinator)->abort(transaction.transaction_id);  // its text is lost
    return fail(extracted.error());
  }
  if (!coordinator) return fail(coordinator.error());
  auto committed = (*coordinator)->commit(transaction.transaction_id);
  if (!committed) {
    auto rolled_back = roll_back_premiere_install(**coordinator, transaction, folder_name);
    if (!rolled_back)
      return fail(fmt::format("{}; rolling back the Premiere Pro extension install failed: {}",
                              committed.error(), rolled_back.error()));
    if (!*rolled_back) return fail(committed.error());
    return fail(
        fmt::format("{}; the Premiere Pro extension install was rolled back", committed.error()));
  }
  if (committed->code) {
    return fail(
        fmt::format("CEP extension activation failed ({})", cep::debug_text(*committed->code)));
  }
  return ok();
}

}  // namespace

Status prepare(std::string_view host) {
  std::unique_lock lock(state().prepare_lock, std::try_to_lock);
  if (!lock.owns_lock()) return fail("Adobe Host Setup resource preparation is already running");
  return prepare_locked(host);
}

Result<std::optional<std::vector<PreparedResource>>> prepared_resources(std::string_view host) {
  auto map = prepared_map().lock(kCacheUnavailable);
  if (!map) return fail(map.error());
  auto it = (*map)->find(host);
  if (it == (*map)->end()) return std::optional<std::vector<PreparedResource>>();
  return std::optional<std::vector<PreparedResource>>(it->second);
}

Status install(std::string_view host) {
  if (auto checked = check_host(host); !checked) return checked;
  if (auto prepared = prepare(host); !prepared) return prepared;
  auto listed = prepared_resources(host);
  if (!listed) return fail(listed.error());
  if (!*listed) return fail("Adobe Host Setup resources were not prepared");
  const std::vector<PreparedResource>& resources = **listed;
  if (!prepared_resources_are_valid(resources)) {
    return fail("Adobe Host Setup resource cache failed its integrity check");
  }
  if (host == "aeft") return stage_aeft(resources);
  return install_ppro(resources);
}

Status ensure_access(std::string_view host) {
  if (auto checked = check_host(host); !checked) return checked;
  if (host == "ppro") return ok();
  auto access = adobe::paths::ensure_aeft_host_setup_access();
  if (!access) return fail(access.error());
  return ok();
}

Status configuration_status(std::string_view host) {
  if (auto checked = check_host(host); !checked) return checked;
  if (auto resources = host_catalog(host); !resources) return fail(resources.error());
  if (auto core = core_resources::core_resources(); !core) return fail(core.error());
  return ok();
}

void set_premiere_candidate_fill(PremiereCandidateFill fill) {
  std::lock_guard lock(state().staging_lock);
  state().premiere_fill = std::move(fill);
}

void set_aeft_staging(AeftStaging staging) {
  std::lock_guard lock(state().staging_lock);
  state().staging = std::move(staging);
}

}  // namespace vessa::host_setup_resources
