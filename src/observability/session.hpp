#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vessa::observability {

// The session identifier that ties together what one run wrote: a well-formed KESTRO_SESSION_ID
// from the environment ("ses_" and 32 lowercase hexadecimal digits), or a new one. Either way it
// is exported again, so child processes started from the environment map continue the session.
// The first call also fixes PROCESS_STARTED.
std::string initialize_session();
// The same, written into `id` (its storage reused): the event log asks for every record. `id`
// must be empty or an identifier this function answered.
void initialize_session_into(std::string& id);

bool valid_session_id(std::string_view value);

// The monotonic instant of the first initialize_session (or first metrics sample) of the process;
// fixed now when still unset.
std::chrono::steady_clock::time_point process_started();

}  // namespace vessa::observability
