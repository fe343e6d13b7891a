/*
 * Hashes contents, makes random identifiers and ULIDs, and checks or classifies file names,
 * keeping no state between calls. random_bytes feeds the three random makers, and mime_type_of
 * builds on extension_of, which lowers the letter case first. A failure in OpenSSL throws
 * std::runtime_error, while an unsuitable name just gives none, false or the default type.
 */
#include "util.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ovra_core/timestamp.h"

namespace ovra_fake::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// 32 characters, one per 5-bit value, without I, L, O and U. They ascend in ASCII order, so ULIDs
// sort as text by their time.
constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

std::vector<unsigned char> random_bytes(std::size_t n) {
  std::vector<unsigned char> out(n);
  // A failure throws, as the buffer would otherwise pass on its predictable zeros. The count goes
  // to OpenSSL as an int, so n must fit one.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    throw std::runtime_error("no random bytes from OpenSSL");
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  // The unique_ptr frees the context on the throwing path too.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xaf becomes "af".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::string out;
  for (unsigned char b : random_bytes(bytes)) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string make_ulid(Time at) {
  auto ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
  std::string out(26, '0');
  // 10 characters of time (50 bits, the top two always zero), 16 of randomness (80 bits).
  for (int i = 9; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kCrockford[ms & 31];
    ms >>= 5;
  }
  auto rnd = random_bytes(10);
  for (std::size_t j = 0; j < 16; ++j) {
    unsigned value = 0;
    // Takes bits j*5 to j*5+4, highest bit of a byte first. For j = 1 these are bits 5 to 9: the
    // low three of byte 0 and the high two of byte 1.
    for (std::size_t b = j * 5; b < j * 5 + 5; ++b) {
      value = (value << 1) | ((rnd[b / 8] >> (7 - b % 8)) & 1u);
    }
    out[10 + j] = kCrockford[value];
  }
  return out;
}

std::string random_code(std::size_t length) {
  constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out;
  // The alphabet has 32 characters and 256 divides evenly by 32, so the remainder favours none of
  // them. Another length could skew the choice.
  for (unsigned char b : random_bytes(length)) out.push_back(kAlphabet[b % kAlphabet.size()]);
  return out;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change, whatever the locale; the bytes of UTF-8 letters stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  // The last dot counts, so "a.tar.gz" gives "gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return to_lower_ascii(name.substr(dot + 1));
}

std::string mime_type_of(std::string_view name) {
  // Keys must be lower case, because extension_of lowers what is looked up: "A.JPG" finds "jpg".
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"txt", "text/plain"},
      {"md", "text/markdown"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  auto ext = extension_of(name);
  if (ext) {
    auto it = kTypes.find(*ext);
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

std::string time_text(Time t) { return ovra_core::timestamp::to_store_text(t); }

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char c : name) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would fall below 0x20; the
    // cast keeps such names accepted.
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

}  // namespace ovra_fake::util
