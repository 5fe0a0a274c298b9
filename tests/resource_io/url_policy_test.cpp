/*
 * These tests check the download URL rules at four levels: whole URL texts, the length limit,
 * single addresses and redirect hops. The same validator is driven with the packaged flag on and
 * off, because that flag decides which plain http targets pass. Refusals are compared by their
 * exact message, so the order in which the validator applies its rules is pinned too. The redirect
 * rule is judged through its own decision function, with the chain of earlier URLs supplied by the
 * test. The packaged flag itself is read from an environment variable that is overridden row by
 * row.
 */
#include "resource_io/url_policy.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/env.hpp"

namespace vessa::resource_io {
namespace {

// One validator call and its outcome. An empty `want` means acceptance, so a refusal row has to
// spell out its full message.
struct UrlCase {
  std::string url;
  bool packaged;
  std::string want;  // "" accepted (then `href` is the parsed form when given)
  std::string href = "";
};

// Where a text breaks several rules, the expected message shows which one wins: credentials on a
// plain http localhost URL are reported as credentials even when packaged.
TEST(ResourceUrlPolicy, DecidesEveryRowByTextAlone) {
  const std::string local = std::string(kUrlLocalHttps);
  const std::string packaged = std::string(kUrlPackagedHttps);
  const std::string dev = std::string(kUrlDevelopmentHttps);
  const std::string bad = std::string(kUrlInvalidOrTooLong);
  // Several texts appear under both flags to show what the flag changes: ftp is refused either way
  // but with a different message, while http to localhost passes only when unpackaged. Over https
  // a local host is refused under both flags. IPv6 rows that carry an IPv4 address are judged by
  // the inner address, so a mapped loopback is refused and a mapped public address passes. Names
  // such as "notlocal" guard against matching "local" as a bare piece of text.
  const UrlCase cases[] = {
      {"https://cdn.kestro.example/a.zip", true, ""},
      {"HTTPS://CDN.Kestro.Example/a.zip", false, "", "https://cdn.kestro.example/a.zip"},
      {"https://cdn.kestro.example/a\tb", true, bad},
      {"https://cdn.kestro.example/a\nb", false, bad},
      {"https://cdn.kestro.example/\xC2\x85", true, bad},  // U+0085, a C1 control
      {"https://cdn.kestro.example/\x7F", true, bad},
      {"https://cdn.kestro.example/\xFF", true, bad},  // not UTF-8
      {"https://user@cdn.kestro.example/", true, std::string(kUrlCredentials)},
      {"https://:pw@cdn.kestro.example/", false, std::string(kUrlCredentials)},
      {"http://user:pw@localhost/", true, std::string(kUrlCredentials)},
      {"file:///etc/passwd", false, std::string(kUrlNoHost)},
      {"ftp://files.kestro.example/a", true, packaged},
      {"ftp://files.kestro.example/a", false, dev},
      {"https://localhost/", true, local},
      {"https://LOCALHOST./", false, local},
      {"https://printer.local/", true, local},
      {"https://svc.internal../", true, local},
      {"https://a.localhost/", true, local},
      {"https://10.1.2.3/", true, local},
      {"https://127.1/", true, local},
      {"https://0x7f.0.0.1/", false, local},
      {"https://0.1.2.3/", true, local},
      {"https://169.254.1.1/", true, local},
      {"https://172.16.0.1/", true, local},
      {"https://172.31.255.255/", true, local},
      {"https://192.168.4.4/", true, local},
      {"https://192.0.2.9/", true, local},
      {"https://198.51.100.1/", true, local},
      {"https://203.0.113.7/", true, local},
      {"https://255.255.255.255/", true, local},
      {"https://[::]/", true, local},
      {"https://[::1]/", true, local},
      {"https://[fd00::1]/", true, local},
      {"https://[fe80::1]/", true, local},
      {"https://[::ffff:127.0.0.1]/", true, local},
      {"https://[::ffff:10.0.0.1]/", false, local},
      {"https://[::127.0.0.1]/", true, local},
      {"https://[::ffff:0:127.0.0.1]/", true, local},
      {"https://[64:ff9b::127.0.0.1]/", true, local},
      {"https://[64:ff9b::10.0.0.1]/", false, local},
      {"https://[2002:7f00:1::]/", true, local},
      {"https://[2002:c0a8:101::1]/", true, local},
      {"https://[fec0::1]/", true, local},
      {"https://[ff02::1]/", true, local},
      {"https://100.64.0.1/", true, local},
      {"https://100.127.255.255/", true, local},
      {"https://198.18.0.1/", true, local},
      {"https://198.19.255.255/", false, local},
      {"https://224.0.0.1/", true, local},
      {"https://239.255.255.250/", true, local},
      {"https://240.0.0.1/", true, local},
      {"https://[::ffff:8.8.8.8]/", true, ""},
      {"https://[::8.8.8.8]/", true, ""},
      {"https://[::ffff:0:8.8.8.8]/", true, ""},
      {"https://[64:ff9b::8.8.8.8]/", true, ""},
      {"https://[2002:808:808::]/", true, ""},
      {"https://100.128.0.1/", true, ""},
      {"https://198.20.0.1/", true, ""},
      {"https://223.255.255.255/", true, ""},
      {"https://172.32.0.1/", true, ""},
      {"https://192.0.0.1/", true, ""},
      {"https://[2001:db8::1]/", true, ""},
      {"https://[::2]/", true, ""},
      {"https://notlocal.example/", true, ""},
      {"https://localhost.example/", true, ""},
      {"http://localhost:8080/x", false, ""},
      {"http://localhost:8080/x", true, packaged},
      {"http://127.0.0.1/x", false, ""},
      {"http://[::1]/x", false, ""},
      {"http://cdn.kestro.example/x", false, dev},
      {"http://cdn.kestro.example/x", true, packaged},
      {"not a url", false, "invalid resource URL: relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto got = validate_download_url(c.url, c.packaged);
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << c.url << " packaged=" << c.packaged << ": " << got.error();
      // Only the row with mixed-case scheme and host gives a parsed form; it shows both lowered
      // while the path stays as it is.
      if (!c.href.empty()) {
        EXPECT_EQ(got->href(), c.href) << c.url;
      }
    } else {
      // This has to be an assertion that stops the test, since reading the error of an accepted
      // URL on the next line would not be valid.
      ASSERT_FALSE(got.has_value()) << c.url << " packaged=" << c.packaged;
      EXPECT_EQ(got.error(), c.want) << c.url << " packaged=" << c.packaged;
    }
  }
}

TEST(ResourceUrlPolicy, LengthLimitIsInclusive) {
  std::string head = "https://cdn.kestro.example/";
  // The head is 27 bytes, so filling with the maximum minus 27 letters lands exactly on the limit.
  // The text is plain ASCII, so bytes and characters count the same, and one more letter is the
  // smallest overrun.
  std::string at_limit = head + std::string(kMaxResourceUrlBytes - head.size(), 'a');
  EXPECT_TRUE(validate_download_url(at_limit, true).has_value());
  EXPECT_EQ(validate_download_url(at_limit + "a", true).error(), kUrlInvalidOrTooLong);
}

// Calls the address check directly, without URL parsing, with values at the borders of ranges,
// where a wrong mask or comparison would show first.
TEST(ResourceUrlPolicy, PrivateAddressTableEdges) {
  struct Row {
    IpAddress address;
    bool local;
  };
  // The bytes not listed are zero. The first value lies just below the unique local range, which
  // starts at 0xfc; the second starts the old site-local range; the third lies in the top block of
  // link-local, whose ten-bit prefix still covers 0xfe 0xbf.
  std::array<std::uint8_t, 16> fbff{0xfb, 0xff};
  std::array<std::uint8_t, 16> fec0{0xfe, 0xc0};
  std::array<std::uint8_t, 16> febf{0xfe, 0xbf, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The IPv4 values hold the first octet in the highest byte. Adding one to 0xAC0FFFFF gives
  // 0xAC100000, the first address of a private block, so that row must still count as public.
  const Row rows[] = {
      {IpAddress{0xAC0FFFFFu}, false},  // 172.15.255.255
      {IpAddress{0xAC200000u}, false},  // 172.32.0.0
      {IpAddress{0xA9FF0000u}, false},  // 169.255.0.0
      {IpAddress{0x0B000000u}, false},  // 11.0.0.0
      {IpAddress{0xFFFFFFFEu}, true},   // 255.255.255.254 (240/4)
      {IpAddress{0x7FFFFFFFu}, true},   // 127.255.255.255
      {IpAddress{0x643FFFFFu}, false},  // 100.63.255.255
      {IpAddress{0x64800000u}, false},  // 100.128.0.0
      {IpAddress{0xC611FFFFu}, false},  // 198.17.255.255
      {IpAddress{0xC6140000u}, false},  // 198.20.0.0
      {IpAddress{0xDFFFFFFFu}, false},  // 223.255.255.255
      {IpAddress{fbff}, false},        {IpAddress{fec0}, true}, {IpAddress{febf}, true},
  };
  // The printed index tells only whether the failing address was IPv4 or IPv6, not which row it
  // was.
  for (const auto& row : rows) EXPECT_EQ(private_ip(row.address), row.local) << row.address.index();
}

TEST(ResourceUrlPolicy, PackagedRuntimeReadsTheVariableEveryTime) {
  struct Row {
    std::optional<std::string> value;
    bool packaged;
  };
  // The accepted spellings come first, so an answer cached from the first row would fail at "yes".
  // A leading space is not trimmed, and nullopt stands for an unset variable.
  const Row rows[] = {{"1", true},      {"true", true},       {"TRUE", true}, {"tRuE", true},
                      {"yes", false},   {"0", false},         {"", false},    {" true", false},
                      {"truex", false}, {std::nullopt, false}};
  for (const auto& row : rows) {
    // Declared inside the loop so that each row has its own override, in force while the flag is
    // read.
    base::env::ScopedOverride scoped("VESSA_PACKAGED", row.value);
    EXPECT_EQ(packaged_runtime(), row.packaged) << row.value.value_or("<unset>");
  }
}

// The second argument is the message used when the chain is too long; a bad target keeps the
// message of the URL rules.
TEST(ResourceUrlPolicy, RedirectRuleCountsTheChainAndJudgesEachTarget) {
  auto rule = download_redirect_policy(true, "too many signed artifact redirects");
  ASSERT_EQ(rule.mode, net::RedirectPolicy::Mode::manual);
  // The chain starts with the URL first requested, so its length is one more than the number of
  // redirects already followed.
  std::vector<std::string> chain = {"https://a.kestro.example/"};
  // The decisions see chains of 1, 2, 3 and 4 URLs and accept. The fifth sees 5 and is refused,
  // which makes four redirects the limit. The caller extends the chain here, not the rule.
  for (int hop = 0; hop < 4; ++hop) {
    EXPECT_TRUE(rule.decide("https://b.kestro.example/", chain).has_value()) << hop;
    chain.push_back("https://b.kestro.example/");
  }
  EXPECT_EQ(rule.decide("https://b.kestro.example/", chain).error(),
            "too many signed artifact redirects");
  // Back to one URL, so that the count cannot be the reason for the refusals that follow.
  chain.resize(1);
  EXPECT_EQ(rule.decide("http://127.0.0.1/", chain).error(), kUrlPackagedHttps);
  EXPECT_EQ(rule.decide("https://10.0.0.1/", chain).error(), kUrlLocalHttps);
  // The same loopback target that the packaged rule refused above passes here, so the flag given
  // at creation reaches each decision.
  auto dev = download_redirect_policy(false, "x");
  EXPECT_TRUE(dev.decide("http://127.0.0.1/", chain).has_value());
}

}  // namespace
}  // namespace vessa::resource_io
