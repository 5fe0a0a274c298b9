#pragma once
// What extraction and the page's file commands need of the preload bridge's renderer file
// policy and of the Premiere Pro CEP install transaction. Those subsystems implement this
// interface; src/app hands the real one in, tests hand in doubles.
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.hpp"

namespace vessa::resource_io {

// One page-driven change inside a pending CEP install candidate; that install cannot commit
// while a permit lives. Dropping it releases the change.
class CepRendererMutationPermit {
 public:
  virtual ~CepRendererMutationPermit() = default;
};
// Null: the path lies outside the CEP extensions folder and no permit was needed.
using MutationPermit = std::unique_ptr<CepRendererMutationPermit>;

enum class ResourceAccess { read, change };

class RendererFilePolicy {
 public:
  virtual ~RendererFilePolicy() = default;
  // Trimmed, absolute, normalised, links of the existing part resolved; "path cannot be
  // empty", "relative paths are not accepted" or the resolution's text.
  virtual Result<std::filesystem::path> secure_path(std::string_view text) const = 0;
  // The "resources" folder of the user-data directory.
  virtual std::filesystem::path resources_root() const = 0;
  virtual Status assert_resource_install_access_at(const std::filesystem::path& root,
                                                   const std::filesystem::path& path,
                                                   ResourceAccess access) const = 0;
  virtual Result<MutationPermit> reject_ppro_cep_mutation(
      const std::filesystem::path& path) const = 0;
  virtual Result<MutationPermit> reject_ppro_cep_tree_mutation(
      const std::filesystem::path& path) const = 0;

  Status assert_resource_read_access(const std::filesystem::path& path) const {
    return assert_resource_install_access_at(resources_root(), path, ResourceAccess::read);
  }
  Status assert_resource_mutation_access(const std::filesystem::path& path) const {
    return assert_resource_install_access_at(resources_root(), path, ResourceAccess::change);
  }
};

// The hooks the page's file-writing commands call before they change anything: the
// resources-root rule, then the CEP rule (the tree form also refuses the CEP root and its
// ancestors). Keep the permit until the change is complete.
Result<MutationPermit> assert_renderer_file_mutation_access(const RendererFilePolicy& policy,
                                                            const std::filesystem::path& path);
Result<MutationPermit> assert_renderer_tree_mutation_access(const RendererFilePolicy& policy,
                                                            const std::filesystem::path& path);

}  // namespace vessa::resource_io
