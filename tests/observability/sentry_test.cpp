#include "observability/sentry_native/sentry_native.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "observability/event_log.hpp"
#include "observability/sentry_native/client.hpp"
#include "observability/sentry_support.hpp"
#include "observability/session.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace sn = vessa::observability::sentry_native;
namespace obs = vessa::observability;
using nlohmann::json;
using vessa::test::parse_envelope;

namespace {

const char* kDsn = "https://0123456789abcdef0123456789abcdef@127.0.0.1:9/42";

sn::SentryMetadata metadata() {
  return *sn::build_metadata(vessa::test::test_settings(kDsn));
}

std::optional<sn::ClientGuard> start(std::shared_ptr<vessa::test::SentEnvelopes> sink) {
  return sn::init_sentry_with(vessa::test::test_settings(kDsn), [sink](const sn::Dsn&) {
    return std::make_unique<vessa::test::RecordingTransport>(sink);
  });
}

}  // namespace

TEST(Sentry, DsnParsing) {
  auto dsn = sn::parse_dsn("https://abc@o1.ingest.example:8443/base/42");
  ASSERT_TRUE(dsn) << dsn.error();
  EXPECT_EQ(dsn->public_key, "abc");
  EXPECT_EQ(dsn->project_id, "42");
  EXPECT_EQ(dsn->envelope_url(), "https://o1.ingest.example:8443/base/api/42/envelope/");
  EXPECT_NE(dsn->auth_header().find("sentry_key=abc"), std::string::npos);
  for (const char* bad : {"not a url", "https://host/42", "ftp://k@host/42", "https://k@host/",
                          "https://k@host/abc", "https://k@host/42?x=1"})
    EXPECT_FALSE(sn::parse_dsn(bad)) << bad;
}

TEST(Sentry, MetadataChecksInOrder) {
  struct Case {
    std::function<void(sn::CompiledSettings&)> change;
    const char* error;
  } cases[] = {
      {[](auto& s) { s.release = "  "; }, "compiled release is missing"},
      {[](auto& s) { s.release = "kestro-vessa@2.4.1"; }, "compiled release is invalid"},
      {[](auto& s) { s.environment = ""; }, "compiled environment is missing"},
      {[](auto& s) { s.environment = "prod"; }, "compiled environment is invalid"},
      {[](auto& s) { s.target = ""; }, "compiled target is missing"},
      {[](auto& s) { s.target = "linux-x64"; }, "compiled target is invalid"},
      {[](auto& s) { s.source_sha = ""; }, "compiled SHA is missing"},
      {[](auto& s) { s.source_sha = std::string(39, 'a'); }, "compiled SHA is invalid"},
      {[](auto& s) { s.source_sha = std::string(41, 'a'); }, "compiled SHA is invalid"},
      {[](auto& s) { s.source_sha = std::string(39, 'a') + "g"; }, "compiled SHA is invalid"},
  };
  for (const auto& c : cases) {
    auto settings = vessa::test::test_settings(kDsn);
    c.change(settings);
    auto got = sn::build_metadata(settings);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
  auto good = metadata();
  EXPECT_EQ(good.source_sha, "0123456789abcdef0123456789abcdef01234567");

  // How start-up reports each case.
  testing::internal::CaptureStderr();
  auto none = [](const sn::Dsn&) { return std::unique_ptr<sn::Transport>(); };
  EXPECT_FALSE(sn::init_sentry_with(vessa::test::test_settings("   "), none));
  EXPECT_FALSE(sn::init_sentry_with(vessa::test::test_settings("nonsense"), none));
  auto bad = vessa::test::test_settings(kDsn);
  bad.release = "kestro-vessa@9";
  EXPECT_FALSE(sn::init_sentry_with(bad, none));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[observability] invalid Sentry DSN; remote capture disabled\n"
            "[observability] Sentry disabled: compiled release is invalid\n");
}

TEST(Sentry, AllowList) {
  EXPECT_TRUE(sn::remote_error_event("service.restart_failed"));
  EXPECT_TRUE(sn::remote_error_event("single_instance.queued_window_present_failed"));
  EXPECT_FALSE(sn::remote_error_event("Service.restart_failed"));
  EXPECT_FALSE(sn::remote_error_event("service.restart_failed "));
  EXPECT_FALSE(sn::remote_error_event("app.started"));
}

TEST(Sentry, FilterStripsEverythingPersonal) {
  sn::Event e;
  e.level = sn::Level::error;
  e.message = "user bob at /Users/bob failed";
  e.culprit = "x";
  e.user = json{{"id", "bob"}};
  e.request = json{{"url", "https://h/?t=1"}};
  e.server_name = "bobs-mac";
  e.contexts = json{{"os", {{"name", "macOS"}}}};
  e.extra = json{{"k", "v"}};
  e.breadcrumbs.push_back(json{{"message", "m"}});
  e.tags = {{"user", "bob"}, {"event", "not.listed"}};
  sn::Exception ex;
  ex.type = "std::vector<int> error";
  ex.value = "secret detail";
  ex.module = "/abs/path";
  ex.thread_id = "7";
  sn::Mechanism m;
  m.type = "bad type!";
  m.description = "d";
  m.handled = false;
  m.data = json{{"p", "/x"}};
  m.errno_number = 2;
  m.errno_name = "ENOENT";
  m.signal_number = 11;
  m.signal_name = "SIGSEGV";
  ex.mechanism = m;
  sn::Stacktrace st;
  st.registers["rip"] = 1;
  sn::Frame keep, drop;
  keep.function = "vessa::app::run";
  keep.filename = "app.cpp";
  keep.abs_path = "/home/bob/app.cpp";
  keep.lineno = 12;
  keep.instruction_addr = 0x1234;
  keep.pre_context = {"a"};
  keep.vars = json{{"x", 1}};
  drop.function = "std::vector<int>::push_back(int)";
  drop.symbol = "_ZNSt6vector";
  st.frames = {keep, drop};
  ex.stacktrace = st;
  e.exceptions.push_back(ex);
  sn::Thread t;
  t.id = "1";
  t.name = "main";
  t.crashed = true;
  e.threads.push_back(t);
  for (const char* kind : {"apple", "macho", "elf", "wasm", "proguard", "pe"}) {
    sn::DebugImage image;
    image.kind = kind;
    image.name = "/Users/bob/lib.dylib";
    image.code_file = "/Users/bob/lib.dylib";
    image.debug_file = "/Users/bob/lib.dSYM";
    image.image_addr = 0x1000;
    e.debug_images.push_back(image);
  }

  auto out = sn::before_send(e, metadata());
  ASSERT_TRUE(out);
  auto without_proguard = *out;
  std::erase_if(without_proguard.debug_images,
                [](const sn::DebugImage& image) { return image.kind == "proguard"; });
  std::string wire = sn::to_json(without_proguard).dump();
  for (const char* leak :
       {"bob", "/Users", "/abs", "secret", "app.cpp", "ENOENT", "SIGSEGV", "rip", "not.listed"})
    EXPECT_EQ(wire.find(leak), std::string::npos) << leak << " in " << wire;
  EXPECT_EQ(out->message, "Kestro runtime error");
  EXPECT_EQ(out->fingerprint, (std::vector<std::string>{"{{ default }}"}));
  const auto& x = out->exceptions[0];
  EXPECT_EQ(x.type, "NativeError");
  EXPECT_EQ(x.value, "runtime error");
  EXPECT_FALSE(x.module);
  EXPECT_EQ(x.mechanism->type, "panic");
  EXPECT_EQ(x.mechanism->handled, false);
  EXPECT_EQ(x.mechanism->errno_number, 2);
  EXPECT_EQ(x.mechanism->signal_number, 11);
  EXPECT_EQ(x.stacktrace->frames[0].function, "vessa::app::run");
  EXPECT_EQ(x.stacktrace->frames[0].lineno, 12u);
  EXPECT_EQ(x.stacktrace->frames[0].instruction_addr, 0x1234u);
  EXPECT_FALSE(x.stacktrace->frames[1].function);
  EXPECT_EQ(x.stacktrace->frames[1].symbol, "_ZNSt6vector");
  EXPECT_EQ(out->threads[0].crashed, true);
  for (const auto& image : out->debug_images) {
    if (image.kind == "proguard") {
      // A ProGuard image is sent as it came.
      EXPECT_EQ(image.name, "/Users/bob/lib.dylib");
      EXPECT_EQ(image.debug_file, "/Users/bob/lib.dSYM");
      continue;
    }
    EXPECT_EQ(image.name, "native-image");
    EXPECT_EQ(image.code_file, "native-code-file");
    EXPECT_EQ(image.debug_file, "native-debug-file");
    EXPECT_EQ(image.image_addr, 0x1000u);
  }
  EXPECT_EQ(out->tags.size(), 5u);
  EXPECT_EQ(out->tags.at("component"), "kestro-vessa");
  EXPECT_EQ(out->tags.at("session_id"), obs::initialize_session());
  EXPECT_EQ(out->tags.at("source_sha"), "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(out->release, "kestro-vessa@2.4.0");
  EXPECT_EQ(out->environment, "production");
  EXPECT_EQ(out->dist, "macos-universal");
  EXPECT_EQ(out->platform, "native");

  for (auto level : {sn::Level::debug, sn::Level::info, sn::Level::warning}) {
    e.level = level;
    EXPECT_FALSE(sn::before_send(e, metadata()));
  }
  e.level = sn::Level::fatal;
  EXPECT_TRUE(sn::before_send(e, metadata()));
}

TEST(Sentry, AllowListedErrorIsReportedByNameOnly) {
  vessa::test::TempDir tmp;
  vessa::base::env::ScopedOverride env("LOG_FILE_PATH", (tmp / "main.log").string());
  auto sink = std::make_shared<vessa::test::SentEnvelopes>();
  auto guard = start(sink);
  ASSERT_TRUE(guard);

  obs::log_event("WARN", "vessa", "service.restart_failed", json::object());
  obs::log_event("INFO", "vessa", "service.restart_failed", json::object());
  obs::log_event("ERROR", "vessa", "app.unlisted_failure", json::object());
  obs::log_event("ERR", "vessa", "service.restart_failed", json::object());
  obs::log_event("Error", "vessa", "service.restart_failed",
                 json{{"detail", "user bob /Users/bob"}});
  sn::flush_sentry();
  auto sent = sink->take();
  ASSERT_EQ(sent.size(), 1u);
  auto parsed = parse_envelope(sent[0]);
  EXPECT_EQ(parsed.item["type"], "event");
  EXPECT_EQ(parsed.header["event_id"], parsed.event["event_id"]);
  const json& ev = parsed.event;
  EXPECT_EQ(ev["level"], "error");
  EXPECT_EQ(ev["message"], "service.restart_failed");
  EXPECT_EQ(ev["fingerprint"], json::array({"kestro-vessa", "service.restart_failed"}));
  EXPECT_EQ(ev["tags"]["event"], "service.restart_failed");
  EXPECT_EQ(ev["tags"]["process"], "vessa");
  EXPECT_FALSE(ev.contains("contexts"));
  EXPECT_EQ(sent[0].find("bob"), std::string::npos);
  EXPECT_EQ(sent[0].find(tmp.path().string()), std::string::npos);
  // The attached stack of the capturing thread and the image list carry no paths.
  ASSERT_TRUE(ev.contains("threads"));
  for (const auto& image : ev["debug_meta"]["images"]) EXPECT_EQ(image["name"], "native-image");
  EXPECT_EQ(sent[0].find("\"/"), std::string::npos) << sent[0];

  // Every one of them was logged, reported or not.
  auto log = vessa::test::read_file(tmp / "main.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5);
}

TEST(Sentry, ScopesBelongToTheirThread) {
  auto sink = std::make_shared<vessa::test::SentEnvelopes>();
  auto guard = start(sink);
  ASSERT_TRUE(guard);
  std::vector<std::thread> threads;
  const char* names[] = {"updater.startup_failed", "startup.desktop_failed",
                         "choice_ring.activation_failed"};
  for (int round = 0; round < 20; ++round)
    for (const char* name : names)
      threads.emplace_back([name] { sn::capture_log_event(name, "kestro-vessa"); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(guard->client().flush(vessa::test::kHangGuard));
  auto sent = sink->take();
  ASSERT_EQ(sent.size(), 60u);
  for (const auto& text : sent) {
    auto ev = parse_envelope(text).event;
    EXPECT_EQ(ev["tags"]["event"], ev["message"]);
    EXPECT_EQ(ev["fingerprint"][1], ev["message"]);
  }
}

TEST(Sentry, NothingIsSentWithoutAClient) {
  sn::capture_log_event("service.restart_failed", "kestro-vessa");
  sn::flush_sentry();  // returns at once
  auto sink = std::make_shared<vessa::test::SentEnvelopes>();
  {
    auto guard = start(sink);
    ASSERT_TRUE(guard);
  }
  EXPECT_FALSE(sn::current_client());
  sn::capture_log_event("service.restart_failed", "kestro-vessa");
  EXPECT_TRUE(sink->take().empty());
}

TEST(Sentry, EscapingExceptionArrivesAsTheFatalEventBeforeExit) {
  for (const char* where : {"main", "thread"}) {
    SCOPED_TRACE(where);
    vessa::test::TempDir tmp;
    auto out = tmp / "sent.txt";
    auto child =
        vessa::test::run_child({vessa::test::test_program("observability_panic_child").string(),
                                where, kDsn, "file:" + out.string()});
    EXPECT_EQ(child.term_signal, SIGABRT) << child.err;
    EXPECT_NE(child.err.find("[observability] panic: "), std::string::npos) << child.err;
    ASSERT_TRUE(std::filesystem::exists(out)) << child.err;
    std::string text = vessa::test::read_file(out);
    auto ev = parse_envelope(text).event;
    EXPECT_EQ(ev["level"], "fatal");
    EXPECT_FALSE(ev.contains("message"));
    EXPECT_EQ(ev["fingerprint"], json::array({"{{ default }}"}));
    const json& ex = ev["exception"]["values"][0];
    EXPECT_EQ(ex["type"], "panic");
    EXPECT_EQ(ex["value"], "runtime error");
    EXPECT_EQ(ex["mechanism"]["type"], "panic");
    EXPECT_EQ(ex["mechanism"]["handled"], false);
    EXPECT_FALSE(ex["stacktrace"]["frames"].empty());
    EXPECT_FALSE(ev["tags"].contains("event"));
    EXPECT_EQ(text.find("bob"), std::string::npos);
    EXPECT_EQ(text.find("exploded"), std::string::npos);
  }
}

TEST(Sentry, CapturesRacingCloseSendNothingAfterIt) {
  auto sink = std::make_shared<vessa::test::SentEnvelopes>();
  auto guard = start(sink);
  ASSERT_TRUE(guard);
  std::atomic<bool> stop{false};
  std::atomic<int> captured{0};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100'000 && !stop.load(); ++i) {
        sn::capture_log_event("service.restart_failed", "kestro-vessa");
        ++captured;
      }
    });
  (void)vessa::test::eventually([&] { return captured.load() >= 20; }, vessa::test::kHangGuard,
                                std::chrono::microseconds(100));
  guard->client().close();
  size_t sent_at_close;
  {
    std::lock_guard lock(sink->mutex);
    sent_at_close = sink->envelopes.size();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // captures keep racing the close
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_FALSE(guard->client().is_enabled());
  EXPECT_GT(sent_at_close, 0u) << "nothing was captured before close";
  EXPECT_TRUE(guard->client().flush(vessa::test::kHangGuard));
  EXPECT_EQ(sink->take().size(), sent_at_close) << "a capture after close was sent";
}
