/*
 * Checks the crypto wrappers against the openssl command-line tool, which makes the reference
 * digests, keys, signatures and Base64 text, and decrypts what the wrappers encrypt. Data passes
 * between the two sides as files in a temporary directory that each such test creates for itself,
 * so an input must be written before the shell line that reads it. Fixed vectors and malformed
 * inputs cover what a round trip can't show, such as strict decoding and refused lengths.
 */
#include "crypto/crypto.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace vessa::crypto {
namespace {

// Runs a shell line in `dir`; the openssl command-line tool is the reference throughout.
std::string sh(const std::filesystem::path& dir, const std::string& line) {
  // The quotes keep a path with spaces whole, and `&&` stops the command from running elsewhere if
  // `cd` fails.
  auto out = test::run_child({"/bin/sh", "-c", "cd '" + dir.string() + "' && " + line});
  EXPECT_EQ(out.exit_code, 0) << line << "\n" << out.err;
  return out.out;
}

void write(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so openssl sees all the bytes;
  // binary mode keeps them unchanged.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Gives the same bytes on every run. The `i / 7` term breaks the 256-byte cycle that the product
// alone would have: index 7 gives 917 + 1 = 918, which is 150 after the mask.
std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

TEST(Crypto, DigestsOfFilesMatchOpenssl) {
  test::TempDir dir;
  // 63, 64 and 65 straddle the 64-byte block of both hashes, and the last size is one byte over 1
  // MiB.
  for (std::size_t size : {0u, 1u, 63u, 64u, 65u, 100000u, 1048577u}) {
    std::string bytes = patterned(size);
    write(dir.path() / "f", bytes);
    for (auto [alg, name] :
         {std::pair{DigestAlgorithm::sha256, "sha256"}, std::pair{DigestAlgorithm::sha1, "sha1"}}) {
      std::string ref = sh(dir.path(), std::string("openssl dgst -") + name + " -r f");
      // With `-r` the digest comes first, followed by a space and the file name.
      ref = ref.substr(0, ref.find(' '));
      EXPECT_EQ(alg == DigestAlgorithm::sha256 ? sha256_hex(bytes) : sha1_hex(bytes), ref)
          << name << " " << size;
      // Streaming in uneven pieces gives the same digest.
      Digest d(alg);
      // 4099 is 64 * 64 + 3, so successive pieces start at shifting offsets within a block. For
      // size 0 the loop makes no update at all, and the digest of nothing must still match.
      for (std::size_t at = 0; at < bytes.size(); at += 4099) d.update(bytes.substr(at, 4099));
      EXPECT_EQ(d.finish_hex(), ref) << name << " " << size;
    }
  }
}

TEST(Crypto, Ed25519SignatureFromOpensslVerifiesAndTamperingIsCaught) {
  test::TempDir dir;
  sh(dir.path(),
     "openssl genpkey -algorithm ed25519 -out key.pem && "
     "openssl pkey -in key.pem -pubout -outform DER -out pub.der");
  std::string message = R"({"schemaVersion":1,"service":"host-server"})";
  write(dir.path() / "msg", message);
  sh(dir.path(), "openssl pkeyutl -sign -rawin -inkey key.pem -in msg -out sig");
  std::string der = test::read_file(dir.path() / "pub.der");
  ASSERT_EQ(der.size(), 44u);
  // The DER form is a 12-byte header followed by the raw 32-byte key, hence the 44 checked above.
  std::string key = der.substr(12);
  std::string sig = test::read_file(dir.path() / "sig");
  ASSERT_EQ(sig.size(), 64u);

  EXPECT_EQ(ed25519_verify(key, message, sig), true);
  std::string bad_sig = sig;
  bad_sig[10] ^= 1;
  EXPECT_EQ(ed25519_verify(key, message, bad_sig), false);
  std::string bad_msg = message;
  bad_msg.back() = ']';
  EXPECT_EQ(ed25519_verify(key, bad_msg, sig), false);
  std::string other_key = key;
  other_key[0] ^= 0x40;
  auto other = ed25519_verify(other_key, message, sig);
  // A changed key may no longer be a valid curve point, so an error is accepted as well as a plain
  // mismatch.
  EXPECT_TRUE(!other || *other == false);

  // A key of 31 bytes or a signature of 63 is an error, unlike the well-formed mismatches above,
  // which yield the value false.
  EXPECT_FALSE(ed25519_verify(key.substr(1), message, sig));
  EXPECT_FALSE(ed25519_verify(key, message, sig.substr(1)));
}

TEST(Crypto, RsaOaepCiphertextDecryptsWithOpenssl) {
  test::TempDir dir;
  sh(dir.path(),
     "openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:2048 -out priv.pem && "
     "openssl pkey -in priv.pem -pubout -out pub.pem");
  auto key = RsaPublicKey::from_pem(test::read_file(dir.path() / "pub.pem"));
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->size(), 256u);
  std::string payload = R"({"_date":"2026-01-01","_name":"mac","_uuid":"x"})";
  auto a = key->oaep_sha256_encrypt(payload);
  auto b = key->oaep_sha256_encrypt(payload);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 256u);
  EXPECT_NE(*a, *b);  // a fresh random seed every time
  write(dir.path() / "ct", *a);
  // The two digests differ: SHA-256 for OAEP and SHA-1 for its mask function. Decryption fails
  // unless both match what the encryption used.
  sh(dir.path(),
     "openssl pkeyutl -decrypt -inkey priv.pem -in ct -out pt "
     "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 "
     "-pkeyopt rsa_mgf1_md:sha1");
  EXPECT_EQ(test::read_file(dir.path() / "pt"), payload);

  // The longest plaintext is the modulus length less 66 bytes.
  EXPECT_TRUE(key->oaep_sha256_encrypt(std::string(190, 'a')));
  // 256 - 66 leaves 190, so one more byte must be refused; the 66 is two 32-byte digests plus 2.
  EXPECT_FALSE(key->oaep_sha256_encrypt(std::string(191, 'a')));

  EXPECT_FALSE(
      RsaPublicKey::from_pem("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
  // A valid key of another kind gets past parsing and reaches the check of the key type.
  sh(dir.path(), "openssl genpkey -algorithm ed25519 | openssl pkey -pubout -out ed.pem");
  auto ed = RsaPublicKey::from_pem(test::read_file(dir.path() / "ed.pem"));
  ASSERT_FALSE(ed);
  EXPECT_EQ(ed.error(), "the public key is not an RSA key");
}

TEST(Crypto, Base64RoundTripsAndMatchesOpenssl) {
  test::TempDir dir;
  // The sizes cover every remainder by 3, and so every padding length: 255 needs none, 256 ends in
  // two `=`.
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 255u, 256u}) {
    std::string bytes = patterned(n);
    write(dir.path() / "b", bytes);
    // `-A` keeps the output on one line, without the line breaks that the encoder does not
    // produce.
    std::string ref = sh(dir.path(), "openssl base64 -A -in b");
    EXPECT_EQ(base64_encode(bytes), ref);
    EXPECT_EQ(base64_decode(ref), bytes);
    std::string url = base64url_encode(bytes);
    EXPECT_EQ(url.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(base64url_decode(url), bytes);
    EXPECT_EQ(base64url_decode(base64url_encode(bytes, true), true), bytes);
  }
  // These two bytes split into the six-bit values 62, 63 and 60, so they reach both characters in
  // which the alphabets differ.
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
}

TEST(Crypto, Base64DecodingIsStrict) {
  // "Zh==" is refused because its unused low bits are not zero; accepting it would give "f" a
  // second spelling beside "Zg==".
  for (const char* bad : {"Zm9v YmFy", "Zm9v\n", "Zm9", "Zm=v",
                          "Zm9v=", "Z===", "Zg=", "Zh==", "Zm9-", "====", "Zm9v===="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  EXPECT_EQ(base64_decode("Zg=="), "f");
  EXPECT_EQ(base64_decode(""), "");
  // A lone "Z" carries six bits, too few for a byte.
  for (const char* bad : {"Zg==", "Zm9+", "Z", "Zh"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
  EXPECT_EQ(base64url_decode("Zg"), "f");
}

TEST(Crypto, RandomBytes) {
  auto a = random_bytes(32), b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // Asking for no bytes succeeds with an empty string and is not an error.
  EXPECT_EQ(random_bytes(0), "");
}

}  // namespace
}  // namespace vessa::crypto
