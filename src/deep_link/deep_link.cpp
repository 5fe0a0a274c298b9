/*
 * Checks links that arrive for the application and hands the accepted ones to the page. Both batch
 * handlers pass each link through parse, which checks the route first and the query fields after
 * it. An accepted payload is stored as pending, then emitted, and the window is revealed once
 * after the batch. Refusals go to standard error and do not stop the batch. Nothing is kept here
 * between calls: effects outside go through the Handoff callbacks, which must be set, since
 * calling an empty std::function throws.
 */
#include "deep_link/deep_link.hpp"

#include <iostream>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace vessa::deep_link {
namespace {

constexpr std::string_view kRouteError = "unsupported Kestro deep link route";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Digits give 0 to 15, so callers test for a negative result before using the value.
  return -1;
}

// application/x-www-form-urlencoded: "+" is a space, valid percent escapes are bytes, the rest
// is kept; the bytes are then read as UTF-8 with replacement.
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      // Only a literal "+" becomes a space. An escaped one, "%2B", is decoded in the next branch
      // to 2 * 16 + 11 = 43 and stays a plus sign.
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      // A "%" without two hex digits after it, as in "100%" or "%4", is kept as an ordinary
      // character.
      bytes.push_back(c);
    }
  }
  // Repair waits until all escapes are bytes, because one character may span several of them:
  // "%C3%A9" is a single "é".
  return base::utf8::to_valid(bytes);
}

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::string expected_scheme() {
  auto env = base::env::get("CURRENT_ENV");
  if (env && base::ascii_iequals(*env, "production")) return "kestro-vessa";
  return "kestrodev-vessa";
}

Result<std::string> validate_id(std::string_view field, std::string value) {
  // The limit counts bytes, not characters. UTF-8 validity is settled here, before the loop
  // decodes anything.
  bool ok = !value.empty() && value.size() <= kMaxIdBytes && base::utf8::is_valid(value);
  for (std::size_t i = 0; ok && i < value.size();) {
    auto d = base::utf8::decode(value, i);
    // The test looks at code points because U+0080 to U+009F take two bytes in UTF-8, and their
    // second byte also occurs inside ordinary characters.
    if (is_control(d.code_point)) ok = false;
    i += d.length;
  }
  if (!ok) return Error(fmt::format("deep link {} is invalid", field));
  return value;
}

Result<nlohmann::json> parse(const url::Url& link, std::string_view scheme) {
  bool route_ok = link.href().size() <= kMaxUrlBytes && link.scheme_view() == scheme &&
                  link.has_host() && link.hostname_view() == "open" &&
                  (link.pathname_view().empty() || link.pathname_view() == "/") &&
                  !link.fragment_view().has_value() && !link.has_credentials() &&
                  !link.port_number().has_value();
  if (!route_ok) return Error(std::string(kRouteError));

  std::optional<std::string> zerka_id;
  std::optional<std::string> instant_action_id;
  std::string_view query = link.query_view().value_or(std::string_view{});
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Stray separators are harmless: "a&&b" and a trailing "&" only produce empty pairs.
    if (pair.empty()) continue;
    // Splits at the first "=", so "zerkaId=a=b" has the value "a=b". Without any "=", the whole
    // pair is the name and the value is empty.
    auto eq = pair.find('=');
    std::string name = form_decode(pair.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    // Names are compared after decoding. A field that is already filled, even with an empty value,
    // falls through to the error branch, which is how duplicates are caught.
    if (name == "zerkaId" && !zerka_id) {
      zerka_id = std::move(value);
    } else if (name == "instantActionId" && !instant_action_id) {
      instant_action_id = std::move(value);
    } else {
      return Error(fmt::format("unsupported or duplicate deep link field: {}", name));
    }
  }
  // Tests presence only; "zerkaId=" gets past this line and is refused by validate_id as empty.
  if (!zerka_id) return Error(std::string("deep link zerkaId is required"));
  auto checked_zerka = validate_id("zerkaId", std::move(*zerka_id));
  if (!checked_zerka) return Error(checked_zerka.error());
  nlohmann::json payload = nlohmann::json::object();
  payload["zerkaId"] = std::move(*checked_zerka);
  // The key is present even when the link lacks the field, so the page receives the same shape for
  // each accepted link.
  payload["instantActionId"] = nullptr;
  if (instant_action_id) {
    auto checked = validate_id("instantActionId", std::move(*instant_action_id));
    if (!checked) return Error(checked.error());
    payload["instantActionId"] = std::move(*checked);
  }
  return payload;
}

namespace {

// One link of a batch; true when it was accepted.
bool handle_link(const url::Url& link, const Handoff& handoff) {
  auto payload = parse(link, expected_scheme());
  if (!payload) {
    std::cerr << fmt::format("[deep-link] rejected {}: {}\n", link.href(), payload.error());
    return false;
  }
  std::cerr << "[deep-link] accepted typed zerka navigation\n";
  // A poisoned slot only costs the page that loads later; the listening page still gets the
  // event.
  (void)handoff.store_pending_zerka_event(*payload);
  // A failed emission is only logged. The link still counts as accepted, so the window is brought
  // forward.
  if (auto sent = handoff.emit_navigation(*payload); !sent) {
    std::cerr << fmt::format("[deep-link] failed to emit navigation: {}\n", sent.error());
  }
  return true;
}

void reveal_after_batch(bool any_accepted, const Handoff& handoff) {
  if (any_accepted) {
    if (auto shown = handoff.focus_existing_window(); !shown) {
      std::cerr << fmt::format("[deep-link] failed to reveal the existing window: {}\n",
                               shown.error());
    }
  }
  std::cerr.flush();
}

}  // namespace

void handle_deep_link_urls(std::vector<url::Url> urls, const Handoff& handoff) {
  bool any_accepted = false;
  // handle_link stands left of "||" on purpose: the other way round, short-circuiting would skip
  // each link after the first accepted one.
  for (const auto& link : urls) any_accepted = handle_link(link, handoff) || any_accepted;
  reveal_after_batch(any_accepted, handoff);
}

void handle_deep_link_texts(const std::vector<std::string>& texts, const Handoff& handoff) {
  bool any_accepted = false;
  for (const auto& text : texts) {
    // Parsing happens inside the loop, not for the whole batch up front, so messages and
    // navigation keep the order of the texts.
    auto link = url::Url::parse(text);
    if (!link) {
      std::cerr << fmt::format("[deep-link] rejected {}: {}\n", text, link.error());
      continue;
    }
    any_accepted = handle_link(*link, handoff) || any_accepted;
  }
  reveal_after_batch(any_accepted, handoff);
}

}  // namespace vessa::deep_link
