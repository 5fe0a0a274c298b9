/*
 * Decides at start-up whether the process already runs from an accepted location and, if not,
 * tries to install and relaunch it. The bundle is derived from the executable's path and compared
 * with the primary and alternative names in both the system and the user Applications folder. A
 * marker argument added to the relaunch tells the next process that an install has just happened,
 * which stops a loop of repeated installs. The install step is passed in as a function, so the
 * decision itself only reads HOME's metadata from the disk.
 */
#include "macos_install/macos_install.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/executable.hpp"
#include "base/os_error.hpp"
#include "base/strings.hpp"
#include "build_config/build_config.hpp"

namespace vessa::macos_install {
namespace {

namespace fs = std::filesystem;

// The user's Applications folder: canonical HOME / "Applications".
Result<fs::path> user_applications(const std::optional<std::string>& home) {
  // A missing HOME is an error even when the system folder would do, because bootstrap needs the
  // user folder to recognise an installed copy. An empty HOME fails the absolute check below.
  if (!home)
    return Error(std::string("HOME is required to resolve the user Applications directory"));
  fs::path path(*home);
  if (!path.is_absolute()) {
    return Error(std::string("HOME must be absolute to resolve the user Applications directory"));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return Error(fmt::format("cannot inspect HOME {}: {}", *home, base::os_error(errno)));
  }
  // Judged without following a link: a HOME that is a link, even to a directory, is refused.
  if (!S_ISDIR(st.st_mode))
    return Error(fmt::format("HOME must be a regular directory: {}", *home));
  std::error_code ec;
  // Links in the parent directories are resolved here: if /link points to /Users, HOME "/link/u"
  // gives "/Users/u/Applications".
  auto canonical = fs::canonical(path, ec);
  if (ec)
    return Error(fmt::format("cannot canonicalize HOME {}: {}", *home, base::os_error(ec.value())));
  return canonical / "Applications";
}

// Works on the text of the path alone. "/Applications/X.app/Contents/MacOS/x" is climbed one
// parent at a time, through MacOS and Contents, to "/Applications/X.app".
Result<fs::path> running_bundle(const fs::path& executable) {
  if (!executable.is_absolute()) {
    return Error(std::string("packaged macOS executable path must be absolute"));
  }
  auto macos = executable.parent_path();
  // The parent of a root is the root itself, so equality means there is nothing left to climb.
  if (macos == executable || macos.filename() != "MacOS") {
    return Error(std::string("packaged macOS executable is not inside Contents/MacOS"));
  }
  auto contents = macos.parent_path();
  if (contents == macos || contents.filename() != "Contents") {
    return Error(std::string("packaged macOS executable has no Contents directory"));
  }
  auto bundle = contents.parent_path();
  auto name = bundle.filename().string();
  auto dot = name.rfind('.');
  // The last dot decides, so "A.b.app" passes. A bare ".app" has its dot at 0 and is refused, and
  // so is ".APP", since case counts.
  if (bundle == contents || dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "app") {
    return Error(std::string("packaged macOS executable is not inside an app bundle"));
  }
  return bundle;
}

// Component by component: repeated and trailing separators do not count, names must be equal
// byte for byte.
bool same_location(const fs::path& a, const fs::path& b) {
  // "/Applications//X.app/" becomes {"Applications", "X.app"}. Links and ".." are not resolved.
  auto components = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
      if (!part.empty() && part != "/") out.push_back(part.string());
    }
    return out;
  };
  // The root is dropped from the lists, so without the first test "/A" and "A" would compare
  // equal.
  return a.is_absolute() == b.is_absolute() && components(a) == components(b);
}

}  // namespace

// The match is exact and case-sensitive. The identifier must equal the one in the bundle's
// signature, or verification refuses the copy.
std::optional<BundleNames> bundle_names(std::string_view environment) {
  if (environment == "production")
    return BundleNames{"io.kestro.vessa", "Kestro Vessa", "kestro vessa"};
  if (environment == "staging") {
    return BundleNames{"io.kestro.vessa-staging", "Kestro Vessa Staging", "Vessa Staging"};
  }
  return std::nullopt;
}

// `inputs.install` must be set whenever an install can be reached, because calling an empty
// std::function throws.
Result<BootstrapOutcome> bootstrap(const BootstrapInputs& inputs) {
  if (!inputs.executable) {
    return Error(
        fmt::format("cannot resolve current macOS executable: {}", inputs.executable.error()));
  }
  auto user_folder = user_applications(inputs.home);
  if (!user_folder) return Error(user_folder.error());

  // An unset, empty or blank value all end in the same error.
  std::string environment(base::strings::trim(inputs.compiled_env.value_or("")));
  if (environment.empty())
    return Error(std::string("compiled CURRENT_ENV is required for macOS installation"));
  auto names = bundle_names(environment);
  if (!names) {
    return Error(
        fmt::format("unsupported compiled CURRENT_ENV for macOS installation: {}", environment));
  }
  auto bundle = running_bundle(*inputs.executable);
  if (!bundle) return Error(bundle.error());

  // The order matters: entries 0 and 1 are the install targets used below, while the alternative
  // names are only compared with the running bundle.
  const fs::path installed[] = {
      inputs.system_applications / (names->primary + ".app"),
      *user_folder / (names->primary + ".app"),
      inputs.system_applications / (names->alternative + ".app"),
      *user_folder / (names->alternative + ".app"),
  };
  std::vector<std::string> forwarded;
  std::size_t markers = 0;
  for (const auto& argument : inputs.arguments) {
    forwarded.push_back(argument);
    if (argument == kPostInstallMarker) ++markers;
  }
  bool at_installed = false;
  for (const auto& location : installed)
    at_installed = at_installed || same_location(*bundle, location);

  // Checked before the location, so a repeated marker is an error even in the installed copy.
  if (markers >= 2) return Error(std::string("macOS post-install relaunch marker was repeated"));
  if (at_installed) return BootstrapOutcome{false};
  // The marker promises that an installed copy was started. Installing again from elsewhere could
  // repeat without end, so this stops instead.
  if (markers == 1) {
    return Error(
        std::string("macOS post-install relaunch did not start from the installed app bundle"));
  }

  // No marker was present if this point is reached, so the new process receives exactly one and
  // passes the checks above.
  forwarded.emplace_back(kPostInstallMarker);
  // The system folder must already exist; only the user's folder may be created, in the second
  // attempt.
  auto first = inputs.install(names->expected_identifier, *bundle, installed[0], forwarded, false);
  if (first) return BootstrapOutcome{true};
  // Only `unavailable` leads to the second folder.
  if (first.error().kind == InstallError::Kind::failed) return Error(first.error().text);
  auto second = inputs.install(names->expected_identifier, *bundle, installed[1], forwarded, true);
  if (second) return BootstrapOutcome{true};
  if (second.error().kind == InstallError::Kind::failed) return Error(second.error().text);
  return Error(fmt::format("no safe macOS Applications location is available: {}; {}",
                           first.error().text, second.error().text));
}

Result<BootstrapOutcome> bootstrap_before_runtime(const std::vector<std::string>& arguments) {
  // A failed executable lookup travels inside the Result and is reported by bootstrap.
  BootstrapInputs inputs{base::executable_path(),
                         base::env::get("HOME"),
                         arguments,
                         build_config::compiled_settings().current_env,
                         "/Applications",
                         {}};
  // The identity and the operations are left to their defaults, so the compiled identity is
  // enforced.
  inputs.install = [](std::string_view id, const fs::path& source, const fs::path& target,
                      const std::vector<std::string>& args, bool create_missing) {
    return install::install_and_relaunch(id, source, target, args, create_missing);
  };
  return bootstrap(inputs);
}

}  // namespace vessa::macos_install
