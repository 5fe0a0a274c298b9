// What one page can make the shell hold over many calls: PNG bytes that claim more than they
// hold, events under the shell's own names, listens without end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "app_config/context.hpp"
#include "app_config/page_events.hpp"
#include "framework/app.hpp"
#include "framework/resource_table.hpp"
#include "framework/shell_events.hpp"
#include "framework/sim/sim.hpp"
#include "resource_app.hpp"
#include "support/eventually.hpp"
#include "support/paths.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VESSA_TEST_ALLOCATION_HOOKS 1
#endif
#endif
#if !defined(VESSA_TEST_ALLOCATION_HOOKS) && \
    (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
#define VESSA_TEST_ALLOCATION_HOOKS 1
#endif
#ifdef VESSA_TEST_ALLOCATION_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

namespace vessa::framework {
namespace {

using nlohmann::json;

// The bounds as the page sees them.
constexpr std::size_t kEventName = 128;                  // bytes of an event name
constexpr std::size_t kListens = 1024;                   // listens of one document
constexpr std::size_t kMessage = std::size_t{65} << 20;  // bytes of one page message
const std::string kTooMuchImage =
    "too much image data: a page holds at most 64 MiB of pixels at a time";

// ---- the largest single allocation while a body runs --------------------------------------------

std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};

#ifdef VESSA_TEST_ALLOCATION_HOOKS
void on_malloc(const volatile void*, std::size_t size) {
  if (!g_watching.load(std::memory_order_relaxed)) return;
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
  }
}
void on_free(const volatile void*) {}
#endif

// The largest block allocated while `body` ran, where the build can see allocations; none where
// it cannot.
template <typename Body>
std::optional<std::size_t> largest_allocation(Body body) {
#ifdef VESSA_TEST_ALLOCATION_HOOKS
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  g_largest = 0;
  g_watching = true;
  body();
  g_watching = false;
  if (!installed) return std::nullopt;
  return g_largest.load();
#else
  body();
  return std::nullopt;
#endif
}

// ---- PNG bytes built here --------------------------------------------------------------------

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A chunk with its length, type, data and CRC.
std::string chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc32(body));
}

const std::string kSignature = "\x89PNG\r\n\x1a\n";

std::string one_pixel_header() {
  // 1 x 1, 8-bit RGBA, no interlace.
  return chunk("IHDR", be32(1) + be32(1) + std::string("\x08\x06\x00\x00\x00", 5));
}

// A one-pixel RGBA image with `extra` chunks before its pixels.
std::string one_pixel_png(const std::string& extra) {
  // zlib stream of one row: filter byte 0 and four bytes, stored uncompressed.
  const std::string row("\x00\x10\x20\x30\x40", 5);
  std::string zlib("\x78\x01\x01\x05\x00\xfa\xff", 7);
  zlib += row;
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : row) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  zlib += be32(b << 16 | a);
  return kSignature + one_pixel_header() + extra + chunk("IDAT", zlib) + chunk("IEND", "");
}

// 105 bytes: a header, then a chunk that claims 2^31 - 1 bytes and holds 64.
std::string claims_two_gib(std::string_view type) {
  std::string out = kSignature + one_pixel_header() + be32(0x7fffffffu) + std::string(type);
  out += std::string("keyword") + '\0' + std::string(56, 'x');
  return out;
}

TEST(PageBounds, APngChunkClaimingMoreThanItHoldsReservesNothing) {
  for (const char* type : {"tEXt", "zTXt", "iTXt", "sPLT", "eXIf", "iCCP", "pCAL", "sCAL"}) {
    SCOPED_TRACE(type);
    const std::string bytes = claims_two_gib(type);
    ASSERT_EQ(bytes.size(), 105u);
    Result<RgbaImage> decoded;
    auto largest = largest_allocation([&] { decoded = resources::decode_png(bytes); });
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().rfind("the PNG image is damaged: ", 0), 0u) << decoded.error();
    if (largest) EXPECT_LT(*largest, std::size_t{1} << 20) << "bytes in one block";
  }
}

TEST(PageBounds, APngWithTextStillDecodesAndTheTextIsNotKept) {
  const std::string bytes =
      one_pixel_png(chunk("tEXt", std::string("Comment") + '\0' + std::string(4000, 'c')) +
                    chunk("zTXt", std::string("Title") + '\0' + '\0' +
                                      std::string("\x78\x01\x03\x00\x00\x00\x00\x01", 8)));
  auto decoded = resources::decode_png(bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 1u);
  EXPECT_EQ(decoded->rgba, std::string("\x10\x20\x30\x40", 4));
}

// ---- events under the shell's own names ---------------------------------------------------------

// Every name the shell raises to pages: the framework's own (`ShellEvent`) and the application's
// list, a family's name with an id after it.
std::vector<std::string> shell_raised_names() {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < static_cast<std::size_t>(ShellEvent::count_); ++i)
    names.emplace_back(shell_event_name(static_cast<ShellEvent>(i)));
  for (auto name : app_config::kRaisedPageEvents) {
    const bool family = std::find(app_config::kRaisedPageEventFamilies.begin(),
                                  app_config::kRaisedPageEventFamilies.end(),
                                  name) != app_config::kRaisedPageEventFamilies.end();
    names.push_back(std::string(name) + (family ? "00000000-0000-4000-8000-000000000001" : ""));
  }
  return names;
}

TEST(PageBounds, APageCannotRaiseAnEventTheShellRaises) {
  ResourceApp sim;
  ASSERT_FALSE(kShellEventNames.empty());
  const auto names = shell_raised_names();
  ASSERT_GT(names.size(), kShellEventNames.size());
  std::uint64_t handler = 1;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    sim.driver->set_url("main", "vessa://localhost/index.html?" + std::to_string(handler));
    ASSERT_TRUE(sim.call("plugin:event|listen", {{"event", name}, {"handler", ++handler}}));
    const json forged = {{"id", "quit"}, {"rid", 1}};
    const Answer refused =
        refusal("the event " + name + " is raised only by the shell: a page cannot emit it");
    EXPECT_EQ(sim.call("plugin:event|emit", {{"event", name}, {"payload", forged}}, "announcement"),
              refused);
    EXPECT_EQ(sim.call("plugin:event|emit_to",
                       {{"target", "main"}, {"event", name}, {"payload", forged}}, "announcement"),
              refused);
    EXPECT_EQ(
        sim.call("plugin:event|emit_to",
                 {{"target", {{"label", "main"}}}, {"event", name}, {"payload", forged}}, "main"),
        refused);
    // A page's own name still goes through, so the listener hears only that.
    ASSERT_TRUE(sim.call("plugin:event|listen", {{"event", "page:hello"}, {"handler", ++handler}}));
    EXPECT_EQ(sim.call("plugin:event|emit", {{"event", "page:hello"}}, "announcement"),
              Answer(json()));
    auto events = sim.driver->events("main");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "page:hello");
    for (const auto& [event, payload] : events) EXPECT_NE(event, name) << "a page raised it";
  }
}

// The application's list holds every page event the shell's sources raise: each text in src/ of
// a page event family the application uses ("ring:show", "hotKeys:action:{}") is a name of the
// list or of one of its families.
TEST(PageBounds, TheListOfRaisedEventsHoldsEveryNameTheSourcesRaise) {
  static const std::vector<std::string> families = {
      "ring:",        "docked-icon:", "electron:",     "navigation:",
      "externalApp:", "hostServer:",  "compute:",      "service:",
      "resources:",   "host-setup:",  "notification:", "systemNotification:",
      "hotKeys:",     "host-server:"};
  auto name_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '_' || c == '.' ||
           c == '-' || c == '{' || c == '}';
  };
  std::set<std::string> found;
  const std::filesystem::path src = std::filesystem::path(test::source_dir()) / "src";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Every quoted text that begins with a family's name and holds only a name's characters.
    for (std::size_t quote = text.find('"'); quote != std::string::npos;
         quote = text.find('"', quote + 1)) {
      const std::string_view rest = std::string_view(text).substr(quote + 1);
      const bool in_family = std::any_of(families.begin(), families.end(), [&](const auto& f) {
        return rest.substr(0, f.size()) == f && rest.size() > f.size() && rest[f.size()] != '"';
      });
      if (!in_family) continue;
      std::size_t end = 0;
      while (end < rest.size() && name_char(rest[end])) ++end;
      if (end < rest.size() && rest[end] == '"') found.emplace(rest.substr(0, end));
    }
  }
  ASSERT_GT(found.size(), 20u) << "the sources were not read from " << src;
  std::vector<std::string> missing;
  for (const auto& name : found) {
    // A name made with an id: "hotKeys:action:{}".
    const std::string head = name.substr(0, name.find('{'));
    const bool whole = name.find('{') == std::string::npos;
    const bool listed = whole ? std::find(app_config::kRaisedPageEvents.begin(),
                                          app_config::kRaisedPageEvents.end(),
                                          head) != app_config::kRaisedPageEvents.end()
                              : std::find(app_config::kRaisedPageEventFamilies.begin(),
                                          app_config::kRaisedPageEventFamilies.end(),
                                          head) != app_config::kRaisedPageEventFamilies.end();
    if (!listed) missing.push_back(name);
  }
  EXPECT_EQ(missing, std::vector<std::string>{})
      << "src/app_config/page_events.hpp lists every event the application raises to pages";
}

// ---- listens -----------------------------------------------------------------------------------

TEST(PageBounds, ListensAreBoundedInNumberAndNameLength) {
  ResourceApp sim;
  for (const char* command : {"plugin:event|listen", "plugin:app|register_listener"}) {
    SCOPED_TRACE(command);
    const std::string longest(kEventName, 'e');
    EXPECT_TRUE(sim.call(command, {{"event", longest}, {"handler", 1}}));
    const json too_long = {{"event", longest + "e"}, {"handler", 2}};
    EXPECT_EQ(sim.call(command, too_long), refusal(std::string("invalid args for ") + command +
                                                   ": an event name is at most 128 bytes"));
  }
  for (const char* command : {"plugin:event|emit", "plugin:event|emit_to"}) {
    EXPECT_EQ(sim.call(command, {{"target", "main"}, {"event", std::string(kEventName + 1, 'e')}}),
              refusal(std::string("invalid args for ") + command +
                      ": an event name is at most 128 bytes"));
  }
  // A page that listens without end is refused past the bound, each refusal clear; leaving one
  // listen makes room for one.
  sim.driver->set_url("main", "vessa://localhost/index.html?many");
  const Answer full = refusal("too many listens: a page holds at most 1024 at a time");
  std::size_t taken = 0;
  for (std::size_t i = 0; i < kListens + 50; ++i) {
    auto answer = sim.call("plugin:event|listen",
                           {{"event", "name-" + std::to_string(i % 300)}, {"handler", i + 10}});
    if (answer) {
      ++taken;
    } else {
      ASSERT_EQ(answer, full) << i;
    }
  }
  EXPECT_EQ(taken, kListens);
  EXPECT_TRUE(sim.call("plugin:event|listen", {{"event", "x"}, {"handler", 5}}, "announcement"));
  ASSERT_TRUE(sim.call("plugin:event|unlisten", {{"event", "name-0"}, {"eventId", 10}}));
  EXPECT_TRUE(sim.call("plugin:event|listen", {{"event", "again"}, {"handler", 9000}}));
  EXPECT_EQ(sim.call("plugin:event|listen", {{"event", "again"}, {"handler", 9001}}), full);
  // The next document starts with none.
  sim.driver->set_url("main", "vessa://localhost/index.html?next");
  EXPECT_TRUE(sim.call("plugin:event|listen", {{"event", "again"}, {"handler", 1}}));
}

// ---- the page channel
// ----------------------------------------------------------------------------

TEST(PageBounds, AMessageLongerThanTheChannelTakesIsRefusedUnread) {
  ResourceApp sim;
  // The largest image a page may make, written as the page interface writes it, fits.
  const std::string head = R"({"cmd":"plugin:image|new","callback":1,"args":{"width":2048,)"
                           R"("height":2048,"rgba":[)";
  const std::size_t bytes = resources::kMaxImageBytes;
  EXPECT_LE(head.size() + bytes * 4 - 1 + 3, kMessage) << "255,255,…,255]}}";
  // One byte past the bound is refused with a clear text, from the command and callback at its
  // head, and nothing of it is read.
  std::string past = R"({"cmd":"plugin:image|new","callback":7,"args":{"pad":")";
  past.resize(kMessage - 2, 'x');
  past += "\"}}";
  ASSERT_EQ(past.size(), kMessage + 1);
  auto refused = sim.driver->invoke_text("main", past);
  ASSERT_EQ(refused.wait_for(test::kHangGuard), std::future_status::ready);
  EXPECT_EQ(refused.get(), refusal("command refused: a page message is at most 65 MiB"));
  auto decoded = decode_page_message(past);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->command, "plugin:image|new");
  EXPECT_EQ(decoded->callback, std::optional<std::uint64_t>(7));
  EXPECT_EQ(decoded->refusal,
            std::optional<std::string>("command refused: a page message is at most 65 MiB"));
}

// A call of `command` whose message is `bytes` long: its arguments padded with a list of zeros no
// command reads.
std::string padded_call(const std::string& command, std::uint64_t callback, std::size_t bytes) {
  const std::string head =
      fmt::format(R"({{"cmd":"{}","callback":{},"args":{{"pad":[0)", command, callback);
  std::string zeros(bytes - head.size() - 3, ' ');
  for (std::size_t i = 0; i + 1 < zeros.size(); i += 2) {
    zeros[i] = ',';
    zeros[i + 1] = '0';
  }
  return head + zeros + "]}}";
}

TEST(PageBounds, ALongMessageIsReadOffTheLoopAndEachPageKeepsItsOrder) {
  ResourceApp sim;
  // Long enough that reading it takes a while on any build; under the 65 MiB a page may post.
  const std::string long_call = padded_call("plugin:app|name", 1, std::size_t{4} << 20);
  auto long_answer = sim.driver->invoke_text("main", long_call);
  // The same page's next call, and another window's, posted after it.
  auto next_answer = sim.driver->invoke("main", "plugin:app|version", json::object());
  auto other_answer = sim.driver->invoke("announcement", "plugin:app|version", json::object());
  // The other window is served while the long message is read.
  ASSERT_EQ(other_answer.wait_for(test::kHangGuard), std::future_status::ready);
  EXPECT_TRUE(other_answer.get());
  EXPECT_NE(long_answer.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the long message held the loop until it was read";
  // The page's own next call waits for its long one: answered after it, never before.
  ASSERT_EQ(next_answer.wait_for(test::kHangGuard), std::future_status::ready);
  EXPECT_EQ(long_answer.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "a later call of the page was answered before its long one";
  EXPECT_EQ(long_answer.get(), Answer(json(sim.app->context().product_name)));
  EXPECT_EQ(next_answer.get(), Answer(json(sim.app->context().version)));
}

// ---- image read-backs
// ----------------------------------------------------------------------------

TEST(PageBounds, ReadBacksUnderWayCountAgainstThePagesPixels) {
  ResourceApp sim;
  // Sixty-four images of 1 MiB fill the page's 64 MiB: a read-back's copy finds no room.
  const json one_mib = {{"bytes", png(512, 512)}};
  std::vector<std::uint64_t> images;
  images.reserve(64);
  for (int i = 0; i < 64; ++i) images.push_back(sim.made("plugin:image|from_bytes", one_mib));
  const Answer full = refusal(kTooMuchImage);
  EXPECT_EQ(sim.call("plugin:image|rgba", {{"rid", images[0]}}), full);
  // With room for one copy, the first of eight read-backs at once is answered, and every other is
  // answered or refused with the same text.
  ASSERT_TRUE(sim.call("plugin:resources|close", {{"rid", images[63]}}));
  std::vector<std::future<Answer>> reads;
  reads.reserve(8);
  for (int i = 0; i < 8; ++i)
    reads.push_back(sim.driver->invoke("main", "plugin:image|rgba", {{"rid", images[i]}}));
  // The page's other calls are answered meanwhile.
  EXPECT_EQ(sim.call("plugin:image|size", {{"rid", images[0]}}),
            Answer(json{{"width", 512}, {"height", 512}}));
  std::size_t answered = 0;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    ASSERT_EQ(reads[i].wait_for(test::kHangGuard), std::future_status::ready);
    auto answer = reads[i].get();
    if (!answer) {
      EXPECT_NE(i, 0u);
      EXPECT_EQ(answer, full);
      continue;
    }
    ++answered;
    ASSERT_EQ(answer->size(), std::size_t{512} * 512 * 4);
    EXPECT_EQ((*answer)[4096], 0x7f);
  }
  EXPECT_GE(answered, 1u);
  // Once they are answered their copies are gone.
  EXPECT_TRUE(test::eventually([&] {
    return sim.call("plugin:image|rgba", {{"rid", images[1]}}).has_value();
  }));
}

// ---- tray icons --------------------------------------------------------------------------------

TEST(PageBounds, ATrayIconsCopiesOfItsImageCountAgainstThePagesPixels) {
  ResourceApp sim;
  const json four_mib = {{"bytes", png(1024, 1024)}};
  // 4 MiB in the table and 8 MiB for each icon's two copies: the eighth icon would pass 64 MiB.
  const auto icon = sim.made("plugin:image|from_bytes", four_mib);
  const Answer full = refusal(kTooMuchImage);
  std::size_t shown = 0;
  Answer last;
  for (int i = 0;
       i < 8 && (last = sim.call("plugin:tray|new",
                                 {{"options", {{"id", "t" + std::to_string(i)}, {"icon", icon}}}}));
       ++i)
    ++shown;
  EXPECT_EQ(shown, 7u);
  EXPECT_EQ(last, full);
  EXPECT_EQ(sim.driver->page_trays().size(), 7u);
  // 60 MiB held: one more image of 4 MiB fills the bound, and nothing fits beside it.
  EXPECT_TRUE(sim.call("plugin:image|from_bytes", four_mib));
  const json one_pixel = {{"width", 1}, {"height", 1}, {"rgba", {1, 1, 1, 1}}};
  EXPECT_EQ(sim.call("plugin:image|new", one_pixel), full);
  // An icon that goes gives its copies back.
  ASSERT_EQ(sim.call("plugin:tray|remove_by_id", {{"id", "t0"}}), Answer(true));
  EXPECT_TRUE(sim.call("plugin:image|new", one_pixel));
}

TEST(PageBounds, ABurstOfMenuChangesReachesTheTrayIconsOnce) {
  ResourceApp sim;
  const auto menu = sim.made("plugin:menu|new", {{"kind", "Menu"}});
  std::vector<std::uint64_t> entries;
  entries.reserve(100);
  for (int i = 0; i < 100; ++i)
    entries.push_back(sim.menu_entry("MenuItem", {{"text", std::string(4000, 'a')}}));
  ASSERT_TRUE(sim.call("plugin:menu|append", {{"rid", menu}, {"items", entries}}));
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(sim.call("plugin:tray|new",
                         {{"options", {{"id", "t" + std::to_string(i)}, {"menu", menu}}}}));
  const std::size_t before = sim.driver->page_tray_updates();
  // Two hundred changes that arrive together, while the loop is busy with something else.
  std::promise<void> release;
  sim.app->post([held = release.get_future().share()] { held.wait(); });
  std::vector<std::future<Answer>> changes;
  changes.reserve(200);
  for (int i = 0; i < 200; ++i)
    changes.push_back(
        sim.driver->invoke("main", "plugin:menu|set_text",
                           {{"rid", entries[static_cast<std::size_t>(i) % entries.size()]},
                            {"text", "change " + std::to_string(i)}}));
  release.set_value();
  for (auto& change : changes) {
    ASSERT_EQ(change.wait_for(test::kHangGuard), std::future_status::ready);
    ASSERT_TRUE(change.get());
  }
  // Every icon shows the last state, sent once for the whole burst.
  ASSERT_TRUE(test::eventually([&] {
    auto trays = sim.driver->page_trays();
    return trays.size() == 8 && trays.back().menu.at(99).text == "change 199";
  }));
  EXPECT_EQ(sim.driver->page_tray_updates() - before, 8u);
  for (const auto& tray : sim.driver->page_trays()) {
    EXPECT_EQ(tray.menu.at(0).text, "change 100");
    EXPECT_EQ(tray.menu.at(99).text, "change 199");
  }
}

}  // namespace
}  // namespace vessa::framework
