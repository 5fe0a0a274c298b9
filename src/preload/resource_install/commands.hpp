#pragma once
// The page's zerkaResourceFiles namespace: install transactions, resource path resolution, SFX
// library moves, folder opening and the paste tool's yt-dlp helper.
//
// Texts: "zerkaResourceFiles.{} is not allowlisted", "Invalid resource resolve request",
// "Invalid SFX library move request", "SFX library entry must be a non-empty relative path",
// "SFX library entry must stay within the SFX library root", "Cannot move an SFX library entry
// onto itself", "Resource install candidates leave staging only through their install's commit",
// and those of the transactions, the model and the folder opener.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vessa::preload::resource_install::commands {

// The maker's tool identifiers that name resource folders.
inline constexpr std::string_view kSfxToolId = "io.sonics.kestro";
inline constexpr std::string_view kPasteToolId = "io.paster.kestro";
// The paste tool's yt-dlp method: "ensure", the paste tool's name, "YtDlpExecutable".
inline constexpr std::string_view kEnsurePasteToolYtDlpExecutable = "ensurePasterYtDlpExecutable";

Result<std::filesystem::path> scoped_sfx_library_entry_path(const std::filesystem::path& root,
                                                            std::string_view entry);
// Scopes both entries, then judges the source and the destination by the renderer file policy's
// resources guard (`Mutate`, under `root`), then renames. A staging candidate is never an end of
// the move and nothing leaves one: only its install's commit moves staged content. A refusal
// changes nothing.
Status move_sfx_library_entry(const std::filesystem::path& root, std::string_view source,
                              std::string_view destination);

// The size and SHA-256 (lower-case hex) the active App Resources document names for the paste
// tool's yt-dlp program. src/app wires the document's reader; unset, or answering none, the
// helper gets its execute bits by the plain rule (a regular file without any).
struct ExpectedHelper {
  std::uint64_t size = 0;
  std::string sha256;
};
void set_paste_tool_helper_expectation(std::function<std::optional<ExpectedHelper>()> source);

Result<nlohmann::json> zerka_resource_files_command(std::string_view method,
                                                    const nlohmann::json& args);

}  // namespace vessa::preload::resource_install::commands
