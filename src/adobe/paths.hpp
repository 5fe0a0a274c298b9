#pragma once

// The two Adobe hosts and where their folders lie below the user's home folder. Nothing here
// reads or creates anything on disk.
//
// The home folder is HOME, or USERPROFILE only when HOME is unset. A value that is empty or
// relative is "home directory is unavailable" like a missing one: every Adobe path, the privileged
// repair's included, would otherwise resolve against the working folder.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace vessa::adobe {

enum class AdobeHost { premiere_pro, after_effects };

// "ppro" / "aeft", and "Adobe Premiere Pro" / "Adobe After Effects".
std::string_view host_word(AdobeHost host);
std::string_view display_name(AdobeHost host);
// Exactly "ppro" or "aeft".
std::optional<AdobeHost> parse_host_word(std::string_view word);

// The maker's folder inside the After Effects MediaCore plug-ins folder (the maker's domain).
inline constexpr std::string_view kVendorFolder = "kestro.example";

// Where installed applications lie; "/Applications" in the shell, a fixture tree in tests.
std::filesystem::path applications_root();
void set_applications_root(std::filesystem::path root);
class ScopedApplicationsRoot {
 public:
  explicit ScopedApplicationsRoot(std::filesystem::path root);
  ~ScopedApplicationsRoot();
  ScopedApplicationsRoot(const ScopedApplicationsRoot&) = delete;
  ScopedApplicationsRoot& operator=(const ScopedApplicationsRoot&) = delete;

 private:
  std::filesystem::path saved_;
};

// Extension root for "ppro" or "aeft", else "Adobe directory host must be ppro or aeft".
Result<std::filesystem::path> host_extension_root(std::string_view host);

}  // namespace vessa::adobe

namespace vessa::adobe::paths {

struct AdobeDirectoryPaths {
  std::filesystem::path base;  // home/Library/Application Support/Adobe
  std::filesystem::path
      extension_root;  // CEP/extensions, or Common/Plug-ins/7.0/MediaCore/<vendor>
};

// The home folder by the rule above.
Result<std::filesystem::path> home_directory();

Result<AdobeDirectoryPaths> directory_paths(bool is_premiere);

// The Premiere Pro extension root, or none when it cannot be derived.
std::optional<std::filesystem::path> ppro_cep_extensions_root();

// Makes the After Effects plug-in folder ready for writing (the access check with repair), then
// requires it and its "extensions" and "plug-ins" subfolders to be real directories, creating
// the subfolders when missing. Texts: the check's "privilegedRepairError" or error message,
// "After Effects MediaCore access could not be prepared", "Adobe extension destination is unsafe",
// "Adobe extension subdirectory {} is unsafe", or the system's text.
Result<std::filesystem::path> ensure_aeft_host_setup_access();

}  // namespace vessa::adobe::paths
