/*
 * Keeps one coordinator for the whole process behind a lock and carries page requests and renderer
 * permits to it. For a page command, install_root checks the request size and finds the root;
 * install then resolves that root, takes the lock and lets dispatch check the JSON and call the
 * transaction step. Permits reach the same coordinator through an atomic pointer, so asking for
 * one never creates it. Dropping a permit takes the lock again to give its count back.
 */
#include "cep_extension_install/coordinator/commands.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "adobe/paths.hpp"

namespace vessa::cep_extension_install::commands {

namespace {

using Shared = base::Poisonable<CepExtensionInstallCoordinator>;

constexpr std::string_view kUnavailable = "CEP extension install coordinator is unavailable";
constexpr std::string_view kInvalidRequest = "invalid CEP extension install request";

// Concurrent first callers wait here until the coordinator is stored. If its construction throws,
// the flag stays unset and the next call tries again.
std::once_flag g_created;
// Set once, after the coordinator is whole; read without the once flag by permits.
std::atomic<Shared*> g_coordinator{nullptr};

std::vector<fs::path> parts(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path) {
    // Leaves out empty parts and inner "." parts, so "/x/ext/" and "/x/./ext" count as the same
    // root.
    if (part.empty() || (part == "." && !out.empty())) continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

CepRendererMutationPermit::~CepRendererMutationPermit() {
  // The acquire load pairs with the release store in coordinator(), so a non-null pointer means a
  // fully constructed object is visible.
  Shared* shared = g_coordinator.load(std::memory_order_acquire);
  if (shared == nullptr) return;
  auto locked = shared->lock(kUnavailable);
  if (!locked) return;  // poisoned: the counts stay as they are
  (*locked)->release_renderer_mutation(transaction_id_);
}

Result<LockedCoordinator> coordinator(const fs::path& root) {
  std::call_once(g_created, [&] {
    // Never destroyed: a permit dropped while the process exits may still reach it.
    g_coordinator.store(new Shared(std::in_place, root),  // NOLINT(cppcoreguidelines-owning-memory)
                        std::memory_order_release);
  });
  // The pointer cannot be null here, because call_once has returned.
  auto locked = g_coordinator.load(std::memory_order_acquire)->lock(kUnavailable);
  if (!locked) return fail(locked.error());
  // Pending installs hold paths built from the first root, so a different root is refused instead
  // of replacing it.
  if (parts((*locked)->root()) != parts(root))
    return fail("CEP extension install coordinator root changed during this app session");
  return locked;
}

Result<nlohmann::json> request_object(const nlohmann::json& request, std::string_view key) {
  // The object test comes first because size() is also 1 for a plain string or number. With
  // exactly one member that is named `key`, begin() must be that member.
  if (!request.is_object() || request.size() != 1 || !request.contains(key))
    return fail(std::string(kInvalidRequest));
  return request.begin().value();
}

Result<std::string> transaction_request(const nlohmann::json& request) {
  auto member = request_object(request, "transactionId");
  if (!member) return fail(member.error());
  // get_ref throws when the value has another type, so the type is tested before it is used.
  if (!member->is_string()) return fail("invalid CEP extension install transaction request");
  return validate_transaction_id(member->get_ref<const std::string&>());
}

Result<nlohmann::json> dispatch(std::string_view method, const nlohmann::json& request,
                                CepExtensionInstallCoordinator& coordinator) {
  if (method == "begin") {
    auto member = request_object(request, "extensionFolderName");
    if (!member) return fail(member.error());
    if (!member->is_string()) return fail(std::string(kInvalidRequest));
    // A name that is not allowed is answered here, before the coordinator is called; its begin
    // applies the same check for other callers.
    auto name =
        validate_authorized_ppro_cep_extension_folder_name(member->get_ref<const std::string&>());
    if (!name) return fail(name.error());
    auto begun = coordinator.begin(*name);
    if (!begun) return fail(begun.error());
    return to_json(*begun);
  }
  if (method == "commit") {
    auto id = transaction_request(request);
    if (!id) return fail(id.error());
    auto committed = coordinator.commit(*id);
    if (!committed) return fail(committed.error());
    return to_json(*committed);
  }
  if (method == "abort" || method == "reset") {
    auto id = transaction_request(request);
    if (!id) return fail(id.error());
    auto done = method == "abort" ? coordinator.abort(*id) : coordinator.reset(*id);
    if (!done) return fail(done.error());
    // This is a successful result holding JSON null, not an error.
    return nullptr;
  }
  return fail("CEP extension install operation is not allowlisted");
}

Result<fs::path> install_root(const nlohmann::json& request) {
  std::string text;
  try {
    // The strict handler throws on text that is not valid UTF-8, and the catch turns that into an
    // error result. Non-ASCII characters are not escaped, so "é" counts as 2 bytes towards the
    // limit and not as the 6 of its escape.
    text = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // The size is that of the compact form, so whitespace in the original message does not count.
  // Exactly 65,536 bytes pass.
  if (text.size() > kMaxRequestBytes) return fail("CEP extension install request exceeds 64 KiB");
  auto paths = adobe::paths::directory_paths(true);
  if (!paths) return fail("Premiere Pro CEP extensions root is unavailable");
  return paths->extension_root;
}

Result<nlohmann::json> install(std::string_view method, const nlohmann::json& request,
                               const fs::path& root) {
  // The extensions folder may not exist yet, so the missing part of the root is accepted and
  // appended by name.
  auto canonical = canonicalize_with_missing_tail(root);
  if (!canonical) return fail(canonical.error());
  // Created and locked before the method is looked at.
  auto locked = coordinator(*canonical);
  if (!locked) return fail(locked.error());
  // The lock is held until dispatch returns, so a commit's file work finishes before another
  // command or permit request gets in.
  return dispatch(method, request, **locked);
}

Result<resource_io::MutationPermit> acquire_renderer_mutation(const fs::path& path) {
  Shared* shared = g_coordinator.load(std::memory_order_acquire);
  if (shared == nullptr) return resource_io::MutationPermit();
  auto locked = shared->lock(kUnavailable);
  if (!locked) return fail(locked.error());
  auto granted = (*locked)->acquire_renderer_mutation(path);
  if (!granted) return fail(granted.error());
  // An empty answer means that the path belongs to no pending candidate; the caller gets an empty
  // permit and not an error.
  if (!*granted) return resource_io::MutationPermit();
  return resource_io::MutationPermit(
      std::make_unique<CepRendererMutationPermit>(std::move(**granted)));
}

}  // namespace vessa::cep_extension_install::commands
