/*
 * Puts the compute task bundles of the active document on disk and returns their root together
 * with a JSON text pairing each folder with its scope. Preparation takes the verified cached
 * document and a lock for the root, then branches: schema 3 goes to the migration candidate code,
 * anything else to the signed manifest list and the installer. For each manifest the installer
 * checks the app version, reuses or downloads the archive, unpacks it and checks the result, in
 * that order. The configuration text is built only after every bundle has passed; on a failure,
 * bundles already unpacked stay on disk.
 */
#include "resources/compute_prepare.hpp"

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "resource_io/extract.hpp"
#include "resources/artifact.hpp"
#include "resources/environment.hpp"
#include "resources/migration_candidate.hpp"
#include "resources/signature.hpp"
#include "resources/v3_legacy.hpp"

namespace vessa::resources::compute_prepare {
namespace fs = std::filesystem;
namespace {

// Whether `inner` equals `outer` or lies below it, component by component.
bool inside(const fs::path& outer, const fs::path& inner) {
  // Comparing components keeps "/a/bc" out of "/a/b", which a plain string prefix would let in.
  // Nothing is resolved here, so both paths must already be canonical.
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

// One lock per compute task root for the whole process: two preparations (the service supervisor
// and the resource splash) never unpack into the same folders at the same time.
std::shared_ptr<std::mutex> root_lock(const fs::path& root) {
  static std::mutex registry_lock;
  static std::map<std::string, std::shared_ptr<std::mutex>> registry;
  // Guards the map only. The caller locks the returned mutex after this guard is gone, so waiting
  // for one root doesn't hold up another. Entries are never removed, so a root keeps its mutex for
  // the life of the process.
  std::lock_guard guard(registry_lock);
  // Normalising the text gives "/d/./t" and "/d/t" the same lock without needing the folder to
  // exist yet.
  auto& slot = registry[root.lexically_normal().string()];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace

ResourceStatus validate_task_router_key(std::string_view key) {
  std::size_t segments = 0;
  bool ok = true;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = key.find('/', start);
    std::string_view segment =
        key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Empty segments count too: "a" gives 1 and is refused, "a/b" gives 2. The upper limit of 17
    // leaves room for 15 segments after target and slug.
    ++segments;
    if (!portable_compute_path_component(segment)) ok = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!ok || segments < 2 || segments > 17) {
    return manifest_error(fmt::format("task router key {} must be target/slug[/segment...]", key));
  }
  return {};
}

ResourceStatus validate_extracted_task_bundle(std::string_view scope, const fs::path& folder) {
  std::error_code ec;
  // Links in the folder's own path are resolved first, because the scripts below are compared in
  // resolved form; otherwise a folder reached through a link would seem to contain none of them.
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return io_error(base::os_error(ec.value()));
  const fs::path router = canonical / "task-router.json";
  struct stat st {};
  // A router file that doesn't exist ends here with the system's text. The message below covers
  // something other than a regular file, or one above the limit; exactly 2,097,152 bytes still
  // passes.
  if (::stat(router.c_str(), &st) != 0) return io_error(base::os_error(errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxTaskRouterBytes) {
    return manifest_error("task-router.json is missing or exceeds 2 MiB");
  }
  auto document = cache::read_bounded_json_file(router);
  if (!document) return tl::unexpected(document.error());
  auto found_scope = document->is_object() ? document->find("scope") : document->end();
  // Ties the unpacked content to the manifest: an archive whose router names another scope is
  // refused.
  if (!document->is_object() || found_scope == document->end() || !found_scope->is_string() ||
      found_scope->get_ref<const std::string&>() != scope) {
    return manifest_error(fmt::format("task-router.json scope does not match {}", scope));
  }
  auto tasks = document->find("tasks");
  if (tasks == document->end() || !tasks->is_object()) {
    return manifest_error("task-router.json.tasks must be an object");
  }
  if (tasks->empty() || tasks->size() > kMaxTaskRouterTasks) {
    return manifest_error(
        fmt::format("task-router.json must contain 1-{} tasks", kMaxTaskRouterTasks));
  }
  for (const auto& [key, value] : tasks->items()) {
    if (auto valid = validate_task_router_key(key); !valid) return valid;
    if (!value.is_string()) {
      return manifest_error(fmt::format("task router entry {} must be a string", key));
    }
    fs::path script(value.get_ref<const std::string&>());
    // Must run before the join below, where an absolute right-hand path would replace the folder
    // altogether. A ".." passes here and is judged after resolving. The extension is
    // case-sensitive, so ".CJS" is refused.
    if (script.is_absolute() || script.has_root_name() || script.has_root_directory() ||
        script.extension() != ".cjs") {
      return manifest_error(
          fmt::format("task router entry {} must point to a relative .cjs file", key));
    }
    // Needs the file to exist and follows links, so a link inside the bundle is judged by where it
    // leads. "../run.cjs" fails here if there is no such file, and at the next test if there is
    // one.
    fs::path resolved = fs::canonical(canonical / script, ec);
    if (ec) {
      return io_error(
          fmt::format("task {} cannot be resolved: {}", key, base::os_error(ec.value())));
    }
    if (!inside(canonical, resolved) || !fs::is_regular_file(resolved, ec)) {
      return manifest_error(fmt::format("task router entry {} escapes its verified bundle", key));
    }
  }
  return {};
}

// For example "1.2.0+b 7" becomes "1.2.0_b_7". Different inputs can give the same result, so it
// serves as a file name and not as an identity.
std::string safe_path_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_';
      out.push_back(keep ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One "_" per character: skip the rest of a well-formed sequence, or one stray byte.
    std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A cut-off or malformed sequence falls back to one byte, so the loop always advances. A final
    // 0xE2 0x82 asks for three bytes, has two, and yields "__".
    if (i + length > text.size() || !base::utf8::is_valid(text.substr(i, length))) length = 1;
    out.push_back('_');
    i += length;
  }
  return out;
}

ResourceResult<std::string> task_bundle_config_text(
    const std::vector<std::pair<fs::path, std::string>>& bundles, std::string_view too_large) {
  Json list = Json::array();
  for (const auto& [folder, scope] : bundles) {
    // A POSIX path may hold any bytes while JSON text must be UTF-8, hence the conversion of the
    // folder.
    list.push_back(Json{{"folderPath", base::utf8::to_valid(folder.string())}, {"scope", scope}});
  }
  auto text = signature::canonical_compact_text(list);
  if (!text) return tl::unexpected(text.error());
  // The limit applies to the encoded text, not to the number of bundles; 1,048,576 bytes still
  // pass.
  if (text->size() > kMaxTaskBundleConfigBytes) return manifest_error(std::string(too_large));
  return std::move(*text);
}

ResourceResult<ComputeTaskBundles> install_compute_task_bundles(
    const fs::path& root, const std::vector<ComputeTaskBundleManifest>& manifests,
    std::string_view app_version) {
  const fs::path archives = root / ".archives";
  std::error_code ec;
  fs::create_directories(archives, ec);
  if (ec) return io_error(base::os_error(ec.value()));
  std::vector<std::pair<fs::path, std::string>> bundles;
  for (const auto& manifest : manifests) {
    // Tested before this bundle's archive is touched, so an unsuitable bundle costs no download.
    if (auto compatible = manifest.ensure_app_compatible(app_version); !compatible) {
      return tl::unexpected(compatible.error());
    }
    const std::string version = safe_path_component(manifest.version);
    // Scope "core" with version "1.2.0+b" gives "core-1.2.0_b.zip". The scope is used as it
    // stands, so the manifests must have passed validate.
    const fs::path archive = archives / fmt::format("{}-{}.zip", manifest.scope, version);
    struct stat st {};
    // The size and digest are checked on every call, so an archive that was altered, or whose
    // manifest now names another digest, is fetched again.
    bool reusable = ::stat(archive.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                    artifact::verify_artifact_file(archive, manifest.size, manifest.sha256);
    if (!reusable) {
      struct stat own {};
      // lstat also sees a dangling link, and unlink removes the link itself, not its target. When
      // nothing is there, the removal is skipped.
      if (::lstat(archive.c_str(), &own) == 0 && ::unlink(archive.c_str()) != 0) {
        return io_error(base::os_error(errno));
      }
      if (auto downloaded = artifact::download_verified_artifact(
              manifest.url, manifest.size, manifest.sha256, archive, true, false);
          !downloaded) {
        return tl::unexpected(downloaded.error());
      }
    }
    const fs::path folder = root / manifest.scope / version;
    // Runs for a reused archive as well; the check of the router has to follow, since it resolves
    // the unpacked files.
    if (auto extracted =
            resource_io::extract_archive_with_renderer_policy(archive, folder, nullptr);
        !extracted) {
      return io_error(extracted.error());
    }
    if (auto valid = validate_extracted_task_bundle(manifest.scope, folder); !valid) {
      return tl::unexpected(valid.error());
    }
    bundles.emplace_back(folder, manifest.scope);
  }
  auto text = task_bundle_config_text(bundles, "compute task bundle configuration exceeds 1 MiB");
  if (!text) return tl::unexpected(text.error());
  return ComputeTaskBundles{root, std::move(*text)};
}

ResourceResult<ComputeTaskBundles> prepare_compute_task_bundles() {
  auto document = cache::verified_cached_app_resource_document();
  if (!document) return tl::unexpected(document.error());
  // Separate from the error above: reading succeeded, but there is no document to work from.
  if (!*document) return manifest_error("no verified App Resource document is available");
  const Json& doc = **document;

  const fs::path root = compute_task_root_directory();
  auto lock = root_lock(root);
  // Declared after the shared pointer, so the mutex is released before the pointer to it goes. It
  // is held until return, through downloads and unpacking, on both branches.
  std::lock_guard serialised(*lock);

  auto schema = doc.find("schemaVersion");
  if (schema != doc.end() && is_unsigned_equal(*schema, 3)) {
    auto legacy = v3_legacy::app_resource_v3_legacy_document(doc, true);
    if (!legacy) return tl::unexpected(legacy.error());
    auto computes = legacy->find("computes");
    if (computes == legacy->end() || !computes->is_array()) {
      return manifest_error("App Resources V3 compute routers are missing");
    }
    std::vector<Json> list(computes->begin(), computes->end());
    auto installed = migration_candidate::migration_candidate_remote_task_bundles(list);
    if (!installed) return tl::unexpected(installed.error());
    // The root returned here is the one the migration code reports, not the local root.
    return ComputeTaskBundles{std::move(installed->task_root), std::move(installed->configs)};
  }
  auto key = signature::resource_public_key_for_document(doc);
  if (!key) return tl::unexpected(key.error());
  // Every manifest is verified before the installer touches the first archive. A document without
  // a schemaVersion also comes this way, and the list reader refuses it if the key lookup hasn't
  // already failed.
  auto manifests = legacy_manifest::compute_task_bundle_manifests(doc, *key);
  if (!manifests) return tl::unexpected(manifests.error());
  return install_compute_task_bundles(root, *manifests, environment::current_app_version());
}

}  // namespace vessa::resources::compute_prepare
