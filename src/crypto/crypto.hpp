#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vessa::crypto {

// Byte strings travel as std::string; the digests' text form is lowercase hexadecimal.

enum class DigestAlgorithm { sha1, sha256 };

// An incremental digest.
class Digest {
 public:
  explicit Digest(DigestAlgorithm algorithm);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  // The raw digest; the object is spent afterwards.
  std::string finish();
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha1(std::string_view bytes);
std::string sha256(std::string_view bytes);
std::string sha1_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string to_hex(std::string_view bytes);

// Whether `signature` (64 bytes) is a valid Ed25519 signature of `message` under the raw
// 32-byte public key. A key or signature of the wrong length is an error, not a mismatch.
Result<bool> ed25519_verify(std::string_view public_key, std::string_view message,
                            std::string_view signature);

// An RSA public key read from a PEM SubjectPublicKeyInfo block ("BEGIN PUBLIC KEY").
class RsaPublicKey {
 public:
  // The error is the key decoder's text.
  static Result<RsaPublicKey> from_pem(std::string_view pem);
  ~RsaPublicKey();
  RsaPublicKey(RsaPublicKey&&) noexcept;
  RsaPublicKey& operator=(RsaPublicKey&&) noexcept;

  // The modulus length in bytes (the ciphertext length).
  std::size_t size() const;
  // RSA-OAEP with SHA-256 as the digest, MGF1 with SHA-1 and an empty label; the seed comes
  // from the system's random source. The error is the library's text (for instance a
  // plaintext longer than size() - 66).
  Result<std::string> oaep_sha256_encrypt(std::string_view plaintext) const;

 private:
  struct Key;
  explicit RsaPublicKey(std::unique_ptr<Key> key);
  std::unique_ptr<Key> key_;
};

// Bytes from the operating system's cryptographic random source.
Result<std::string> random_bytes(std::size_t count);

// Base64 of RFC 4648. Decoding is strict: only the alphabet, padding exactly as required, no
// white space, and unused trailing bits zero.
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);
// The URL- and file-name-safe alphabet ("-" and "_"), padded or not as asked.
std::string base64url_encode(std::string_view bytes, bool pad = false);
Result<std::string> base64url_decode(std::string_view text, bool pad = false);

}  // namespace vessa::crypto
