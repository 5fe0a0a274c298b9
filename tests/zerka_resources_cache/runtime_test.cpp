/*
 * Tests the cache runtime from the page load to the stored file. A page load opens an epoch,
 * document_ready hands out a ready capability for a token, claim trades it for the page's
 * capability, and bind ties that to a subject. Only then do get, put and delete_envelope work, and
 * a revoke or the next page load ends it. Later tests check the files on disk: their content,
 * place and permissions. The last one checks that the lease commands refuse other windows.
 */
#include "zerka_resources_cache/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/env.hpp"
#include "support/temp_dir.hpp"
#include "zerka_resources_cache/cache_fixture.hpp"
#include "zerka_resources_cache/commands.hpp"
#include "zerka_resources_cache/validation.hpp"

namespace zrc = vessa::zerka_resources_cache;
using namespace zrc::test;
using vessa::test::read_file;
using vessa::test::TempDir;

namespace {

// Answers every refused claim, even when nothing was claimed yet, so a caller cannot learn from it
// which part was wrong.
const std::string kClaimed = "Zerka Resources cache capability was already claimed this document";
const std::string kInvalid = "Zerka Resources cache capability is invalid or revoked";
const std::string kNotAwaiting = "Zerka Resources cache document is not awaiting a handshake";

// Pads the number to the twelve digits of the last group, so token(3) ends in 000000000003 and is
// already in canonical form.
std::string token(int n) {
  return fmt::format("00000000-0000-4000-8000-{:012d}", n);
}

template <typename T>
std::string error_of(const vessa::Result<T>& result) {
  return result ? "" : result.error();
}

}  // namespace

TEST(CacheRuntime, CreateNeedsAnAbsoluteFolderAndReadsTheEnvironmentOnce) {
  EXPECT_EQ(zrc::Runtime::create("relative/dir").error(),
            "Zerka Resources cache user-data directory must be absolute");
  vessa::base::env::ScopedOverride env("CURRENT_ENV", "Prod");
  auto runtime = make_runtime("/data");
  // The runtime took "Prod" when it was created and answers it as "production"; this later change
  // must not reach it.
  env.set("CURRENT_ENV", "staging");
  EXPECT_EQ(runtime->environment(), "production");
  EXPECT_EQ(runtime->data_root(), "/data");
}

// Follows one token through a renewal, the claim and the bind. The refused claims on the way must
// not use up the handshake, because the claim with the renewed lease still has to succeed.
TEST(CacheRuntime, HandshakeFollowsThePageLoad) {
  TempDir dir;
  auto runtime = make_runtime(dir.path());
  // Before any page load nothing is awaited.
  EXPECT_EQ(error_of(runtime->document_ready({kToken})), kNotAwaiting);
  runtime->begin_document();
  EXPECT_EQ(error_of(runtime->document_ready({"not-a-uuid"})),
            "Zerka Resources cache document token is invalid");

  // Other forms are answered canonically, and only the canonical text claims.
  auto lease = runtime->document_ready({"{6F9619FF-8B86-D011-B42D-00C04FC964FF}"});
  ASSERT_TRUE(lease) << lease.error();
  EXPECT_EQ(lease->document_token, kToken);
  EXPECT_EQ(lease->epoch, 1u);
  EXPECT_EQ(lease->ready_capability.size(), 43u);
  // The ready capability and the epoch are right and just the spelling of the token differs, which
  // is enough for a refusal.
  EXPECT_EQ(error_of(runtime->claim(
                {"6F9619FF-8B86-D011-B42D-00C04FC964FF", 1, lease->ready_capability})),
            kClaimed);
  auto simple = runtime->document_ready({"6f9619ff8b86d011b42d00c04fc964ff"});
  ASSERT_TRUE(simple);
  EXPECT_EQ(simple->document_token, kToken);
  EXPECT_EQ(runtime->lease_snapshot().pending.size(), 1u) << "the same token, renewed";
  // The renewal replaced the first ready capability.
  EXPECT_EQ(error_of(runtime->claim(*lease)), kClaimed);

  auto capability = runtime->claim(*simple);
  ASSERT_TRUE(capability) << capability.error();
  EXPECT_EQ(capability->epoch, 1u);
  EXPECT_EQ(capability->capability.size(), 43u);
  // The claim issues a new capability; the one from the handshake is not carried on.
  EXPECT_NE(capability->capability, simple->ready_capability);
  // Once claimed, the document takes no further handshake, not even for a token it has not seen.
  EXPECT_EQ(error_of(runtime->document_ready({token(1)})), kNotAwaiting);
  EXPECT_EQ(error_of(runtime->claim(*simple)), kClaimed);

  EXPECT_TRUE(runtime->bind({capability->capability, 1, kIdentity}));
  auto snapshot = runtime->lease_snapshot();
  // The snapshot holds the key derived from the identity and the environment, so the same identity
  // gives the expected value when derived again here.
  EXPECT_EQ(snapshot.subject_key,
            zrc::authorization::derive_subject_key(kIdentity, runtime->environment()));
}

TEST(CacheRuntime, EightPendingTokensAndNoMore) {
  TempDir dir;
  auto runtime = make_runtime(dir.path());
  runtime->begin_document();
  std::vector<zrc::DocumentLease> leases;
  for (int n = 1; n <= 8; ++n) {
    auto lease = runtime->document_ready({token(n)});
    ASSERT_TRUE(lease) << n << ": " << lease.error();
    // The lease for token(n) sits at index n - 1, which the indexes below rely on.
    leases.push_back(*lease);
  }
  EXPECT_EQ(error_of(runtime->document_ready({token(9)})),
            "Zerka Resources cache has too many pending document handshakes");
  // Repeating one of the eight renews it without growing the table.
  auto renewed = runtime->document_ready({token(3)});
  ASSERT_TRUE(renewed) << renewed.error();
  // Index 2 is the first lease of token(3). Its ready capability was replaced by the renewal, so
  // it can no longer claim.
  EXPECT_EQ(error_of(runtime->claim(leases[2])), kClaimed);
  // A claim empties the table: no other pending token can claim afterwards.
  ASSERT_TRUE(runtime->claim(leases[4]));
  // Token 6 was pending and never renewed; it fails just because token 5 claimed first.
  EXPECT_EQ(error_of(runtime->claim(leases[5])), kClaimed);
  EXPECT_EQ(error_of(runtime->claim(*renewed)), kClaimed);
  // The next page load starts with an empty table.
  runtime->begin_document();
  // This token was refused above for lack of room.
  EXPECT_TRUE(runtime->document_ready({token(9)}));
}

TEST(CacheRuntime, EveryClaimRefusalHasTheOneText) {
  struct Row {
    const char* name;
    // Gets a good lease and answers the one to try, after spoiling one of its fields or changing
    // the runtime behind it.
    std::function<zrc::DocumentLease(zrc::Runtime&, zrc::DocumentLease)> make;
  };
  const Row rows[] = {
      {"epoch 0", [](auto&, auto lease) { return lease.epoch = 0, lease; }},
      {"previous page load's epoch",
       [](zrc::Runtime& runtime, auto lease) {
         // The token is handed in again after the new page load, so it is pending in epoch 2 while
         // the returned lease still says epoch 1.
         runtime.begin_document();
         EXPECT_TRUE(runtime.document_ready({lease.document_token}));
         return lease;
       }},
      {"no handshake pending",
       [](zrc::Runtime& runtime, auto lease) {
         // Drops the pending tokens while the lease itself stays correct in every field.
         runtime.revoke_document();
         return lease;
       }},
      {"unknown token", [](auto&, auto lease) { return lease.document_token = token(2), lease; }},
      {"ready capability one character short",
       [](auto&, auto lease) { return lease.ready_capability.pop_back(), lease; }},
      {"ready capability differs in the last character",
       [](auto&, auto lease) {
         // Picks a letter that is sure to differ and keeps the length, so the refusal comes from
         // the comparison of the content.
         lease.ready_capability.back() = lease.ready_capability.back() == 'A' ? 'B' : 'A';
         return lease;
       }},
      {"ready capability of another token",
       [](zrc::Runtime& runtime, auto lease) {
         // Both tokens are pending and both capabilities are genuine, but a ready capability
         // counts just for the token it was issued to.
         lease.ready_capability = runtime.document_ready({token(2)})->ready_capability;
         return lease;
       }},
  };
  for (const auto& row : rows) {
    TempDir dir;
    auto runtime = make_runtime(dir.path());
    runtime->begin_document();
    auto lease = runtime->document_ready({token(1)});
    ASSERT_TRUE(lease);
    auto attempt = row.make(*runtime, *lease);
    EXPECT_EQ(error_of(runtime->claim(attempt)), kClaimed) << row.name;
    // A refused attempt must not mark the document as claimed, or a wrong guess would lock out the
    // real page.
    EXPECT_FALSE(runtime->lease_snapshot().claimed) << row.name;
  }
}

TEST(CacheRuntime, BindOncePerDocument) {
  TempDir dir;
  auto runtime = make_runtime(dir.path());
  runtime->begin_document();
  auto capability = runtime->claim(*runtime->document_ready({kToken}));
  ASSERT_TRUE(capability);
  // The trailing space makes the identity invalid. Neither this refusal nor the next one uses up
  // the single bind, which succeeds right after.
  EXPECT_EQ(error_of(runtime->bind({capability->capability, 1, "user "})),
            "subjectIdentity is invalid");
  EXPECT_EQ(error_of(runtime->bind({"wrong", 1, kIdentity})), kInvalid);
  ASSERT_TRUE(runtime->bind({capability->capability, 1, kIdentity}));
  // A second bind is refused even for the identity that is already bound, so repeating the call is
  // an error and not a harmless no-op.
  for (const char* identity : {kIdentity, "someone-else"}) {
    EXPECT_EQ(error_of(runtime->bind({capability->capability, 1, identity})),
              "Zerka Resources cache subject was already bound")
        << identity;
  }
  // The refused binds left the first subject in place.
  EXPECT_EQ(runtime->lease_snapshot().subject_key,
            zrc::authorization::derive_subject_key(kIdentity, runtime->environment()));
  // The next page load may bind another subject.
  bind_document(*runtime, "someone-else");
  EXPECT_EQ(runtime->lease_snapshot().subject_key,
            zrc::authorization::derive_subject_key("someone-else", runtime->environment()));
}

TEST(CacheRuntime, AfterRevokeNothingSucceedsUntilTheNextPageLoad) {
  // The page's own command and the destroyed window must leave the lease in the same state, so
  // both run through the same checks.
  for (bool by_command : {true, false}) {
    TempDir dir;
    auto runtime = make_runtime(dir.path());
    auto request = bind_document(*runtime);
    ASSERT_TRUE(runtime->put(request, payload()));
    zrc::Capability held{request.capability, request.epoch};
    if (by_command) {
      // A wrong epoch is refused and leaves the capability in force, as the revoke on the next
      // line still succeeds with it.
      EXPECT_EQ(error_of(runtime->revoke({request.capability, request.epoch + 1})), kInvalid);
      ASSERT_TRUE(runtime->revoke(held));
    } else {
      runtime->revoke_document();
    }
    auto snapshot = runtime->lease_snapshot();
    // The epoch and the claimed mark outlive the revoke. That mark is why the handshake below is
    // not awaited again for this document.
    EXPECT_EQ(snapshot.epoch, 1u);
    EXPECT_TRUE(snapshot.claimed);
    EXPECT_EQ(error_of(runtime->get(request)), kInvalid);
    EXPECT_EQ(error_of(runtime->put(request, payload())), kInvalid);
    EXPECT_EQ(error_of(runtime->delete_envelope(request)), kInvalid);
    EXPECT_EQ(error_of(runtime->bind({request.capability, 1, kIdentity})), kInvalid);
    // The capability is already gone, so a second revoke is refused like any other use of it.
    EXPECT_EQ(error_of(runtime->revoke(held)), kInvalid);
    EXPECT_EQ(error_of(runtime->document_ready({kToken})), kNotAwaiting);
    EXPECT_EQ(error_of(runtime->claim({kToken, 1, request.capability})), kClaimed);

    // Loads the page anew and binds the same identity, which leads to the same envelope under a
    // new capability.
    auto renewed = bind_document(*runtime);
    EXPECT_EQ(renewed.epoch, 2u);
    auto got = runtime->get(renewed);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(**got, payload()) << "the envelope survives a revoke";
  }
}

// Unlike a revoke after the claim, this one leaves the document open: the pending tokens go, but a
// new handshake in the same epoch is accepted.
TEST(CacheRuntime, WindowDestroyedBeforeTheClaimKeepsTheEpoch) {
  TempDir dir;
  auto runtime = make_runtime(dir.path());
  runtime->revoke_document();  // no document: stays so
  EXPECT_EQ(runtime->lease_snapshot().epoch, 0u);
  runtime->begin_document();
  auto lease = runtime->document_ready({kToken});
  runtime->revoke_document();
  auto snapshot = runtime->lease_snapshot();
  EXPECT_EQ(snapshot.epoch, 1u);
  EXPECT_FALSE(snapshot.claimed);
  EXPECT_TRUE(snapshot.pending.empty());
  // The lease was good until the window went; its token is no longer pending.
  EXPECT_EQ(error_of(runtime->claim(*lease)), kClaimed);
  EXPECT_TRUE(runtime->document_ready({kToken})) << "still awaiting a handshake";
}

TEST(CacheRuntime, CacheRequestsCheckTheIdBeforeTheLease) {
  TempDir dir;
  auto runtime = make_runtime(dir.path());
  auto request = bind_document(*runtime);
  // Keeps the first page's request, whose capability and epoch are both out of date after the page
  // loads that follow.
  auto old = request;
  runtime->begin_document();
  request = bind_document(*runtime);
  struct Row {
    const char* name;
    zrc::CacheRequest request;
    std::string error;
  };
  std::string last_differs = request.capability;
  // Same length and one different letter, so this row reaches the comparison of the last
  // character.
  last_differs.back() = last_differs.back() == 'A' ? 'B' : 'A';
  // The row with an old page load and a bad id has two faults, and its answer names the id: that
  // check comes first. The explicit length 5 keeps the bytes from the NUL on, and "ar_" with 4094
  // more characters makes 4097 bytes.
  const Row rows[] = {
      {"old page load", old, kInvalid},
      {"old page load, bad id", {old.capability, old.epoch, "item"}, "appResourceId is invalid"},
      {"bad id, good lease",
       {request.capability, request.epoch, " ar_x"},
       "appResourceId is invalid"},
      {"NUL in id",
       {request.capability, request.epoch, std::string("ar_\0x", 5)},
       "appResourceId is invalid"},
      {"4097-byte id",
       {request.capability, request.epoch, "ar_" + std::string(4094, 'x')},
       "appResourceId is invalid"},
      {"shorter capability",
       {request.capability.substr(0, 42), request.epoch, kAppResourceId},
       kInvalid},
      {"last character differs", {last_differs, request.epoch, kAppResourceId}, kInvalid},
      {"epoch 0", {request.capability, 0, kAppResourceId}, kInvalid},
      {"current", request, ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(error_of(runtime->authorized_context(row.request)), row.error) << row.name;
    // The get must refuse with the same text as the context check. For the current request nothing
    // is stored yet, which is a success with no payload and so gives "".
    EXPECT_EQ(error_of(runtime->get(row.request)), row.error) << row.name;
  }
  // Before the bind: no subject.
  runtime->begin_document();
  // Claimed but not bound: the capability is valid, and the missing subject alone causes the
  // refusal.
  auto capability = runtime->claim(*runtime->document_ready({kToken}));
  EXPECT_EQ(error_of(runtime->get({capability->capability, capability->epoch, kAppResourceId})),
            "Zerka Resources cache has no bound subject");
}

// Follows one envelope through its life: absent, stored, replaced, deleted. The file is also read
// past the runtime to check the fields around the payload.
TEST(CacheOperations, PutGetDeleteRoundTrip) {
  TempDir dir;
  auto runtime = make_runtime(dir.path());
  auto request = bind_document(*runtime);
  auto context = runtime->authorized_context(request);
  ASSERT_TRUE(context);

  auto empty = runtime->get(request);
  ASSERT_TRUE(empty) << empty.error();
  // An absent envelope is a successful get without a payload, so callers have to check both the
  // result and the optional in it.
  EXPECT_FALSE(*empty);
  EXPECT_EQ(runtime->delete_envelope(request), false) << "no folder yet";

  auto stored = runtime->put(request, payload("v1"));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, payload("v1"));
  auto got = runtime->get(request);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, *stored);

  auto envelope = Json::parse(read_file(context->envelope_path));
  EXPECT_EQ(envelope["appResourceId"], kAppResourceId);
  EXPECT_EQ(envelope["cacheSchemaVersion"], 1);
  EXPECT_EQ(envelope["resourceSchemaVersion"], 2);
  EXPECT_EQ(envelope["environment"], runtime->environment());
  EXPECT_EQ(envelope["subjectKey"], context->subject_key);
  EXPECT_EQ(envelope["payload"], payload("v1"));
  std::string cached_at = envelope["cachedAt"];
  ASSERT_EQ(cached_at.size(), 24u) << cached_at;  // 2026-12-15T09:30:00.125Z
  // The date and time down to the seconds take 19 characters, so index 19 is the point before the
  // milliseconds.
  EXPECT_EQ(cached_at[19], '.');
  EXPECT_EQ(cached_at.back(), 'Z');
  // The identity itself is stored nowhere.
  EXPECT_EQ(read_file(context->envelope_path).find(kIdentity), std::string::npos);
  // The identity must not show up in a file or folder name either.
  for (const auto& entry : tree(dir.path())) EXPECT_EQ(entry.find(kIdentity), std::string::npos);

  // The time stamp counts milliseconds, so without this wait both puts could carry the same one
  // and the comparison below would fail by chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(runtime->put(request, payload("v2")));
  auto replaced = Json::parse(read_file(context->envelope_path));
  EXPECT_EQ(replaced["payload"], payload("v2"));
  EXPECT_NE(replaced["cachedAt"], cached_at);
  EXPECT_TRUE(leftovers(context->envelope_path).empty());

  // The answer tells whether there was an envelope to delete; deleting again is no error and gives
  // false.
  EXPECT_EQ(runtime->delete_envelope(request), true);
  EXPECT_EQ(runtime->delete_envelope(request), false);
  EXPECT_FALSE(*runtime->get(request));
  EXPECT_TRUE(std::filesystem::is_directory(context->envelope_path.parent_path()))
      << "folders stay";
}

// Keys are ordered by their bytes: the capital Z comes before the small letters and "é", which
// starts with a byte above ASCII, comes last. Nested objects are ordered in the same way.
TEST(CacheOperations, StoredMembersComeBackInAscendingOrder) {
  TempDir dir;
  auto runtime = make_runtime(dir.path());
  auto request = bind_document(*runtime);
  auto value = payload();
  value["resources"][0]["resource"]["resources"][0]["metadata"] =
      Json::parse(R"({"zz": 1, "Zb": 2, "a": {"y": 1, "b": 2}, "é": 3})");
  ASSERT_TRUE(runtime->put(request, value));
  auto got = runtime->get(request);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got)["resources"][0]["resource"]["resources"][0]["metadata"].dump(),
            R"({"Zb":2,"a":{"b":2,"y":1},"zz":1,"é":3})");
}

TEST(CacheOperations, RefusedPayloadsAndDamagedFiles) {
  TempDir dir;
  auto runtime = make_runtime(dir.path());
  auto request = bind_document(*runtime);
  auto path = runtime->authorized_context(request)->envelope_path;
  // The payload names "ar_other" while the request is for the default id, and the two must agree.
  EXPECT_EQ(error_of(runtime->put(request, payload("v1", "ar_other"))),
            "Zerka Resources aggregate identity is invalid");
  EXPECT_TRUE(tree(dir.path()).empty()) << "a refused payload writes nothing";

  ASSERT_TRUE(runtime->put(request, payload("v1")));
  // Cuts the envelope off in the middle of its JSON.
  std::filesystem::resize_file(path, 100);
  auto corrupt = read_file(path);
  auto got = runtime->get(request);
  ASSERT_TRUE(got) << got.error();
  // A damaged envelope reads as an absent one and not as an error, so the page can simply store a
  // new one, as the put below does.
  EXPECT_FALSE(*got);
  EXPECT_EQ(read_file(path), corrupt) << "get never writes";
  ASSERT_TRUE(runtime->put(request, payload("v2")));
  EXPECT_EQ(**runtime->get(request), payload("v2"));

  // Too large once written: refused, old envelope kept, no temporary left.
  auto big = payload("v3");
  // The blob alone is as long as the limit, so the JSON around it takes the envelope over.
  big["resources"][0]["resource"]["resources"][0]["metadata"]["blob"] =
      std::string(zrc::validation::kMaxEnvelopeBytes, 'x');
  EXPECT_EQ(error_of(runtime->put(request, big)),
            "Zerka Resources cache payload exceeds 33554432 bytes");
  EXPECT_EQ(**runtime->get(request), payload("v2"));
  EXPECT_TRUE(leftovers(path).empty());
}

// Ids with slashes and dots are accepted, but must not steer the path. Each put has to succeed and
// still land in the cache's own folder.
TEST(CacheOperations, HostileIdsStayInsideTheTree) {
  TempDir dir;
  auto root = dir / "user-data";
  // The user-data folder lies one level down, so that a path climbing out of it would still be
  // inside the temporary folder and be found by the listing below.
  std::filesystem::create_directory(root);
  auto runtime = make_runtime(root);
  for (const char* id : {"ar_../../x", "ar_a/b", "ar_/../../etc"}) {
    auto request = bind_document(*runtime, kIdentity, id);
    auto stored = runtime->put(request, payload("v1", id));
    ASSERT_TRUE(stored) << id << ": " << stored.error();
  }
  for (const auto& entry : tree(dir.path())) {
    if (entry == "user-data") continue;
    // Searching backwards from position 0 can match just at the start, so this tests for a prefix.
    EXPECT_EQ(entry.rfind("user-data/zerka-resource-cache-v3", 0), 0u) << entry;
  }
  // 13 entries in all. An id whose slashes made folders of their own would raise the count, and
  // two ids sharing a folder would lower it.
  EXPECT_EQ(tree(root / "zerka-resource-cache-v3").size(),
            7u /* schema-3 … app-resources */ + 3u * 2u /* a folder and envelope.json per id */);
}

TEST(CacheOperations, FoldersAreOwnerOnlyAndFilesPrivate) {
  for (bool folder_existed : {false, true}) {
    TempDir dir;
    auto runtime = make_runtime(dir.path());
    auto request = bind_document(*runtime);
    auto path = runtime->authorized_context(request)->envelope_path;
    if (folder_existed) {
      std::filesystem::create_directories(path.parent_path());
      // A folder that others can read must be narrowed to its owner by the put, not accepted as
      // found.
      ASSERT_EQ(::chmod(path.parent_path().c_str(), 0755), 0);
    }
    // With the mask at 0 no permission bits are taken away, so the modes seen below are the ones
    // the cache asked for itself. The old mask is put back before the first assertion that could
    // leave the test.
    mode_t saved = ::umask(0);
    auto stored = runtime->put(request, payload());
    ::umask(saved);
    ASSERT_TRUE(stored) << stored.error();
    struct stat folder {
    }, file{};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &folder), 0);
    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    // The mask 07777 takes in the set-id and sticky bits too, so those must be clear as well.
    EXPECT_EQ(folder.st_mode & 07777, 0700u) << folder_existed;
    EXPECT_EQ(file.st_mode & 07777, 0600u) << folder_existed;
    EXPECT_TRUE(leftovers(path).empty());
  }
}

// The lease commands' window check comes before any lease work, even with a capability the lease
// would accept (the file commands' check is in commands_test.cpp, through the dispatcher).
TEST(CacheCommands, LeaseCommandsServeOnlyTheMainWindow) {
  TempDir dir;
  auto runtime = make_runtime(dir.path());
  auto request = bind_document(*runtime);
  auto before = runtime->lease_snapshot();
  const std::string text = "Zerka Resources cache is restricted to the main window";
  // The near misses in case and trailing space show that the label has to match exactly.
  for (const char* label : {"choice-ring", "Main", "main ", "onboarding", ""}) {
    EXPECT_EQ(error_of(zrc::zerka_resources_cache_document_ready(label, *runtime, {kToken})), text);
    EXPECT_EQ(error_of(zrc::zerka_resources_cache_claim(label, *runtime, {kToken, 1, "r"})), text);
    EXPECT_EQ(error_of(zrc::zerka_resources_cache_bind(
                  label, *runtime, {request.capability, request.epoch, kIdentity})),
              text);
    EXPECT_EQ(error_of(zrc::zerka_resources_cache_revoke(label, *runtime,
                                                         {request.capability, request.epoch})),
              text);
  }
  auto after = runtime->lease_snapshot();
  EXPECT_EQ(after.capability, before.capability);
  EXPECT_EQ(after.subject_key, before.subject_key);
  EXPECT_TRUE(after.pending.empty());
  // The main window can still revoke with the same capability, so the refused revokes above did
  // not touch it.
  EXPECT_TRUE(
      zrc::zerka_resources_cache_revoke("main", *runtime, {request.capability, request.epoch}));
}
