#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/result.hpp"
#include "services/kind.hpp"

namespace vessa::services::runtime {

// Where the services' sockets live and what their environment holds. Every answer is computed
// anew from the environment map; nothing here creates or checks a directory.

// The directory of both service sockets: the runtime temporary directory when the host
// server's socket path in it (with this APP_ID) stays within 103 bytes, else
// /tmp/kestro-<16 hex digits of the directory's path hash>.
std::filesystem::path service_temp_directory();

// <socket directory>/<APP_ID or "io.kestro">.<socket name>.sock
std::string service_socket_name(ServiceKind kind);

// KESTRO_USER_DATA_DIR as given, else <system temp>/Kestro.
std::filesystem::path service_user_data_directory();

// USER_DATA_PATH and RESOURCES_PATH (<dir>/resources).
void configure_service_runtime_environment(base::env::Snapshot& environment,
                                           const std::filesystem::path& user_data_directory);

// The common variables of every service child, set on top of `environment`:
// KESTRO_PARENT_LIFETIME_STDIN, APP_ID, APP_NAME, CURRENT_ENV, TEMP_FOLDER_PATH (the socket
// directory), LOG_FOLDER_PATH and KESTRO_SESSION_ID.
void configure_service_identity_environment(base::env::Snapshot& environment,
                                            const std::filesystem::path& socket_directory);

// The shell's environment map as a child's starting point, without the variables no service may
// see (the migration token is a secret of the hand-over).
base::env::Snapshot service_base_environment();

// The largest "NAME=value" string (with its terminating NUL) the system passes to a program.
inline constexpr std::size_t kMaxEnvironmentString = 131072;
// Refuses an environment holding a variable the system would refuse at spawn:
// "environment variable {} is {} bytes, over the system limit of {} bytes per variable".
Status check_environment_limits(const base::env::Snapshot& environment);

// SipHash-1-3 with both keys zero.
std::uint64_t siphash13(std::string_view bytes);
// The path hash that names the fallback socket directory (components hashed as the shell's
// path type hashes them: runs between "/" in order, "." components after a "/" skipped, then the
// rotated byte count).
std::uint64_t path_hash(std::string_view path);

}  // namespace vessa::services::runtime
