#include "macos_install/install/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace vessa::macos_install::install {
namespace {

namespace fs = std::filesystem;
using base::os_error;

tl::unexpected<InstallError> failed(std::string text) {
  return tl::unexpected(InstallError::failed(std::move(text)));
}

enum class Entry { missing, directory, other, error };

Entry entry_at(const fs::path& path, int* error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    *error = errno;
    return *error == ENOENT ? Entry::missing : Entry::error;
  }
  return S_ISDIR(st.st_mode) ? Entry::directory : Entry::other;
}

// The promotion's state: what the target held when the move happened, and whether the staging
// path must be removed when the attempt fails.
struct Promotion {
  bool fresh = false;
  bool cleanup_staging = true;
};

}  // namespace

Result<fs::path> staging_path(const fs::path& target) {
  auto uuid = base::Uuid::generate();
  if (!uuid) return Error(uuid.error());
  std::string hex;
  for (char c : uuid->to_string()) {
    if (c != '-') hex.push_back(c);
  }
  return target.parent_path() /
         fmt::format(".{}.install-{}-{}.app", target.stem().string(), ::getpid(), hex);
}

InstallStatus install_and_relaunch(std::string_view expected_identifier, const fs::path& source,
                                   const fs::path& target,
                                   const std::vector<std::string>& arguments, bool create_missing,
                                   const signing::ExpectedIdentity& identity,
                                   const Operations& ops) {
  // 1-3: the folder and the target.
  if (!target.has_relative_path() || target.parent_path().empty() ||
      target.parent_path() == target) {
    return failed("macOS installation target has no parent directory");
  }
  if (auto ready = filesystem::prepare_applications_directory(target.parent_path(), create_missing);
      !ready) {
    return tl::unexpected(ready.error());
  }
  if (auto ready = filesystem::ensure_target_is_replaceable(target, expected_identifier, identity);
      !ready) {
    return tl::unexpected(ready.error());
  }
  // 4-6: the source and the name.
  if (auto regular = signing::require_regular_bundle(source, "source macOS app bundle"); !regular) {
    return failed(regular.error());
  }
  if (auto verified = signing::verify_bundle_signature(source, expected_identifier, identity);
      !verified) {
    return failed(verified.error());
  }
  if (!base::utf8::is_valid(target.stem().native())) {
    return failed("macOS installation target has an invalid name");
  }
  // 7: the staging directory, ours alone.
  auto staging = staging_path(target);
  if (!staging) {
    return failed(fmt::format("cannot create exclusive macOS installation staging directory {}: {}",
                              target.parent_path().string(), staging.error()));
  }
  if (::mkdir(staging->c_str(), 0777) != 0) {
    int error = errno;
    auto text = fmt::format("cannot create exclusive macOS installation staging directory {}: {}",
                            staging->string(), os_error(error));
    if (error == EACCES) return tl::unexpected(InstallError::unavailable(std::move(text)));
    return failed(std::move(text));
  }

  Promotion promotion;
  // 15: what a failed promotion leaves: the staging path removed when marked.
  auto clean_up = [&] {
    int error = 0;
    if (promotion.cleanup_staging && entry_at(*staging, &error) != Entry::missing) {
      (void)ops.remove_regular_bundle(*staging);  // best effort: the error text already decided
    }
  };
  // Undo after the installed copy failed its check or its start.
  auto undo = [&](std::string_view step, std::string_view rollback_step,
                  const std::string& reason) -> tl::unexpected<InstallError> {
    if (promotion.fresh) {
      if (auto removed = ops.remove_regular_bundle(target); !removed) {
        clean_up();
        return failed(removed.error());
      }
      clean_up();
      return failed(fmt::format(fmt::runtime(step), reason));
    }
    if (auto back = ops.rename_swap(target, *staging); !back) {
      // The previous copy stays at the staging path; it must not be removed.
      promotion.cleanup_staging = false;
      return failed(fmt::format(fmt::runtime(rollback_step), reason, back.error()));
    }
    promotion.cleanup_staging = true;
    clean_up();
    return failed(fmt::format(fmt::runtime(step), reason));
  };
  auto abort = [&](std::string text) {
    clean_up();
    return failed(std::move(text));
  };

  // 9-11: copy, check, move into place.
  if (auto copied = ops.copy_bundle(source, *staging); !copied) return abort(copied.error());
  if (auto verified = signing::verify_bundle_signature(*staging, expected_identifier, identity);
      !verified) {
    return abort(verified.error());
  }
  int error = 0;
  switch (entry_at(target, &error)) {
    case Entry::missing:
      promotion.fresh = true;
      if (auto moved = ops.rename_exclusive(*staging, target); !moved) return abort(moved.error());
      break;
    case Entry::error:
      return abort(fmt::format("cannot inspect macOS installation target {}: {}", target.string(),
                               os_error(error)));
    case Entry::directory: {
      auto same =
          signing::existing_target_is_same_application(target, expected_identifier, identity);
      if (!same) {
        return abort(fmt::format("macOS installation target changed before promotion ({}): {}",
                                 target.string(), same.error()));
      }
      if (!*same) {
        return abort(fmt::format(
            "macOS installation target changed to another application before promotion: {}",
            target.string()));
      }
      if (auto swapped = ops.rename_swap(*staging, target); !swapped) return abort(swapped.error());
      promotion.cleanup_staging = false;  // the staging path now holds the previous copy
      break;
    }
    case Entry::other:
      return abort(fmt::format("macOS installation target must be a regular directory: {}",
                               target.string()));
  }

  // 12-13: the installed copy is checked and started, or the move is undone.
  if (auto verified = signing::verify_bundle_signature(target, expected_identifier, identity);
      !verified) {
    return undo("installed macOS app failed verification: {}",
                "installed macOS app failed verification ({}); atomic rollback also failed: {}",
                verified.error());
  }
  if (auto launched = ops.launch_installed_bundle(target, arguments); !launched) {
    return undo("installed macOS app could not relaunch: {}",
                "installed macOS app could not relaunch ({}); atomic rollback also failed: {}",
                launched.error());
  }

  // 14: the installed copy runs; the previous one goes. A removal that fails is tried once more
  // by the clean-up, and the first failure's text ends the attempt.
  if (!promotion.fresh) {
    promotion.cleanup_staging = true;
    if (auto removed = ops.remove_regular_bundle(*staging); !removed) return abort(removed.error());
  }
  return {};
}

}  // namespace vessa::macos_install::install
