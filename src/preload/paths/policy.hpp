#pragma once
// The renderer file policy's guards, run after intake and before the caller's own file operation:
// the resources root and its ancestors are never changed by the page; a staging candidate is
// reachable only inside its open install transaction; a tree holding a candidate is never
// changed through an ancestor; listings inside the root hide candidates; the Premiere Pro CEP
// extensions folder changes only inside a pending CEP install's candidate, under a permit.
//
// Texts: "Renderer filesystem access may not mutate the resource root or one of its ancestors",
// "Resource install candidates cannot be mutated through an ancestor path", "Resource install
// candidates require an active native transaction", "resource install lock is poisoned",
// "resource candidate scan exceeds its safety bound", "resource candidate scan overflow",
// "Recursive mutations may not target the PPro CEP root or an ancestor", "PPro CEP files may only
// be changed inside an active native install candidate".
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "preload/paths/install_model.hpp"
#include "resource_io/renderer_policy.hpp"

namespace vessa::preload::paths {

namespace fs = std::filesystem;

enum class RendererResourceAccess { Read, Mutate };
using resource_io::CepRendererMutationPermit;
using resource_io::MutationPermit;

// What the policy needs of the host-extension install subsystem and of the Adobe paths; src/app
// wires the real ones. Unset members behave as the subsystems do before they exist: the CEP
// root is home/Library/Application Support/Adobe/CEP/extensions (failing with "home directory is
// unavailable" without HOME and USERPROFILE), and no CEP install coordinator means no permit.
struct CepServices {
  // adobe::paths::directory_paths(true).target
  std::function<Result<fs::path>()> ppro_cep_root;
  // cep_extension_install::commands::acquire_renderer_mutation: a permit, null when no pending
  // install's candidate holds the path, or its failure text.
  std::function<Result<MutationPermit>(const fs::path&)> acquire_renderer_mutation;
};
void set_cep_services(CepServices services);
CepServices cep_services();

Result<std::vector<fs::path>> resource_install_candidates_in_path_at(const fs::path& root,
                                                                     const fs::path& path);
Result<bool> path_is_within_resource_install_candidate(const fs::path& path);
Result<bool> resource_install_candidate_descendant_exists_at(const fs::path& root,
                                                             const fs::path& path);
Status assert_renderer_resource_install_access_at(const fs::path& root, const fs::path& path,
                                                  RendererResourceAccess access);
// The mutation form of the guard for a change the caller makes next. A path admitted inside an
// open install's candidate comes with a hold on that install, which the caller keeps until its
// change is done: the install's commit and abort wait for it. Any other admitted path comes with
// an empty hold.
Result<resource_install::model::InstallChangeHold> hold_renderer_resource_mutation_access_at(
    const fs::path& root, const fs::path& path);
Status assert_renderer_resource_read_access(const fs::path& path);
Status assert_renderer_resource_mutation_access(const fs::path& path);
Result<std::vector<std::string>> filter_renderer_resource_install_candidate_entries_at(
    const fs::path& root, const fs::path& directory, std::vector<std::string> names);

Result<MutationPermit> reject_ppro_cep_mutation(const fs::path& path);
Result<MutationPermit> reject_ppro_cep_tree_mutation(const fs::path& path);
Result<MutationPermit> reject_mutation_in_ppro_cep_root(const fs::path& path,
                                                        const fs::path& cep_root);

// "data:{type};base64,{content}" of a page path, read through the resources guard.
Result<std::string> path_as_data_url(std::string_view text);

// The policy as the extraction and the page's file commands of resource_io reach it. Its
// resources_root() is empty when the user-data directory is unavailable; the access check then
// answers the root's own failure.
class RendererPolicy final : public resource_io::RendererFilePolicy {
 public:
  Result<fs::path> secure_path(std::string_view text) const override;
  fs::path resources_root() const override;
  Status assert_resource_install_access_at(const fs::path& root, const fs::path& path,
                                           resource_io::ResourceAccess access) const override;
  Result<MutationPermit> reject_ppro_cep_mutation(const fs::path& path) const override;
  Result<MutationPermit> reject_ppro_cep_tree_mutation(const fs::path& path) const override;
};

}  // namespace vessa::preload::paths
