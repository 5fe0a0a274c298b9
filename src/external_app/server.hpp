#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "external_app/external_app.hpp"
#include "external_app/state.hpp"

// The external-app socket: components beside the Adobe hosts ask the page to display an item or
// to open the item panel over "<legacy external-app directory>/<APP_ID>.ea.sock", in the framed
// IPC. Every message is one JSON object {"id", "event", "messageData"} whose id is its frame id;
// the reply is one framed object {"event", "id", "messageData" | "error"} under the same id.
//
// The socket lives in a folder other users can reach, so the server holds it like every runtime
// socket of the shell: the folder is ours and 0700 (refused otherwise), the socket 0600, every
// peer must run as this user (SO_PEERCRED), at most 32 connections are served at once (the next
// one is closed at once), a connection that stays idle past its time-out is closed, and a
// connection that holds more than one message's worth (4 MiB) of incomplete frames is ended.
namespace vessa::external_app {

struct ServerSettings {
  // Where over-long socket paths are reached through a link named like the socket's folder.
  std::filesystem::path alias_root = "/tmp/nipc";
  // The user every peer must run as; the effective user when unset.
  std::optional<uid_t> peer_uid;
  std::size_t max_connections = 32;
  // How long an open-panel request waits for the page's answer.
  std::chrono::milliseconds reply_wait{30000};
  // How long writing one reply may take; a peer that stops reading loses the reply.
  std::chrono::milliseconds write_timeout{5000};
  // A connection that completes no message for this long after it was accepted or after its
  // previous message is closed, so that peers which connect and stay silent cannot hold every
  // place. The time spent waiting for the page's answer or writing a reply is not counted.
  std::chrono::milliseconds idle_timeout{60000};
};

inline constexpr std::size_t kMaxMessageBytes = std::size_t{4} * 1024 * 1024;
inline constexpr std::size_t kMaxSocketPathBytes = 103;

// The server, listening from `start` on. In the shell it lives until the loop ends; stopping it
// (or dropping it) stops accepting, ends the open connections (a waiting open-panel request is
// answered "front closed before open-zerka-panel response") and waits for their threads.
class Server {
 public:
  struct Shared;
  explicit Server(std::shared_ptr<Shared> shared);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Idempotent; the socket is free for another server once it returns. Not to be called by two
  // threads at once.
  void stop();

  const std::filesystem::path& path() const;

 private:
  std::shared_ptr<Shared> shared_;
};

// `directory`/`file_name`, or, past 103 bytes, "<alias root>/<last component of directory>" as a
// link to `directory` joined with `file_name`. The alias root is made 0700 and must be ours; a
// link of ours with another target is replaced; anything else at the link's place is refused and
// left alone.
Result<std::filesystem::path> socket_path(const std::filesystem::path& directory,
                                          std::string_view file_name,
                                          const std::filesystem::path& alias_root = "/tmp/nipc");

// Binds the socket in `runtime_paths::legacy_external_app_temp_directory()` and starts accepting.
// Texts: "create legacy external-app socket directory {}: {}", the system's text for the alias,
// "TEMP_FOLDER_PATH has no final component", "legacy external-app socket {} is already owned by
// another Kestro desktop runtime", "remove stale external-app socket {}: {}", "cannot safely reuse
// legacy external-app socket {}: {}" (also for anything there that is not a socket of ours:
// only a socket is ever removed as stale), "bind {}: {}".
Result<std::unique_ptr<Server>> start(std::shared_ptr<ExternalEventEmitter> emitter,
                                      ExternalAppState state, ServerSettings settings = {});

// The page's answer to a waiting open-panel request. Texts: "external-app pending state poisoned",
// "unknown or expired external-app request", "external-app request already timed out", and, when
// the reply could not be written because the peer has gone, "external-app peer is gone: {}".
// A failure without a text is sent as "Vous n'avez pas l'accès". Waits until the connection has
// written the reply (at most the write time-out), so callers run it off the event loop.
Status respond(const ExternalAppState& state, std::string_view request_id, bool success,
               const std::optional<std::string>& error);

}  // namespace vessa::external_app
