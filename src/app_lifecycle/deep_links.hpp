#pragma once

// Deep links in the running shell: the links that launched the process and every batch the
// desktop opens later (on Linux, a second launch's arguments) go through one handler, which
// keeps the latest navigation in the start-up state, tells the pages and brings the shell forward.

#include <string>
#include <vector>

#include "framework/app.hpp"
#include "url/url.hpp"

namespace vessa::app_lifecycle {

// Never fails its caller: refusals and failures are printed as the deep-link module prints them.
// Without a start-up state managed by the app, storing the navigation fails with
// "startup state is not managed" and the page still hears the event.
void handle_deep_link_urls(framework::App& app, std::vector<url::Url> urls);

// The texts the desktop reported, each judged in its place in the batch; a text that is no URL is
// printed as rejected and the others are still handled.
void handle_deep_link_texts(framework::App& app, const std::vector<std::string>& texts);

}  // namespace vessa::app_lifecycle
