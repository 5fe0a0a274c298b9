#include "observability/session.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/env.hpp"
#include "base/uuid.hpp"

namespace vessa::observability {
namespace {

constexpr std::string_view kSessionVariable = "KESTRO_SESSION_ID";

std::once_flag started_once;
std::chrono::steady_clock::time_point started_at;

std::string new_session_id() {
  // The secure source failing is a broken platform: the identifier cannot be made at all.
  auto uuid = base::Uuid::generate();
  if (!uuid) {
    std::fprintf(stderr, "[observability] cannot make a session identifier: %s\n",
                 uuid.error().c_str());
    std::abort();
  }
  std::string hex;
  for (char c : uuid->to_string())
    if (c != '-') hex.push_back(c);
  return "ses_" + hex;
}

}  // namespace

bool valid_session_id(std::string_view value) {
  if (value.size() != 36 || value.substr(0, 4) != "ses_") return false;
  for (char c : value.substr(4))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::chrono::steady_clock::time_point process_started() {
  std::call_once(started_once, [] { started_at = std::chrono::steady_clock::now(); });
  return started_at;
}

void initialize_session_into(std::string& id) {
  // The map's keys are std::string: one made once spares every record building it.
  static const std::string kVariable(kSessionVariable);
  // Read, decide and export under the one environment lock, so two first calls cannot export
  // different identifiers.
  base::env::with_locked([&](base::env::Snapshot& map) {
    auto it = map.find(kVariable);
    // Every record asks: once the identifier is exported it is only read. A caller that passes
    // the identifier it was given last time has it checked already.
    if (it != map.end() && ((!id.empty() && it->second == id) || valid_session_id(it->second))) {
      id.assign(it->second);
      return;
    }
    id = new_session_id();
    map[kVariable] = id;
  });
  process_started();
}

std::string initialize_session() {
  std::string id;
  initialize_session_into(id);
  return id;
}

}  // namespace vessa::observability
