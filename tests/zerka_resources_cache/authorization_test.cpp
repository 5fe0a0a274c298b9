/*
 * Checks the cache's authorization rules against tables of exact inputs and outputs. An
 * environment word and an identity give a subject key, the key and a resource id are hashed into
 * path segments, and cache_path joins both into the place of one envelope. Validation decides
 * which identities may enter that path. The lease tests work on Inner: they copy one bound lease
 * into variants and show which check refuses first, then how begin and revoke change the state
 * those checks read.
 */
#include "zerka_resources_cache/authorization.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "base/env.hpp"

namespace auth = vessa::zerka_resources_cache::authorization;
using vessa::zerka_resources_cache::Inner;

// The trimmed, case-folded text must match a known word as a whole: " Prod " becomes "prod" and so
// production, while "pro d", "productions" and "stg" match nothing. Whatever is unset, blank,
// undecodable or unknown falls back to development.
TEST(CacheEnvironment, WordsFollowTheirOwnRule) {
  struct Row {
    std::optional<std::string> value;
    const char* word;
  };
  const Row rows[] = {
      {std::nullopt, "development"},
      {"", "development"},
      {"   ", "development"},
      {" Prod ", "production"},
      {"pRoD", "production"},
      {"PRODUCTION", "production"},
      {"\u00a0prod\u3000", "production"},  // Unicode white space is trimmed too
      {"\tproduction\n", "production"},
      {"stage", "staging"},
      {" Staging", "staging"},
      {"stg", "development"},
      {"dev", "development"},
      {"pro d", "development"},
      {"prod\x01", "development"},
      {"\xffprod", "development"},  // not valid text
      {"productions", "development"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(auth::environment_word(row.value), row.word)
        << (row.value ? "\"" + *row.value + "\"" : "unset");
  }
  // The same rule read through the process environment: " STAGE " trims and folds to "stage", and
  // an unset variable gives the fallback word.
  vessa::base::env::ScopedOverride env("CURRENT_ENV", " STAGE ");
  EXPECT_EQ(auth::runtime_environment(), "staging");
  env.set("CURRENT_ENV", std::nullopt);
  EXPECT_EQ(auth::runtime_environment(), "development");
}

// Pinned values: the label and the derivation decide where every stored envelope lives, so a
// change here orphans the cache of every installation.
TEST(CacheSubjectKey, KnownAnswersPerEnvironment) {
  EXPECT_EQ(auth::kDomainLabel, "kestro-vessa:grouped-cache:subject-key:version1");
  // 12 + 13 + 11 + 8 letters and hyphens plus three colons make 47 bytes, with no terminating zero
  // counted.
  EXPECT_EQ(auth::kDomainLabel.size(), 47u);
  struct Row {
    const char* environment;
    const char* key;
    const char* segment;
  };
  const Row rows[] = {
      {"production", "5KbcOuynf44g8oYe7_eHoX32-Za_Go8flGCC9V2MvR4",
       "sha256-e7f369926e60c1167e606be39baa636a84a2e3b9eba0677b11376594a74fb641"},
      {"staging", "plk4x6HjjeAoFR0PH39jl8SgFOA7ZdtIXf1y4LRQBxE",
       "sha256-420df0e19df789691eb938295361967c508bb7195db466de2a639b4845886952"},
      {"development", "8kJlptb2HM5V5VYjBjY9P0-AK_Qiu1FTM6PdlIihCcc",
       "sha256-c43b9de75d85e97d182d5ad70ca179b8a6f10117957281ec73bdee98c1096ef4"},
  };
  for (const auto& row : rows) {
    std::string key = auth::derive_subject_key("user-42@example.com", row.environment);
    EXPECT_EQ(key, row.key) << row.environment;
    // Hashes the key just computed, so a changed derivation fails both checks and a changed
    // segment hash fails only this one.
    EXPECT_EQ(auth::hashed_path_segment("subjectKey", key), row.segment) << row.environment;
  }
  EXPECT_EQ(auth::hashed_path_segment("appResourceId", "ar_2026-12-15"),
            "sha256-679ea4c74141bb0de9b7f65e06d2a91a9dda3b7e77a20e6ad51d285e099c6b24");
  // cache_path takes the plain key and hashes it itself: rows[1].key goes in and rows[1].segment
  // comes out below "subjects". The index must keep pointing at the staging row.
  EXPECT_EQ(auth::cache_path("/data", "staging", rows[1].key, "ar_2026-12-15"),
            std::filesystem::path(
                "/data/zerka-resource-cache-v3/schema-3/staging/subjects/"
                "sha256-420df0e19df789691eb938295361967c508bb7195db466de2a639b4845886952/"
                "grouped-resources/schema-2/app-resources/"
                "sha256-679ea4c74141bb0de9b7f65e06d2a91a9dda3b7e77a20e6ad51d285e099c6b24/"
                "envelope.json"));
}

TEST(CacheSubjectKey, KeysAreUrlSafeAndSeparateCaseAndEnvironment) {
  std::set<std::string> keys;
  for (const char* identity : {"a", "A", "user", "ünïcødé", "x y"}) {
    for (const char* environment : {"production", "staging", "development"}) {
      std::string key = auth::derive_subject_key(identity, environment);
      // 43 characters are 32 bytes in unpadded base64: 256 bits at 6 bits each, rounded up.
      ASSERT_EQ(key.size(), 43u);
      EXPECT_EQ(
          key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
          std::string::npos)
          << key;
      keys.insert(key);
    }
  }
  // Five identities times three environments; the set would drop a duplicate, so 15 means that no
  // two pairs share a key.
  EXPECT_EQ(keys.size(), 15u);
  // Used as plain folder names, these two ids would meet in one folder on a case-insensitive
  // volume.
  EXPECT_NE(auth::hashed_path_segment("appResourceId", "ar_X"),
            auth::hashed_path_segment("appResourceId", "ar_x"));
  // The name is part of the hash: the same text at two levels gives two segments.
  EXPECT_NE(auth::hashed_path_segment("appResourceId", "v"),
            auth::hashed_path_segment("subjectKey", "v"));
}

TEST(CacheIdentityRule, OneTextForEveryRefusal) {
  struct Row {
    std::string value;
    bool with_prefix;
    bool passes;
  };
  std::string two_byte_4096;
  // The limit counts bytes, not characters: 2048 two-byte letters are exactly 4096 and pass, and
  // one more "e" makes 4097 although the text has only 2049 characters.
  for (int i = 0; i < 2048; ++i) two_byte_4096 += "\u00e9";
  // White space is refused at either end but allowed inside, control characters are refused
  // anywhere, and the prefix is case-sensitive and may stand alone. "us\x7f" and "er" are two
  // literals because "e" is a hex digit that the escape would swallow; the text with a zero byte
  // needs its length given, or it would end at "us".
  const Row rows[] = {
      {std::string(4096, 'a'), false, true},
      {std::string(4097, 'a'), false, false},
      {two_byte_4096, false, true},
      {two_byte_4096 + "e", false, false},
      {"", false, false},
      {"a b", false, true},
      {"user ", false, false},
      {"\tuser", false, false},
      {"us\ner", false, false},
      {"us\u0085er", false, false},  // C1 control (also white space)
      {"us\u009fer", false, false},
      {"us\x7f"
       "er",
       false, false},
      {std::string("us\0er", 5), false, false},
      {"user\u00a0", false, false},  // no-break space at the end
      {"\u3000user", false, false},
      {"us\u00a0er", false, true},  // white space inside is allowed
      {"ar_", true, true},
      {"ar_item", true, true},
      {"AR_item", true, false},
      {" ar_item", true, false},
      {"ar", true, false},
      {"item", true, false},
  };
  for (const auto& row : rows) {
    auto status = row.with_prefix ? auth::validate_identity("appResourceId", row.value, "ar_")
                                  : auth::validate_identity("subjectIdentity", row.value);
    EXPECT_EQ(status.has_value(), row.passes) << "\"" << row.value.substr(0, 40) << "\"";
    if (!status) {
      EXPECT_EQ(status.error(),
                row.with_prefix ? "appResourceId is invalid" : "subjectIdentity is invalid");
    }
  }
}

TEST(CacheIdentityRule, PageTextNeverLeavesTheTree) {
  // Whatever passes the rule becomes one fixed-length hashed component.
  for (const char* id : {"ar_../../x", "ar_a/b", "ar_/etc/passwd", "ar_.."}) {
    ASSERT_TRUE(auth::validate_identity("appResourceId", id, "ar_")) << id;
    auto path = auth::cache_path("/data", "production", "key", id);
    // The folder that holds envelope.json, named by the hashed resource id: "sha256-" is 7
    // characters and the hex digest 64, together 71.
    auto generation = path.parent_path().filename().string();
    EXPECT_EQ(generation.size(), 71u) << id;
    EXPECT_EQ(generation.rfind("sha256-", 0), 0u) << id;
    // The root "/" counts as one component, then come "data", nine folders and the file name. The
    // path is not normalised, so a slash or ".." taken over from the id would raise the count.
    EXPECT_EQ(std::distance(path.begin(), path.end()), 12) << path;
  }
}

TEST(CacheTokens, RandomCapabilitiesAreDistinctUrlSafeTexts) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto token = auth::random_capability();
    ASSERT_TRUE(token) << token.error();
    ASSERT_EQ(token->size(), 43u);
    EXPECT_EQ(token->find_first_of("+/="), std::string::npos);
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 100u);
  // A common prefix is not enough: "ab" and "abcd" differ from "abc" only in length, one shorter
  // and one longer.
  EXPECT_TRUE(auth::tokens_equal("abc", "abc"));
  EXPECT_FALSE(auth::tokens_equal("abd", "abc"));
  EXPECT_FALSE(auth::tokens_equal("ab", "abc"));
  EXPECT_FALSE(auth::tokens_equal("abcd", "abc"));
  EXPECT_FALSE(auth::tokens_equal("", "abc"));
}

TEST(CacheLease, AssertAuthorizedChecksInOrder) {
  Inner bound;
  bound.epoch = 7;
  bound.claimed = true;
  bound.capability = "cap-held";
  bound.subject_key = "key";
  Inner unbound = bound;
  unbound.subject_key.reset();
  // revoke drops the capability but leaves epoch 7 in place, so the "revoked" row fails on the
  // capability and not on its epoch.
  Inner revoked = bound;
  revoked.revoke();

  const std::string invalid(auth::kCapabilityInvalid);
  const std::string no_subject(auth::kNoBoundSubject);
  struct Row {
    const char* name;
    // A reference, so the leases above must outlive the rows and stay unchanged while the table
    // runs.
    const Inner& lease;
    std::string capability;
    std::uint64_t epoch;
    bool require_subject;
    std::string error;  // empty: passes
  };
  // Each refused row departs from "bound" in one respect, except the last, where capability and
  // subject both fail: the capability's text must win, which fixes the order of the checks.
  const Row rows[] = {
      {"bound", bound, "cap-held", 7, true, ""},
      {"epoch 0", bound, "cap-held", 0, true, invalid},
      {"old epoch", bound, "cap-held", 6, true, invalid},
      {"other capability", bound, "cap-hele", 7, true, invalid},
      {"shorter capability", bound, "cap-hel", 7, true, invalid},
      {"longer capability", bound, "cap-held!", 7, true, invalid},
      {"revoked", revoked, "cap-held", 7, false, invalid},
      {"no subject, not required", unbound, "cap-held", 7, false, ""},
      {"no subject, required", unbound, "cap-held", 7, true, no_subject},
      {"capability wins over subject", unbound, "x", 7, true, invalid},
  };
  for (const auto& row : rows) {
    auto status =
        auth::assert_authorized(row.lease, row.capability, row.epoch, row.require_subject);
    EXPECT_EQ(status ? "" : status.error(), row.error) << row.name;
  }

  auth::AuthorizedContext context{"ar_x", "cap-held", "production", "/p", "key", 7};
  EXPECT_TRUE(auth::assert_context_authorized(bound, context));
  Inner switched = bound;
  // Same length as "key" and different only in the last letter. Capability and epoch still hold,
  // so the subject comparison alone refuses, with its own text.
  switched.subject_key = "kez";
  EXPECT_EQ(auth::assert_context_authorized(switched, context).error(),
            "Zerka Resources cache subject changed before commit");
  EXPECT_EQ(auth::assert_context_authorized(unbound, context).error(), no_subject);
  Inner reloaded = bound;
  // A page load between building the context and the commit moves the epoch on from 7, so the
  // context is refused before its subject is compared.
  reloaded.begin();
  EXPECT_EQ(auth::assert_context_authorized(reloaded, context).error(), invalid);
}

TEST(CacheLease, PageLoadsAndRevokesMoveTheLease) {
  Inner lease;
  lease.begin();
  EXPECT_EQ(lease.epoch, 1u);
  lease.pending["t"] = "r";
  lease.capability = "c";
  lease.subject_key = "k";
  lease.claimed = true;
  // Revoking empties capability, subject and pending entries but keeps epoch and claim, so the
  // same document stays marked as claimed. Only begin opens a new round.
  lease.revoke();
  EXPECT_EQ(lease.epoch, 1u);
  EXPECT_TRUE(lease.claimed) << "only the next page load clears the claim";
  EXPECT_FALSE(lease.capability || lease.subject_key || !lease.pending.empty());
  lease.begin();
  EXPECT_EQ(lease.epoch, 2u);
  EXPECT_FALSE(lease.claimed);

  // One step past the largest value would wrap to 0, which begin skips.
  lease.epoch = std::numeric_limits<std::uint64_t>::max();
  lease.begin();
  EXPECT_EQ(lease.epoch, 1u) << "a begun document never has epoch 0";
}
