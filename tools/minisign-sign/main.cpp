// Signs a release artefact for the updater with a key made by ovra-minisign-keygen.
//
//   ovra-minisign-sign <secret key file> <artefact> <version> [<target>]
//
// writes <artefact>.minisig, a prehashed minisign signature whose trusted comment names the
// release's version and target in the one form the updater accepts ("version:<version>", a tab,
// "target:<target>"; the target defaults to linux-x86_64), and prints the base64 text of that
// file, which is the form a release manifest's `signature` carries. The version must be the one
// the manifest offers: the updater refuses a signature for any other.

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "update/manifest.h"
#include "update/signed_release.h"

namespace {

std::string base64(const uint8_t* data, size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

bool read_all(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return !in.bad();
}

struct SecretKey {
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
};

// The unencrypted secret key file that ovra-minisign-keygen writes.
bool parse_secret_key(const std::string& text, SecretKey& key) {
  size_t nl = text.find('\n');
  if (nl == std::string::npos || !text.starts_with("untrusted comment:")) return false;
  std::string line = text.substr(nl + 1);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<uint8_t> raw(line.size());
  size_t len = 0;
  if (sodium_base642bin(raw.data(), raw.size(), line.data(), line.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != 158) {
    return false;
  }
  // algorithm "Ed", key derivation (none: 0 0), checksum "B2", salt, opslimit, memlimit, key id,
  // secret key, checksum
  if (raw[0] != 'E' || raw[1] != 'd' || raw[2] != 0 || raw[3] != 0 || raw[4] != 'B' ||
      raw[5] != '2') {
    return false;
  }
  const uint8_t* keynum = raw.data() + 6 + 32 + 8 + 8;
  std::memcpy(key.id.data(), keynum, 8);
  std::memcpy(key.sk.data(), keynum + 8, key.sk.size());
  std::vector<uint8_t> checked = {'E', 'd'};
  checked.insert(checked.end(), keynum, keynum + 8 + key.sk.size());
  std::array<uint8_t, 32> checksum{};
  crypto_generichash(checksum.data(), checksum.size(), checked.data(), checked.size(), nullptr, 0);
  bool ok = sodium_memcmp(checksum.data(), keynum + 8 + key.sk.size(), checksum.size()) == 0;
  sodium_memzero(raw.data(), raw.size());
  sodium_memzero(checked.data(), checked.size());
  return ok;
}

bool write_file(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s <secret key file> <artefact> <version> [<target>]\n", argv[0]);
    return 2;
  }
  if (sodium_init() < 0) return 1;
  const std::string version = argv[3];
  const std::string target = argc == 5 ? argv[4] : std::string(update::kTarget);
  const std::string comment = update::release_comment(version, target);
  // Only what the updater will read back is signed.
  if (auto parsed = update::parse_release_comment(comment);
      !parsed || parsed->version != version || parsed->target != target) {
    std::fprintf(stderr, "not a release version and target: %s %s\n", version.c_str(),
                 target.c_str());
    return 2;
  }

  std::string key_text;
  SecretKey key;
  if (!read_all(argv[1], key_text) || !parse_secret_key(key_text, key)) {
    std::fprintf(stderr, "%s: not an unencrypted minisign secret key\n", argv[1]);
    return 1;
  }
  sodium_memzero(key_text.data(), key_text.size());
  std::string artefact;
  if (!read_all(argv[2], artefact)) {
    std::perror(argv[2]);
    return 1;
  }

  std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const uint8_t*>(artefact.data()), artefact.size(), nullptr,
                     0);
  std::array<uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), key.sk.data());
  std::vector<uint8_t> global(signature.begin(), signature.end());
  global.insert(global.end(), comment.begin(), comment.end());
  std::array<uint8_t, crypto_sign_BYTES> global_signature{};
  crypto_sign_detached(global_signature.data(), nullptr, global.data(), global.size(),
                       key.sk.data());
  sodium_memzero(key.sk.data(), key.sk.size());

  std::vector<uint8_t> sig_line = {'E', 'D'};
  sig_line.insert(sig_line.end(), key.id.begin(), key.id.end());
  sig_line.insert(sig_line.end(), signature.begin(), signature.end());
  const std::string file = "untrusted comment: signature from minisign secret key\n" +
                           base64(sig_line.data(), sig_line.size()) +
                           "\ntrusted comment: " + comment + "\n" +
                           base64(global_signature.data(), global_signature.size()) + "\n";
  const std::string out = std::string(argv[2]) + ".minisig";
  if (!write_file(out, file)) {
    std::perror(out.c_str());
    return 1;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(file.data());
  std::printf("%s\n", base64(p, file.size()).c_str());
  return 0;
}
