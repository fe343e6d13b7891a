// Test helpers: a minisign key pair made for the test, signatures in minisign's file format, a
// self-signed certificate for a loopback HTTPS server, ZIP archives and scratch folders.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sodium.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace update::testing {

inline std::string b64(const void* data, size_t len) {
  std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), len,
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

struct KeyPair {
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};

  static KeyPair make() {
    if (sodium_init() < 0) std::abort();
    KeyPair k;
    randombytes_buf(k.id.data(), k.id.size());
    crypto_sign_keypair(k.pk.data(), k.sk.data());
    return k;
  }

  // The public key file's text.
  std::string public_key_file() const {
    std::vector<uint8_t> raw{'E', 'd'};
    raw.insert(raw.end(), id.begin(), id.end());
    raw.insert(raw.end(), pk.begin(), pk.end());
    return "untrusted comment: minisign public key\n" + b64(raw.data(), raw.size()) + "\n";
  }
  // As a configuration carries it: the file's text in base64.
  std::string public_key_config() const {
    auto text = public_key_file();
    return b64(text.data(), text.size());
  }

  // The signature file's text for `data`, prehashed ("ED") unless `legacy`.
  std::string sign_file(const std::string& data, const std::string& trusted = "timestamp:1",
                        bool legacy = false) const {
    std::array<uint8_t, 64> digest{};
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    std::array<uint8_t, 64> sig{};
    if (legacy) {
      crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), sk.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk.data());
    }
    std::vector<uint8_t> raw{'E', static_cast<uint8_t>(legacy ? 'd' : 'D')};
    raw.insert(raw.end(), id.begin(), id.end());
    raw.insert(raw.end(), sig.begin(), sig.end());
    std::vector<uint8_t> global(sig.begin(), sig.end());
    global.insert(global.end(), trusted.begin(), trusted.end());
    std::array<uint8_t, 64> gsig{};
    crypto_sign_detached(gsig.data(), nullptr, global.data(), global.size(), sk.data());
    return "untrusted comment: signature from minisign secret key\n" + b64(raw.data(), raw.size()) +
           "\ntrusted comment: " + trusted + "\n" + b64(gsig.data(), gsig.size()) + "\n";
  }
  // As a manifest carries it: the signature file's text in base64, signing `data` as `version` of
  // `target` (or with the trusted comment `trusted` as given).
  std::string sign_config(const std::string& data, const std::string& version,
                          const std::string& target = "linux-x86_64") const {
    return sign_config_with_comment(data, "version:" + version + "\ttarget:" + target);
  }
  std::string sign_config_with_comment(const std::string& data, const std::string& trusted) const {
    auto text = sign_file(data, trusted);
    return b64(text.data(), text.size());
  }
};

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("OVRA_TEST_TMP");
    std::filesystem::path root = base ? base : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(root);
    std::string templ = (root / "update-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A ZIP with the given entries (name → content; a name ending in '/' is a folder), returned as
// bytes. `mode` sets the Unix mode of every file entry.
inline std::string make_zip(const std::filesystem::path& scratch,
                            const std::vector<std::pair<std::string, std::string>>& entries,
                            uint32_t mode = 0100755) {
  auto path = scratch / "build.zip";
  std::filesystem::remove(path);
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [name, content] : entries) {
    if (name.ends_with('/')) {
      zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    auto* copy = static_cast<char*>(std::malloc(content.size() + 1));
    std::memcpy(copy, content.data(), content.size());
    zip_source_t* src = zip_source_buffer(z, copy, content.size(), 1);
    zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     mode << 16);
  }
  zip_close(z);
  return read_file(path);
}

// A self-signed certificate for 127.0.0.1 and its key, written as PEM files.
inline void make_certificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, pkey, EVP_sha256());
  FILE* f = std::fopen(cert.c_str(), "wb");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key.c_str(), "wb");
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

// A loopback HTTPS server with a self-signed certificate the tests trust.
class ReleaseHost {
 public:
  explicit ReleaseHost(const std::filesystem::path& dir)
      : cert_(dir / "cert.pem"), key_(dir / "key.pem") {
    make_certificate(cert_, key_);
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    server_->Get("/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() before the accept loop runs would be lost, and the join would hang.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ReleaseHost() {
    server_->stop();
    thread_.join();
  }
  void put(const std::string& name, std::string content) {
    std::lock_guard lock(mu_);
    files_[name] = std::move(content);
  }
  std::string url(const std::string& name) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }
  std::string ca_file() const { return cert_.string(); }

 private:
  std::filesystem::path cert_, key_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
};

}  // namespace update::testing
