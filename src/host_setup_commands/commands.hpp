#pragma once

// The host setup commands of the onboarding pages and of the main front. `cep_extension_install`
// drives the Premiere Pro CEP install transaction from the main window's trusted front: the
// window gate, then the request's size and the extensions root, then the transaction's work on
// the blocking pool ("CEP extension install worker failed: {}" when that work fails).

#include "base/result.hpp"
#include "command_table/dispatcher.hpp"

namespace vessa::host_setup_commands {

Status register_commands(command_table::Registry& registry);

}  // namespace vessa::host_setup_commands
