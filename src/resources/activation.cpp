/*
 * Decides which App Resources document this process runs with and makes it the active one. The
 * synchronisation clears the active document, fetches and verifies the official one, tries for an
 * assigned one when it gets a bearer, selects between them, writes the official one to the cache
 * file and activates the choice. The start without the network clears the same state and activates
 * what the cache file holds. Both work on the active document kept by the signature module, so
 * once it is cleared, a failure before the activation leaves no earlier document in force.
 */
#include "resources/activation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/os_error.hpp"
#include "base/uuid.hpp"
#include "crypto/crypto.hpp"
#include "filesystem/replace_file.hpp"
#include "resources/cache.hpp"
#include "resources/v3_fetch.hpp"
#include "resources/v3_legacy.hpp"
#include "resources/v3_schema.hpp"

namespace vessa::resources::activation {
namespace {

using signature::AppResourceResolutionSource;

std::string system_text(int error_number) {
  return base::os_error(error_number);
}

// Writes the official document to a fresh temporary sibling and moves it over the cache file.
// The temporary file is removed on any failure; the old cache stays unless only the final
// directory flush failed.
ResourceStatus write_cache_file(const std::filesystem::path& cache, const Json& official) {
  // The dump throws when a string holds invalid UTF-8. It runs before the temporary file exists,
  // so this failure leaves nothing to remove.
  std::string text;
  try {
    text = official.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return manifest_error(e.what());
  }
  auto uuid = base::Uuid::generate();
  if (!uuid) return io_error(uuid.error());
  auto temporary = cache;
  // Only the last extension changes: "app-resource-v2.json" becomes "app-resource-v2.tmp-" plus
  // the UUID. The file stays in the cache's own directory, which keeps the later replacement
  // within one file system.
  temporary.replace_extension(fmt::format("tmp-{}", uuid->to_string()));
  // O_EXCL refuses a name that already exists instead of writing into another writer's file, and
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return io_error(system_text(errno));
  // Callers build the error before this runs, so errno is read before close and remove can change
  // it.
  auto fail_with = [&](ResourceError error) -> ResourceStatus {
    ::close(fd);
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return tl::unexpected(std::move(error));
  };
  std::size_t written = 0;
  // A write may take only part of the text, so each round continues at the first unwritten byte.
  // An interrupted call has written nothing and is repeated with the same range.
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(ResourceError::Io(system_text(errno)));
    }
    written += static_cast<std::size_t>(n);
  }
  // The contents must reach the disk before the cache name points to them; otherwise a crash after
  // the replacement could leave an incomplete document under that name.
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return fail_with(ResourceError::Io(system_text(errno)));
  }
  if (auto replaced = filesystem::replace_file(temporary, cache); !replaced) {
    return fail_with(ResourceError::Io(replaced.error()));
  }
  ::close(fd);
  return {};
}

std::string channel_word(UserReleaseChannel channel) {
  return channel == UserReleaseChannel::Beta ? "beta" : "stable";
}

}  // namespace

std::string hex_digest(std::string_view bytes) {
  return crypto::sha256_hex(bytes);
}

// The id is returned only after the deeper checks of the schema have passed. A missing
// schemaVersion, or one that does not read as an unsigned number, leaves the optional empty; it
// then equals neither 3 nor 2 and ends in the unsupported error.
ResourceResult<std::string> verify_app_resource_document_with(const Json& document, bool packaged) {
  std::optional<std::uint64_t> schema;
  if (document.is_object()) {
    auto it = document.find("schemaVersion");
    if (it != document.end()) schema = as_unsigned(*it);
  }
  if (schema == 3u) {
    auto id = v3_schema::validate_app_resource_v3_manifest(document);
    if (!id) return id;
    // The legacy form is built only for its error and then dropped. The list readers in cache.cpp
    // convert V3 documents the same way, so one that cannot be converted is refused here first.
    if (auto legacy = v3_legacy::app_resource_v3_legacy_document(document, packaged); !legacy) {
      return tl::unexpected(legacy.error());
    }
    return id;
  }
  if (schema == 2u) {
    auto key = signature::resource_public_key_for_document(document);
    if (!key) return tl::unexpected(key.error());
    // This call checks the id, the signature and each service entry. The list itself is not needed
    // here.
    if (auto list = legacy_manifest::app_resource_v2_manifests(document, packaged, *key); !list) {
      return tl::unexpected(list.error());
    }
    return cache::canonical_signed_app_resource_id(document);
  }
  return manifest_error("unsupported App Resource schemaVersion");
}

ResourceStatus remove_file_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return io_error(system_text(errno));
}

// Any doubt counts as no match: a missing, blank or unparsable URL on either side gives false.
// Only the origins are compared, so different paths on the same origin still match.
bool candidate_front_matches_compiled_origin(const Json& document,
                                             const std::optional<std::string>& compiled_front_url) {
  if (!compiled_front_url) return false;
  auto trimmed = trim_white_space(*compiled_front_url);
  if (trimmed.empty()) return false;
  auto compiled = url::Url::parse(trimmed);
  if (!compiled) return false;
  auto front = app_resource_v3_slot_url(document, "app:front");
  if (!front) return false;
  auto candidate = url::Url::parse(*front);
  if (!candidate) return false;
  if (compiled->scheme_view() != "https" || candidate->scheme_view() != "https") return false;
  return compiled->origin() == candidate->origin();
}

// Problems with the official document are errors, while an assigned document that fails a check
// merely loses to the official one. The exception is a digest that cannot be computed, which is an
// error for either document.
ResourceResult<SelectedDocument> select_effective_app_resource_v3(
    const Json& official, const std::optional<Json>& assigned, bool front_match_required,
    const std::optional<std::string>& compiled_front_url) {
  if (auto id = verify_app_resource_document_with(official, true); !id) {
    return tl::unexpected(id.error());
  }
  SelectedDocument official_choice{official, AppResourceResolutionSource::Official};
  if (!assigned) return official_choice;
  if (!verify_app_resource_document_with(*assigned, true)) return official_choice;
  // A checked lookup: a schema-2 document may carry its identifier as "id" alone, and a missing
  // member reads as null, as it does on the wire.
  auto identifier = [](const Json& document) {
    auto it = document.find("appResourceId");
    return it == document.end() ? Json() : *it;
  };
  // Two documents that both lack "appResourceId" compare null with null and pass this test.
  if (identifier(*assigned) != identifier(official)) return official_choice;
  if (front_match_required &&
      !candidate_front_matches_compiled_origin(*assigned, compiled_front_url)) {
    return official_choice;
  }
  auto assigned_digest = signature::app_resource_v3_document_digest(*assigned);
  if (!assigned_digest) return tl::unexpected(assigned_digest.error());
  auto official_digest = signature::app_resource_v3_document_digest(official);
  if (!official_digest) return tl::unexpected(official_digest.error());
  // Equal digests count as official, so the source AssignedKey also tells the caller that the two
  // documents differ.
  if (*assigned_digest == *official_digest) return official_choice;
  return SelectedDocument{*assigned, AppResourceResolutionSource::AssignedKey};
}

ResourceResult<std::filesystem::path> sync_manifest_from_env(const SyncServices& services) {
  // Clearing comes first, so that every early return below leaves no document active.
  if (auto cleared = signature::clear_active_core_v3_document(); !cleared) {
    return tl::unexpected(cleared.error());
  }
  const Settings config = settings();
  const auto cache = compute_prepare::manifest_cache_path();
  std::string origin(trim_white_space(config.core_api_origin));
  if (origin.empty()) {
    return manifest_error("packaged Vessa was built without KESTRO_CORE_API_ORIGIN");
  }
  auto origin_url = v3_fetch::validated_core_api_origin(origin, true);
  if (!origin_url) return tl::unexpected(origin_url.error());
  std::string app_id(trim_white_space(config.app_id));
  if (app_id.empty()) app_id = "io.kestro";
  std::optional<UserChannels> channels;
  if (services.user_channels) channels = services.user_channels();
  const std::string release = channels ? channel_word(channels->releaseChannel) : "stable";
  const std::string app_channel = channels ? channel_word(channels->appResourceChannel) : "stable";

  // The same request serves both fetches. The second changes only the path and the bearer, so both
  // ask for the same app id and channels.
  v3_fetch::V3Request request{
      origin_url->origin(), app_id, "vessa", release, app_channel, "/v1/app-resources/v3/official",
      std::nullopt,         true};
  auto official = v3_fetch::fetch_app_resource_v3_request(request);
  if (!official) return tl::unexpected(official.error());
  auto official_id = verify_app_resource_document_with(*official, true);
  if (!official_id) return tl::unexpected(official_id.error());
  fmt::print(
      stderr,
      "[resources] official App Resources V3 {} fetched for Vessa {} with App Resources {}\n",
      *official_id, release, app_channel);

  // The URL for the bearer comes out of the official document, so this must stay after the
  // verification above.
  auto api_url = app_resource_v3_slot_url(*official, "app:api");
  if (!api_url) return tl::unexpected(api_url.error());
  std::unique_ptr<BearerLease> lease;
  if (services.refresh_bearer) lease = services.refresh_bearer(*api_url, true);

  std::optional<Json> assigned;
  if (lease) {
    request.path = "/v1/app-resources/v3/effective";
    request.bearer = lease->bearer();
    // Failing to get the assigned document does not fail the start: "assigned" stays empty and the
    // selection returns the official one.
    auto effective = v3_fetch::fetch_app_resource_v3_request(request);
    if (effective) {
      assigned = std::move(*effective);
    } else {
      fmt::print(stderr, "[resources] assigned-key App Resources unavailable; using official\n");
    }
  }
  // A front match is required here, so a build without a compiled front URL ends up with the
  // official document.
  auto selected =
      select_effective_app_resource_v3(*official, assigned, true, config.compiled_front_url);
  if (!selected) return tl::unexpected(selected.error());
  if (selected->source == AppResourceResolutionSource::Official) lease.reset();

  std::error_code ec;
  if (!cache.parent_path().empty()) {
    std::filesystem::create_directories(cache.parent_path(), ec);
    if (ec) return io_error(system_text(ec.value()));
  }
  // The official document is cached even when the assigned one was selected, because the start
  // without the network activates this file as official. A failed write returns before anything is
  // activated.
  if (auto written = write_cache_file(cache, *official); !written) {
    return tl::unexpected(written.error());
  }

  // The token may have changed during the fetch and the disk work, so the lease is asked again
  // just before activation. If it is no longer current, the official document is activated
  // although the assigned one was selected.
  const bool assigned_current =
      selected->source == AppResourceResolutionSource::AssignedKey && lease && lease->is_current();
  const Json& chosen = assigned_current ? selected->document : *official;
  const auto source = assigned_current ? AppResourceResolutionSource::AssignedKey
                                       : AppResourceResolutionSource::Official;
  if (auto activated = signature::activate_core_v3_document(chosen, source); !activated) {
    return tl::unexpected(activated.error());
  }
  fmt::print(stderr, "[resources] App Resources V3 selected from {}\n",
             signature::resolution_source_text(source));
  // This comes after the activation, so a failed activation leaves the pending file where it is.
  if (auto removed = remove_file_if_present(compute_prepare::pending_manifest_cache_path());
      !removed) {
    return tl::unexpected(removed.error());
  }
  return cache;
}

ResourceResult<bool> activate_verified_cache_file() {
  if (auto cleared = signature::clear_active_core_v3_document(); !cleared) {
    return tl::unexpected(cleared.error());
  }
  const auto cache = compute_prepare::manifest_cache_path();
  std::error_code ec;
  // A missing file gives false with no error code; the code is set when the path could not be
  // examined, which is reported instead of being taken for an empty cache.
  if (!std::filesystem::exists(cache, ec)) {
    if (ec) return io_error(system_text(ec.value()));
    return false;
  }
  auto document = cache::read_bounded_json_file(cache);
  if (!document) return tl::unexpected(document.error());
  // The cache file holds the official document only; the activation checks it as the
  // synchronisation checks a fetched one.
  if (auto activated =
          signature::activate_core_v3_document(*document, AppResourceResolutionSource::Official);
      !activated) {
    return tl::unexpected(activated.error());
  }
  return true;
}

}  // namespace vessa::resources::activation
