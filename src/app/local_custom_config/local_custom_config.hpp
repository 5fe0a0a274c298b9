#pragma once

// What start-up does for the local custom configuration.
//
// `initialize` (setup, on the loop thread): in every build it first removes
// KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT, so an inherited value never survives start-up. Only a
// packaged run of a build whose compiled environment is staging goes on: it reads the stored
// document of KESTRO_USER_DATA_DIR, applies its first enabled "app:front" override (FRONT_URL
// set to the url text as stored, the native flag "1", KESTRO_VESSA_EXPLICIT_FRONT_URL "1" for a
// loopback HTTP front and removed for any other) and its first enabled "app:onboarding" override
// (ONBOARDING_URL), and registers the runtime. A stored file that cannot be read or is invalid
// is recorded in the runtime's read state, never an error. Errors:
// - "KESTRO_USER_DATA_DIR is required for local custom resources"
// - the front parse texts under the label "local custom app:front" (nothing is set then)
// - "local custom config runtime was already managed" (the variables are set by then).
//
// `configure_front_proxy`: the scheme "kestro-local-front" on the builder; each request is one
// job on the framework's blocking pool calling `LocalFrontProxyRuntime::respond`.

#include <memory>

#include "base/result.hpp"
#include "build_config/build_config.hpp"
#include "framework/app.hpp"
#include "local_custom_config/front_proxy.hpp"
#include "local_custom_config/runtime.hpp"

namespace vessa::app::local_custom_config {

enum class Outcome { inactive, active };

Result<Outcome> initialize(
    framework::App& app, bool packaged,
    const build_config::BuildSettings& build = build_config::compiled_settings());

void configure_front_proxy(
    framework::Builder& builder,
    std::shared_ptr<vessa::local_custom_config::front_proxy::LocalFrontProxyRuntime> runtime);

}  // namespace vessa::app::local_custom_config
