#pragma once
// A renderer file policy for tests: paths are trimmed, must be absolute and are resolved like the
// real policy resolves them; changes to the resources root or its ancestors are refused, and any
// path a test names in `refused` is refused with "refused by the test policy".
#include <filesystem>
#include <set>
#include <string>

#include "resource_io/renderer_policy.hpp"

namespace vessa::resource_io::testing {

class PolicyDouble : public RendererFilePolicy {
 public:
  explicit PolicyDouble(std::filesystem::path root) : root_(std::move(root)) {}

  Result<std::filesystem::path> secure_path(std::string_view text) const override {
    std::string trimmed(text);
    trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n"));
    trimmed.erase(trimmed.find_last_not_of(" \t\r\n") + 1);
    if (trimmed.empty()) return fail("path cannot be empty");
    std::filesystem::path p(trimmed);
    if (!p.is_absolute()) return fail("relative paths are not accepted");
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(p, ec);
    if (ec) return fail(ec.message());
    return resolved;
  }
  std::filesystem::path resources_root() const override { return root_; }
  Status assert_resource_install_access_at(const std::filesystem::path& root,
                                           const std::filesystem::path& path,
                                           ResourceAccess access) const override {
    if (refused.count(path.string()) != 0) return fail("refused by the test policy");
    if (access == ResourceAccess::change) {
      auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
      if (p == path.end())
        return fail(
            "Renderer filesystem access may not mutate the resource root or one of its ancestors");
    }
    return ok();
  }
  Result<MutationPermit> reject_ppro_cep_mutation(const std::filesystem::path&) const override {
    return MutationPermit{};
  }
  Result<MutationPermit> reject_ppro_cep_tree_mutation(
      const std::filesystem::path&) const override {
    return MutationPermit{};
  }

  std::set<std::string> refused;

 private:
  std::filesystem::path root_;
};

}  // namespace vessa::resource_io::testing
