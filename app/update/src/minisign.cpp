/*
 * Reads minisign public keys and signatures and checks a file against them piece by piece, without
 * holding the file in memory. The parse functions turn text into fixed-size fields;
 * Verifier::create matches the key ids and starts a hash, update feeds it, and finish checks the
 * file's signature and then the trusted comment's. Call them in that order, with finish once at
 * the end. verify_trusted_comment needs no file, so it can also run before a download.
 */
#include "update/minisign.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace update::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Runs once per process, whichever thread comes first; the entry points that use libsodium call it
// before anything else.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no usable randomness source: nothing can be checked
  });
}

// Decodes the whole text or nothing: blanks and line ends are skipped, but another foreign
// character stops the decoder early, which the comparison with `end` catches. Empty text is
// refused too.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<uint8_t> out(text.size());
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The lines are views into `text`, which must outlive them. A final newline adds no empty line:
// "a\nb\n" gives two.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The minisign file text: as given, or decoded from base64 when it is not already such a text.
std::optional<std::string> file_text(std::string_view text) {
  if (text.find(kUntrusted) != std::string_view::npos) return std::string(text);
  auto decoded = base64_decode(text);
  if (!decoded) return std::nullopt;
  std::string s(decoded->begin(), decoded->end());
  if (s.find(kUntrusted) == std::string::npos) return std::nullopt;
  return s;
}

}  // namespace

// The id is stored lowest byte first and printed highest first, so bytes 01 02 up to 08 read
// "0807060504030201".
std::string key_id_text(const std::array<uint8_t, 8>& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = id.size(); i-- > 0;) {
    s.push_back(kHex[id[i] >> 4]);
    s.push_back(kHex[id[i] & 0xF]);
  }
  return s;
}

// Takes a whole key file, that file in base64, or the bare key line. A bare line decodes to bytes
// without the comment marker, so file_text gives nothing and the text itself is used.
std::expected<PublicKey, std::string> PublicKey::parse(std::string_view text) {
  ensure_sodium();
  std::string_view key_line = text;
  // Keeps the decoded text alive, since key_line may point into it.
  std::string holder;
  if (auto full = file_text(text)) {
    holder = std::move(*full);
    auto lines = lines_of(holder);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) {
      return std::unexpected("the update key is not a minisign public key");
    }
    key_line = lines[1];
  }
  auto raw = base64_decode(key_line);
  // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the key.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return std::unexpected("the update key is not a minisign Ed25519 public key");
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// Needs four lines: untrusted comment, signature, trusted comment, and the signature over the last
// two.
std::expected<Signature, std::string> Signature::parse(std::string_view text) {
  ensure_sodium();
  auto full = file_text(text);
  if (!full) return std::unexpected("the signature is not a minisign signature");
  auto lines = lines_of(*full);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected("the signature is not a minisign signature");
  }
  auto raw = base64_decode(lines[1]);
  // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature.
  if (!raw || raw->size() != 74)
    return std::unexpected("the signature is not a minisign signature");
  // "ED" signs the file's BLAKE2b hash, which Verifier can build up in pieces; "Ed" signs the file
  // itself and would not fit that.
  if ((*raw)[0] != 'E' || (*raw)[1] != 'D') {
    return std::unexpected("the signature is not of the prehashed kind (ED)");
  }
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) {
    return std::unexpected("the signature's trusted comment has no valid signature");
  }
  Signature sig;
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Stored without its prefix, because the global signature covers just the text after it.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

std::expected<Verifier, std::string> Verifier::create(const PublicKey& key,
                                                      const Signature& signature) {
  ensure_sodium();
  // Matching ids only give a clearer error for a wrong key; the proof is in finish.
  if (key.key_id != signature.key_id) {
    return std::unexpected("the signature was made with another key (key id " +
                           key_id_text(signature.key_id) + ", expected " + key_id_text(key.key_id) +
                           ")");
  }
  Verifier v;
  v.key_ = key;
  v.signature_ = signature;
  // Unkeyed, with the longest digest of 64 bytes. finish has to ask for the same length.
  crypto_generichash_init(&v.state_, nullptr, 0, crypto_generichash_BYTES_MAX);
  return v;
}

void Verifier::update(std::span<const uint8_t> piece) {
  crypto_generichash_update(&state_, piece.data(), piece.size());
}

std::expected<void, std::string> Verifier::finish() {
  std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state_, digest.data(), digest.size());
  if (crypto_sign_verify_detached(signature_.signature.data(), digest.data(), digest.size(),
                                  key_.key.data()) != 0) {
    return std::unexpected("the signature does not match the downloaded file");
  }
  return verify_trusted_comment(key_, signature_);
}

std::expected<void, std::string> verify_trusted_comment(const PublicKey& key,
                                                        const Signature& signature) {
  ensure_sodium();
  if (key.key_id != signature.key_id) {
    return std::unexpected("the signature was made with another key (key id " +
                           key_id_text(signature.key_id) + ", expected " + key_id_text(key.key_id) +
                           ")");
  }
  // The signed message is the file signature's 64 bytes followed by the comment, which ties the
  // comment to that one signature.
  std::vector<uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return std::unexpected("the signature's trusted comment does not match its signature");
  }
  return {};
}

}  // namespace update::minisign
