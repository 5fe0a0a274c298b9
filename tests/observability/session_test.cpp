/*
 * Checks how initialize_session settles on a session id through the KESTRO_SESSION_ID variable. A
 * well-formed value is kept as it is, while a malformed or absent one is replaced by a new id that
 * is written back to the environment. Later calls and child processes then read the same id from
 * there.
 */
#include "observability/session.hpp"

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "support/child.hpp"

namespace obs = vessa::observability;
using vessa::base::env::ScopedOverride;

TEST(Session, WellFormedIdentifierIsReusedAndExported) {
  const std::string good = "ses_0123456789abcdef0123456789abcdef";
  ScopedOverride env("KESTRO_SESSION_ID", good);
  EXPECT_EQ(obs::initialize_session(), good);
  EXPECT_EQ(vessa::base::env::get("KESTRO_SESSION_ID"), good);
}

TEST(Session, MalformedIdentifiersAreReplaced) {
  // One rule is broken per case: uppercase digits, 31 digits, 33 digits, a wrong prefix, an empty
  // value and an unset variable.
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>("ses_0123456789ABCDEF0123456789abcdef"),
        std::optional<std::string>("ses_0123456789abcdef0123456789abcde"),
        std::optional<std::string>("ses_0123456789abcdef0123456789abcdef0"),
        std::optional<std::string>("sid_0123456789abcdef0123456789abcdef"),
        std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedOverride env("KESTRO_SESSION_ID", bad);
    std::string made = obs::initialize_session();
    EXPECT_TRUE(obs::valid_session_id(made)) << made;
    EXPECT_NE(made, bad.value_or(""));
    EXPECT_EQ(vessa::base::env::get("KESTRO_SESSION_ID"), made);
    EXPECT_EQ(obs::initialize_session(), made);  // later calls answer the same one
  }
}

TEST(Session, ChildProcessesInheritTheSessionThroughTheEnvironmentMap) {
  ScopedOverride env("KESTRO_SESSION_ID", std::nullopt);
  std::string id = obs::initialize_session();
  // The snapshot is taken after the id is set, so the child can see it. printf %s adds no newline,
  // which lets the output be compared exactly.
  auto child = vessa::test::run_child({"/bin/sh", "-c", "printf %s \"$KESTRO_SESSION_ID\""},
                                      vessa::base::env::snapshot_entries());
  EXPECT_EQ(child.out, id);
}
