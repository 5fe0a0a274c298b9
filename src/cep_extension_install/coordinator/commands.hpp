#pragma once

// The process-wide home of the Premiere Pro CEP install transaction and its two doors: the page
// command `cep_extension_install` (begin, commit, abort, reset) and renderer mutation permits.
//
// The coordinator is created at the first `coordinator` call of the process, with that call's
// root, and never replaced. Before that no install can be pending: permit requests answer none
// and dropping a permit does nothing. Once its lock is poisoned it stays unavailable.
//
// A permit exists only for a path inside the staging candidate of a pending install, both sides
// compared in canonical form; while one lives, that install's commit, abort and reset answer
// "CEP extension activation is already in progress". The lock is not re-entrant: a thread that
// holds the locked coordinator neither requests nor drops a permit.
//
// Texts: "CEP extension install request exceeds 64 KiB", "Premiere Pro CEP extensions root is
// unavailable", "CEP extension install coordinator is unavailable", "CEP extension install
// coordinator root changed during this app session", "CEP extension install operation is not
// allowlisted", "invalid CEP extension install request", "invalid CEP extension install
// transaction request", "invalid CEP extension install transaction", "could not serialize CEP
// extension transaction", "could not serialize CEP extension install result", "CEP renderer
// mutation count overflow", and every text of the transaction and of its checks.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/sync.hpp"
#include "cep_extension_install/coordinator/coordinator.hpp"
#include "resource_io/renderer_policy.hpp"

namespace vessa::cep_extension_install::commands {

inline constexpr std::size_t kMaxRequestBytes = 65'536;

// One page-driven change inside a pending install's candidate; it cannot be copied, and dropping
// it (on every path) ends that change.
class CepRendererMutationPermit final : public resource_io::CepRendererMutationPermit {
 public:
  explicit CepRendererMutationPermit(std::string transaction_id)
      : transaction_id_(std::move(transaction_id)) {}
  ~CepRendererMutationPermit() override;
  CepRendererMutationPermit(const CepRendererMutationPermit&) = delete;
  CepRendererMutationPermit& operator=(const CepRendererMutationPermit&) = delete;

  [[nodiscard]] const std::string& transaction_id() const { return transaction_id_; }

 private:
  std::string transaction_id_;
};

using LockedCoordinator = base::Poisonable<CepExtensionInstallCoordinator>::Guard;

// The process-wide coordinator, created with `root` on first use, locked. Its root must equal
// `root` component by component.
Result<LockedCoordinator> coordinator(const fs::path& root);

// The value of the request's only member, which must be `key`.
Result<nlohmann::json> request_object(const nlohmann::json& request, std::string_view key);
// A well-formed transaction id from {"transactionId": text}.
Result<std::string> transaction_request(const nlohmann::json& request);
// "begin", "commit", "abort" or "reset", compared exactly.
Result<nlohmann::json> dispatch(std::string_view method, const nlohmann::json& request,
                                CepExtensionInstallCoordinator& coordinator);

// The command's checks before any file work: the request's compact JSON at most 64 KiB, and the
// Premiere Pro extensions root below the home folder.
Result<fs::path> install_root(const nlohmann::json& request);
// The command's blocking work: the root in canonical form, the locked coordinator, the method.
Result<nlohmann::json> install(std::string_view method, const nlohmann::json& request,
                               const fs::path& root);

// A permit for a change of `path`, null when no pending install's candidate holds it.
Result<resource_io::MutationPermit> acquire_renderer_mutation(const fs::path& path);

}  // namespace vessa::cep_extension_install::commands
