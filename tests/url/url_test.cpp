// What the oracle table cannot show: which failure text a page sees, the accessors beyond the URL
// API, and input that no JavaScript string can carry.

#include <gtest/gtest.h>

#include "url/url.hpp"

namespace {

using vessa::url::Url;

// Every case is checked against the named constant, not a copied sentence, so rewording a constant
// does not break this table. The wording itself is pinned, for two texts, in the next test.
TEST(Url, FailuresCarryTheTextOfTheirCause) {
  // Several rows sit on a border between causes. U+00AD is dropped when the host is mapped, so
  // nothing remains and the host counts as empty, not as an invalid name. In "a.1" the last label
  // is a number, which makes the whole host an IPv4 attempt that then fails. "a%2fb" is decoded
  // before its characters are checked, so the hidden slash is refused. 65536 is one above the
  // largest port.
  const std::pair<const char*, std::string_view> cases[] = {
      {"http://", vessa::url::kEmptyHost},
      {"http://user@/", vessa::url::kEmptyHost},
      {"http://:80/", vessa::url::kEmptyHost},
      {"http://\u00ad/", vessa::url::kEmptyHost},
      {"http://xn--a/", vessa::url::kInvalidDomainName},
      {"http://a\u200cb/", vessa::url::kInvalidDomainName},
      {"http://%FF/", vessa::url::kInvalidDomainName},
      {"http://a:65536/", vessa::url::kInvalidPort},
      {"http://a:8a/", vessa::url::kInvalidPort},
      {"http://256.0.0.1/", vessa::url::kInvalidIpv4},
      {"http://a.1/", vessa::url::kInvalidIpv4},
      {"http://1.2.3.4.5/", vessa::url::kInvalidIpv4},
      {"http://[::1/", vessa::url::kInvalidIpv6},
      {"http://[1::2::3]/", vessa::url::kInvalidIpv6},
      {"http://a b/", vessa::url::kInvalidDomainCharacter},
      {"http://a%2fb/", vessa::url::kInvalidDomainCharacter},
      {"vessa://a^b/", vessa::url::kInvalidDomainCharacter},
      {"/app", vessa::url::kRelativeWithoutBase},
      {"", vessa::url::kRelativeWithoutBase},
  };
  for (const auto& [input, text] : cases) {
    auto url = Url::parse(input);
    ASSERT_FALSE(url.has_value()) << input;
    EXPECT_EQ(url.error(), text) << input;
  }
  auto opaque = Url::parse("vessa:opaque");
  ASSERT_TRUE(opaque.has_value());
  // "page" has no scheme of its own, and an opaque path has no segments to resolve it against, so
  // this fails with another text than a missing base does.
  EXPECT_EQ(opaque->join("page").error(), vessa::url::kRelativeWithOpaqueBase);
}

TEST(Url, TextsAreTheOnesPagesSee) {
  // The three escaped bytes are the UTF-8 form of U+2019, the curly apostrophe. A hex escape takes
  // as many hex digits as follow it; the "t" is not one, so the literal needs no split there.
  EXPECT_EQ(vessa::url::kNoHostToSet,
            "a cannot-be-a-base URL doesn\xE2\x80\x99t have a host to set");
  EXPECT_EQ(vessa::url::kOverflow, "URLs more than 4 GB are not supported");
}

TEST(Url, PortsAsStoredAndWithDefaults) {
  // A port equal to its scheme's default is not stored: https with 443 gives no stored port but an
  // effective 443, while 8443 appears in both. The vessa scheme has no default, so its port 80 is
  // kept as written, and without a port both values are empty.
  struct Case {
    const char* input;
    std::optional<uint16_t> stored, effective;
  } cases[] = {
      {"https://app.kestro.example:443/", std::nullopt, 443},
      {"https://app.kestro.example:8443/", 8443, 8443},
      {"http://localhost:5173/", 5173, 5173},
      {"ws://a/", std::nullopt, 80},
      {"ftp://a/", std::nullopt, 21},
      {"file:///x", std::nullopt, std::nullopt},
      {"vessa://localhost/", std::nullopt, std::nullopt},
      {"vessa://localhost:80/", 80, 80},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->port_number(), c.stored) << c.input;
    EXPECT_EQ(url->port_or_default(), c.effective) << c.input;
  }
}

TEST(Url, KindsOfUrl) {
  auto front = Url::parse("https://u:p@app.kestro.example/io.kestro/");
  ASSERT_TRUE(front.has_value());
  EXPECT_TRUE(front->is_special());
  EXPECT_TRUE(front->has_credentials());
  EXPECT_FALSE(front->has_opaque_path());
  EXPECT_EQ(front->host_kind(), vessa::url::HostKind::domain);
  EXPECT_EQ(front->scheme(), "https");

  // The user name is empty here, so a check of the user name alone would miss these credentials.
  auto only_password = Url::parse("https://:p@h/");
  ASSERT_TRUE(only_password.has_value());
  EXPECT_TRUE(only_password->has_credentials());

  auto page = Url::parse("vessa://localhost/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_FALSE(page->is_special());
  EXPECT_FALSE(page->has_credentials());
  // A scheme that is not special has an opaque origin, which serialises as the text "null" and not
  // as an empty string.
  EXPECT_EQ(page->origin(), "null");

  auto opaque = Url::parse("kestro-vessa:callback");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_FALSE(opaque->has_host());

  // The kind follows from the parsed value, not the spelling: 127.1 has only two parts and is
  // still an IPv4 address. The file URL has a host that is present but empty, unlike the opaque
  // URL above, which has none.
  EXPECT_EQ(Url::parse("http://127.1/")->host_kind(), vessa::url::HostKind::ipv4);
  EXPECT_EQ(Url::parse("http://[::1]/")->host_kind(), vessa::url::HostKind::ipv6);
  EXPECT_EQ(Url::parse("file:///x")->host_kind(), vessa::url::HostKind::empty);
}

TEST(Url, JoinResolvesAgainstADirectory) {
  auto front = Url::parse("https://app.kestro.example/io.kestro/");
  ASSERT_TRUE(front.has_value());
  // The trailing slash of the base decides the result. With it, "onboarding" lands inside
  // /io.kestro/; without it, the last segment would be replaced. "../x" climbs from /io.kestro/ to
  // the root, and a reference starting with "//" keeps only the scheme.
  EXPECT_EQ(front->join("onboarding")->href(), "https://app.kestro.example/io.kestro/onboarding");
  EXPECT_EQ(front->join("../x?q#f")->href(), "https://app.kestro.example/x?q#f");
  EXPECT_EQ(front->join("//other.example/")->origin(), "https://other.example");
  auto file = Url::parse("onboarding", &*front);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, *front->join("onboarding"));
}

TEST(Url, SettersKeepTheOtherComponents) {
  auto url = Url::parse("https://user:pw@app.kestro.example:8443/io.kestro?q=1#top");
  ASSERT_TRUE(url.has_value());
  url->set_username("");
  url->set_password("");
  EXPECT_EQ(url->href(), "https://app.kestro.example:8443/io.kestro?q=1#top");
  EXPECT_FALSE(url->has_credentials());
  url->set_pathname("/io.kestro/");
  // Setting an empty value removes the component along with its "?" or "#", so no bare delimiter
  // is left in the address.
  url->set_search("");
  url->set_hash("");
  EXPECT_EQ(url->href(), "https://app.kestro.example:8443/io.kestro/");
  EXPECT_EQ(url->port_number(), 8443);
  // The leading "?" is taken as the delimiter and not doubled, and the space is encoded. search()
  // gives the text with its "?", query_view() without it.
  url->set_search("?a b");
  EXPECT_EQ(url->search(), "?a%20b");
  EXPECT_EQ(url->query_view(), "a%20b");
}

TEST(Url, QueryAndFragmentPresentButEmpty) {
  auto url = Url::parse("vessa://localhost/p?#");
  ASSERT_TRUE(url.has_value());
  // search() is "" both for an empty query and for none. Only the optional views tell them apart:
  // they hold an empty text here and nothing for the bare URL below.
  EXPECT_EQ(url->search(), "");
  EXPECT_EQ(url->query_view(), std::optional<std::string_view>(""));
  EXPECT_EQ(url->fragment_view(), std::optional<std::string_view>(""));
  auto bare = Url::parse("vessa://localhost/p");
  EXPECT_FALSE(bare->query_view().has_value());
  EXPECT_FALSE(bare->fragment_view().has_value());
}

// Bytes that are not UTF-8 read as U+FFFD: encoded in a path, refused in a domain.
TEST(Url, InvalidUtf8ReadsAsReplacementCharacter) {
  // 0xFF can never start a sequence and 0xC3 lacks its second byte, so each becomes one U+FFFD,
  // which is EF BF BD once encoded.
  auto path = Url::parse("http://a/\xFF\xC3");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->pathname(), "/%EF%BF%BD%EF%BF%BD");
  auto over = Url::parse("http://a/\xE0\x80\xAF");  // overlong "/": three ill-formed bytes
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->pathname(), "/%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  EXPECT_EQ(Url::parse("http://\xFF/").error(), vessa::url::kInvalidDomainName);
}

TEST(Url, EmbeddedNulIsPartOfTheInput) {
  // The length is given because a plain C string would end at the NUL: ten bytes up to "x", the
  // NUL and "y" make 12.
  auto url = Url::parse(std::string_view("http://a/x\0y", 12));
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->pathname(), "/x%00y");
}

TEST(Url, Ipv4FormsOnTheirOwn) {
  EXPECT_EQ(vessa::url::parse_ipv4("127.0.0.2"), 0x7F000002u);
  // The last part fills all the bytes that remain, so the 1 stands for 0.0.1. A single number such
  // as 2130706433 fills all four. Names, IPv6 literals and out-of-range parts all give nullopt, so
  // the caller cannot tell "not IPv4" from "bad IPv4" here.
  EXPECT_EQ(vessa::url::parse_ipv4("127.1"), 0x7F000001u);
  EXPECT_EQ(vessa::url::parse_ipv4("0x7f.0.0.1"), 0x7F000001u);
  EXPECT_EQ(vessa::url::parse_ipv4("2130706433"), 0x7F000001u);
  EXPECT_EQ(vessa::url::parse_ipv4("localhost"), std::nullopt);
  EXPECT_EQ(vessa::url::parse_ipv4("[::1]"), std::nullopt);
  EXPECT_EQ(vessa::url::parse_ipv4("256.0.0.1"), std::nullopt);
}

// The plain form is the common web address and nothing the parser would change or read another
// way; the rest is left to the parser.
TEST(Url, PlainHttpUrls) {
  const std::pair<const char*, bool> cases[] = {
      {"https://app.kestro.example/io.kestro/?session=abc&lang=en", true},
      {"http://cdn.example/a/b-c_d~e.tar.gz#part", true},
      {"https://a1.example/", true},
      {"https://example/path?", true},
      {"https://Example.com/", false},           // the host parser lowers it
      {"https://xn--nxasmq6b.example/", false},  // an A-label, checked by the host parser
      {"https://ab--c.example/", false},
      {"https://a.1/", false},  // an IPv4 reading
      {"https://127.0.0.1/", false},
      {"https://a.example", false},       // no path: the parser adds "/"
      {"https://a.example:443/", false},  // a port
      {"https://u:p@a.example/", false},  // credentials
      {"https://a.example/./b", false},   // dot segments
      {"https://a.example/../b", false},
      {"https://a.example/a b", false},  // encoded by the parser
      {"https://a.example/a%20b", false},
      {"https://a.example/a\\b", false},
      {"https://-a.example/", false},
      {"https://a-.example/", false},
      {"https://a..b/", false},
      {"HTTPS://a.example/", false},
      {"ftp://a.example/", false},
      {"https://a.example/#\"x\"", false},
  };
  for (const auto& [text, plain] : cases) {
    auto query = vessa::url::plain_http_url(text);
    EXPECT_EQ(query.has_value(), plain) << text;
    if (query) {
      auto parsed = Url::parse(text);
      ASSERT_TRUE(parsed.has_value()) << text;
      // Without a query the whole text must already be in its serialised form, fragment included.
      if (query->begin == std::string::npos) EXPECT_EQ(parsed->href(), text);
    }
  }
  auto query = vessa::url::plain_http_url("https://a.example/p?x=1#f");
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(query->begin, 19u);
  EXPECT_EQ(query->end, 23u);
}

}  // namespace
