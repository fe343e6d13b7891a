// Minisign signatures: the public key from the application's configuration, the signature of a
// release artefact, and a verifier fed the artefact piece by piece.
//
// Only the prehashed form ("ED": Ed25519 over the BLAKE2b-512 digest of the file) is accepted, so a
// download is verified as it streams and never has to be held in memory. The key id in the
// signature must equal the public key's, and the trusted comment's global signature is checked
// too, so a comment cannot be swapped under a valid signature.
//
// Keys and signatures are accepted as the minisign file text ("untrusted comment: ..." lines),
// as that text in base64 (the form configurations and release manifests carry), or, for a key,
// as its bare base64 line.
//
// Thread safety: `PublicKey` and `Signature` are plain values; a `Verifier` is used by one thread.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace update::minisign {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};

  static std::expected<PublicKey, std::string> parse(std::string_view text);
};

struct Signature {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};

  static std::expected<Signature, std::string> parse(std::string_view text);
};

// Key ids are shown the way minisign prints them: 16 upper-case hex digits, last byte first.
std::string key_id_text(const std::array<uint8_t, 8>& id);

// Checks that the trusted comment is the one signed together with `signature`'s file signature,
// by `key`: it can be read before the file is there, and trusted once this succeeds.
std::expected<void, std::string> verify_trusted_comment(const PublicKey& key,
                                                        const Signature& signature);

class Verifier {
 public:
  // Fails at once when the signature names another key.
  static std::expected<Verifier, std::string> create(const PublicKey& key,
                                                     const Signature& signature);

  void update(std::span<const uint8_t> piece);
  // Checks the file's signature and then the trusted comment's.
  std::expected<void, std::string> finish();

 private:
  Verifier() = default;
  PublicKey key_;
  Signature signature_;
  crypto_generichash_state state_{};
};

}  // namespace update::minisign
