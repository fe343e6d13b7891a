// Makes a minisign key pair for signing releases of the updater.
//
//   ovra-minisign-keygen <prefix>
//
// writes <prefix>.pub (the public key file) and <prefix>.key (the secret key file, owner-only,
// not password-protected: keep it in the release signing store, never in the repository) and
// prints the base64 text of the public key file, which is the form the application's updater
// configuration carries. The files follow minisign's own format, so `minisign -S -s <prefix>.key`
// signs with the secret key.

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string base64(const uint8_t* data, size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Writes `text` to a new file with `mode`; refuses to replace an existing file.
bool write_new(const std::string& path, std::string_view text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    std::perror(path.c_str());
    return false;
  }
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) std::perror(path.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <prefix>\n", argv[0]);
    return 2;
  }
  if (sodium_init() < 0) return 1;
  const std::string prefix = argv[1];

  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  randombytes_buf(key_id.data(), key_id.size());
  crypto_sign_keypair(pk.data(), sk.data());

  // minisign prints the key id as a little-endian 64-bit number in upper-case hex.
  char id_text[17];
  for (int i = 0; i < 8; ++i) std::snprintf(id_text + 2 * i, 3, "%02X", key_id[7 - i]);

  std::vector<uint8_t> pub;
  pub.insert(pub.end(), {'E', 'd'});
  pub.insert(pub.end(), key_id.begin(), key_id.end());
  pub.insert(pub.end(), pk.begin(), pk.end());
  const std::string pub_file = std::string("untrusted comment: minisign public key ") + id_text +
                               "\n" + base64(pub.data(), pub.size()) + "\n";

  // Secret key: algorithm "Ed", no key derivation (unencrypted), BLAKE2b checksum over the
  // algorithm, key id and secret key.
  std::vector<uint8_t> sec;
  sec.insert(sec.end(), {'E', 'd', 0, 0, 'B', '2'});
  sec.insert(sec.end(), 32 + 8 + 8, 0);  // salt, opslimit, memlimit: unused without derivation
  sec.insert(sec.end(), key_id.begin(), key_id.end());
  sec.insert(sec.end(), sk.begin(), sk.end());
  std::vector<uint8_t> checked = {'E', 'd'};
  checked.insert(checked.end(), key_id.begin(), key_id.end());
  checked.insert(checked.end(), sk.begin(), sk.end());
  std::array<uint8_t, 32> checksum{};
  crypto_generichash(checksum.data(), checksum.size(), checked.data(), checked.size(), nullptr, 0);
  sec.insert(sec.end(), checksum.begin(), checksum.end());
  const std::string sec_file =
      "untrusted comment: minisign secret key\n" + base64(sec.data(), sec.size()) + "\n";
  sodium_memzero(sk.data(), sk.size());
  sodium_memzero(sec.data(), sec.size());
  sodium_memzero(checked.data(), checked.size());

  if (!write_new(prefix + ".key", sec_file, 0600) || !write_new(prefix + ".pub", pub_file, 0644)) {
    return 1;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(pub_file.data());
  std::printf("%s\n", base64(p, pub_file.size()).c_str());
  return 0;
}
