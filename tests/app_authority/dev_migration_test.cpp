/*
 * Pins the handover request parser, the closed status answer and the two local debug gates,
 * comparing exact texts. The parser works on JSON values alone and the capability rule takes its
 * inputs as arguments, but the context gate depends on the process environment, so each of its
 * rows builds its own AuthorityEnv. A changed error message has to be changed here too.
 */
#include "app_authority/dev_migration.hpp"

#include <gtest/gtest.h>

#include "app_authority/authority_fixture.hpp"

namespace aa = vessa::app_authority;
using nlohmann::json;
using vessa::test::AuthorityEnv;
using vessa::test::test_build;

namespace {

constexpr const char* kInvalid = "dev migration handover request is invalid";
constexpr const char* kTooBig = "dev migration handover request exceeds 1 KiB";

// Folds success and failure into one string, so a table row can expect either a wire name or an
// error message.
std::string read(json value) {
  auto result = aa::parse_dev_migration_handover_request(std::move(value));
  return result ? std::string(aa::to_wire(*result)) : result.error();
}

// An object of exactly `size` bytes as compact JSON: `base` plus a padding member.
json padded(json base, const std::string& key, size_t size) {
  base[key] = "";
  // Measured with the key and its empty quotes already in place, so only the filler is missing:
  // the electron target with "zz" takes 29 bytes, and 1024 then needs 995 letters. An 'a' is not
  // escaped, so each adds one byte. size must be at least the measured length, or the unsigned
  // subtraction wraps.
  auto empty = base.dump().size();
  base[key] = std::string(size - empty, 'a');
  EXPECT_EQ(base.dump().size(), size);
  return base;
}

}  // namespace

TEST(DevMigration, ReadingRequests) {
  // A target is either the engine's name or an object with that single name mapped to null. Names
  // are case-sensitive, and an extra key at either level is invalid.
  const std::pair<json, std::string> cases[] = {
      {{{"target", "electron"}}, "electron"},
      {{{"target", "vessa"}}, "vessa"},
      {{{"target", {{"electron", nullptr}}}}, "electron"},
      {{{"target", "Electron"}}, kInvalid},
      {{{"target", "electron"}, {"zerkaId", "z"}}, kInvalid},
      {json::object(), kInvalid},
      {json::array({"electron"}), kInvalid},
      {"electron", kInvalid},
      {nullptr, kInvalid},
      {{{"target", nullptr}}, kInvalid},
      {{{"target", {{"electron", 1}}}}, kInvalid},
      {{{"target", {{"electron", nullptr}, {"vessa", nullptr}}}}, kInvalid},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(read(value), expected) << value.dump();
}

TEST(DevMigration, SizeLimitIsOnTheCompactFormBeforeKeys) {
  // At the limit the request gets as far as the key check and fails on the unknown zz; with one
  // byte more the size error replaces that one.
  EXPECT_EQ(read(padded({{"target", "electron"}}, "zz", 1024)), kInvalid)
      << "1024 bytes pass the limit";
  EXPECT_EQ(read(padded({{"target", "electron"}}, "zz", 1025)), kTooBig);
  EXPECT_EQ(read(padded(json::object(), "foreign", 1025)), kTooBig) << "size before keys";
}

TEST(DevMigration, ClosedAnswer) {
  auto status = aa::closed_dev_migration_handover_status(aa::DevMigrationEngine::Electron);
  ASSERT_TRUE(status);
  // Comparing the text also fixes the member order: a json object that sorts its keys would put
  // code before currentEngine.
  EXPECT_EQ(
      aa::to_json(*status).dump(),
      R"({"available":false,"currentEngine":"vessa","target":"electron","code":"migration-gates-closed"})");
  EXPECT_EQ(aa::closed_dev_migration_handover_status(aa::DevMigrationEngine::Vessa).error(),
            "dev migration handover target must differ from the current runtime");
}

TEST(DevMigration, LocalDebugContext) {
  constexpr const char* kRestricted =
      "dev migration handover status is restricted to a local debug front";
  struct Case {
    bool debug_build, packaged, explicit_front;
    std::optional<std::string> front;
    std::string expected;
  };
  // Each refused row changes one condition of the first row. An unparsable front gets the same
  // restricted message, not a parse error.
  const Case cases[] = {
      {true, false, true, "http://localhost:5173/", "ok"},
      {true, false, true, "http://127.0.0.1:5173/io.kestro/", "ok"},
      {false, false, true, "http://localhost:5173/", kRestricted},
      {true, true, true, "http://localhost:5173/", kRestricted},
      {true, false, false, "http://localhost:5173/", kRestricted},
      {true, false, true, "https://localhost:5173/", kRestricted},
      {true, false, true, "https://staging.kestro.example/io.kestro/", kRestricted},
      {true, false, true, std::nullopt, kRestricted},  // the canonical staging front
      {true, false, true, "garbage", kRestricted},
  };
  for (const auto& c : cases) {
    AuthorityEnv scope;
    scope.packaged(c.packaged).explicit_front(c.explicit_front).front(c.front);
    auto build = test_build();
    build.debug_build = c.debug_build;
    auto status = aa::require_local_debug_dev_migration_handover_context(build);
    EXPECT_EQ(status ? "ok" : status.error(), c.expected) << c.front.value_or("<unset>");
  }
}

TEST(DevMigration, LocalDevelopmentCapabilityPattern) {
  struct Case {
    std::string front;
    bool packaged, debug_build, explicit_front;
    std::string expected;
  };
  const Case cases[] = {
      {"http://localhost:5173/io.kestro/", false, true, true, "pattern http://localhost:5173/*"},
      {"http://127.0.0.1/", false, true, true, "pattern http://127.0.0.1/*"},
      {"https://localhost:5173/", false, true, true, "none"},
      {"http://user@localhost:5173/", false, true, true, "none"},
      {"http://localhost:5173/", true, true, true, "none"},
      {"http://localhost:5173/", false, true, false, "none"},
      {"http://localhost:5173/", false, false, true, "none"},
      {"garbage", false, true, true,
       "error invalid local development FRONT_URL: relative URL without a base"},
      {"garbage", true, true, true, "none"},
  };
  for (const auto& c : cases) {
    auto result = aa::local_dev_migration_handover_capability(c.front, c.packaged, c.debug_build,
                                                              c.explicit_front);
    // The Result holds an error or an optional, and an empty optional means that no capability is
    // granted, which is not a failure.
    std::string got =
        !result ? "error " + result.error() : (*result ? "pattern " + **result : "none");
    EXPECT_EQ(got, c.expected) << c.front;
  }
}
