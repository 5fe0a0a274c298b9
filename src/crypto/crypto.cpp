/*
 * Wraps OpenSSL for hashing, Ed25519 verification, RSA-OAEP encryption and random bytes. The
 * OpenSSL objects created here are held by unique_ptr with a matching free function, so an early
 * error return releases them. The one-shot hashes run through Digest: construct, update, finish.
 * Digest reports failed construction by throwing, while the verification, RSA and random functions
 * return a Result whose error text often comes from OpenSSL's error queue.
 */
#include "crypto/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <fmt/format.h>

#include "base/strings.hpp"

namespace vessa::crypto {
namespace {

// The library's queued error texts, oldest first; the queue is left empty.
std::string openssl_error(std::string_view fallback) {
  std::string text;
  // ERR_get_error removes the entry it returns and gives 0 once none is left, which ends the loop.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  // OpenSSL can fail without queuing a reason, so the caller's own text fills in.
  return text.empty() ? std::string(fallback) : text;
}

// The OpenSSL types are opaque and cannot be destroyed with plain delete, so this and the next
// three deleters route unique_ptr to the library's own free functions.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioDeleter {
  void operator()(BIO* p) const { BIO_free(p); }
};

// Any value other than sha1 selects SHA-256, so a new enumerator needs its own case here.
const EVP_MD* md_of(DigestAlgorithm a) {
  return a == DigestAlgorithm::sha1 ? EVP_sha1() : EVP_sha256();
}

std::string one_shot(DigestAlgorithm a, std::string_view bytes) {
  Digest d(a);
  d.update(bytes);
  return d.finish();
}

}  // namespace

struct Digest::State {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx;
};

Digest::Digest(DigestAlgorithm algorithm) : state_(std::make_unique<State>()) {
  state_->ctx.reset(EVP_MD_CTX_new());
  // Allocation or initialisation of a built-in digest only fails when memory runs out.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), md_of(algorithm), nullptr) != 1)
    throw std::bad_alloc();
}
// The destructor and the moves are defaulted here and not in the header because unique_ptr<State>
// needs the complete State to destroy it. A moved-from Digest has no State, so it may only be
// destroyed or assigned to.
Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(std::string_view bytes) {
  update(bytes.data(), bytes.size());
}
void Digest::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(state_->ctx.get(), data, size);
}

std::string Digest::finish() {
  // Sized for the largest digest OpenSSL offers; `len` becomes 20 for SHA-1 or 32 for SHA-256 and
  // sets the length of the result.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Digest::finish_hex() {
  return to_hex(finish());
}

std::string to_hex(std::string_view bytes) {
  return base::to_hex(bytes);
}

std::string sha1(std::string_view bytes) {
  return one_shot(DigestAlgorithm::sha1, bytes);
}
std::string sha256(std::string_view bytes) {
  return one_shot(DigestAlgorithm::sha256, bytes);
}
std::string sha1_hex(std::string_view bytes) {
  return to_hex(sha1(bytes));
}
std::string sha256_hex(std::string_view bytes) {
  return to_hex(sha256(bytes));
}

Result<bool> ed25519_verify(std::string_view public_key, std::string_view message,
                            std::string_view signature) {
  if (public_key.size() != 32)
    return fail(fmt::format("Ed25519 public key must be 32 bytes, not {}", public_key.size()));
  if (signature.size() != 64)
    return fail(fmt::format("Ed25519 signature must be 64 bytes, not {}", signature.size()));
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
      public_key.size()));
  if (!key) return fail(openssl_error("invalid Ed25519 public key"));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing inside the signature scheme;
  // naming a digest would make the setup fail.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return fail(openssl_error("Ed25519 verification could not start"));
  // Ed25519 takes the whole message in one call, so there is no update step as in Digest.
  int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A refused signature can leave entries in the thread's error queue, which would otherwise turn
  // up in the error text of a later, unrelated call.
  ERR_clear_error();
  // Anything but 1 counts as "not valid", so an error Result from this function means a wrong
  // length or a failed setup.
  return rc == 1;
}

struct RsaPublicKey::Key {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey;
};

RsaPublicKey::RsaPublicKey(std::unique_ptr<Key> key) : key_(std::move(key)) {}
RsaPublicKey::~RsaPublicKey() = default;
RsaPublicKey::RsaPublicKey(RsaPublicKey&&) noexcept = default;
RsaPublicKey& RsaPublicKey::operator=(RsaPublicKey&&) noexcept = default;

Result<RsaPublicKey> RsaPublicKey::from_pem(std::string_view pem) {
  // Drops entries left by earlier calls, so the error text describes this key only.
  ERR_clear_error();
  // The BIO reads straight from the caller's memory without copying it; that suffices because
  // parsing ends before this function returns.
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail(openssl_error("out of memory"));
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!pkey) return fail(openssl_error("no PEM public key found"));
  // The PEM reader accepts any public key type, so an elliptic-curve or Ed25519 key gets this far
  // and is refused here.
  if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA)
    return fail("the public key is not an RSA key");
  auto key = std::make_unique<Key>();
  key->pkey = std::move(pkey);
  return RsaPublicKey(std::move(key));
}

std::size_t RsaPublicKey::size() const {
  // A 2048-bit key gives 256, which leaves room for a plaintext of 256 - 66 = 190 bytes.
  return static_cast<std::size_t>(EVP_PKEY_get_size(key_->pkey.get()));
}

Result<std::string> RsaPublicKey::oaep_sha256_encrypt(std::string_view plaintext) const {
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new(key_->pkey.get(), nullptr));
  // The init call must come first, since the padding and digest settings apply to an operation
  // already chosen. MGF1 would follow the OAEP digest if left unset, so SHA-1 is set explicitly;
  // the decrypting side must use the same pair.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1)
    return fail(openssl_error("RSA-OAEP setup failed"));
  auto in = reinterpret_cast<const unsigned char*>(plaintext.data());
  std::size_t out_len = 0;
  // With a null output buffer the call encrypts nothing and only reports the largest size the
  // result can have.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, in, plaintext.size()) != 1)
    return fail(openssl_error("RSA-OAEP encryption failed"));
  std::string out(out_len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &out_len, in,
                       plaintext.size()) != 1)
    return fail(openssl_error("RSA-OAEP encryption failed"));
  // The second call stores the length really written, which may be below the reported maximum.
  out.resize(out_len);
  return out;
}

Result<std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // A count of zero yields an empty string without touching the random source.
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    return fail(openssl_error("random source failed"));
  return out;
}

}  // namespace vessa::crypto
