#include "update/minisign.h"

#include <gtest/gtest.h>

#include "update_test_support.h"

namespace update::minisign {
namespace {

using update::testing::KeyPair;

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::expected<void, std::string> verify(const KeyPair& keys, const std::string& sig_text,
                                        const std::string& data) {
  auto key = PublicKey::parse(keys.public_key_config());
  if (!key) return std::unexpected(key.error());
  auto sig = Signature::parse(sig_text);
  if (!sig) return std::unexpected(sig.error());
  auto v = Verifier::create(*key, *sig);
  if (!v) return std::unexpected(v.error());
  // In uneven pieces, as a download arrives.
  for (size_t at = 0; at < data.size(); at += 7) {
    v->update(bytes(data).subspan(at, std::min<size_t>(7, data.size() - at)));
  }
  return v->finish();
}

TEST(MinisignTest, KeyParsesInEveryForm) {
  auto keys = KeyPair::make();
  auto file = keys.public_key_file();
  std::string bare = file.substr(file.find('\n') + 1);
  bare.pop_back();
  for (const auto& text : {keys.public_key_config(), file, bare}) {
    auto key = PublicKey::parse(text);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->key_id, keys.id);
    EXPECT_EQ(key->key, keys.pk);
  }
  EXPECT_FALSE(PublicKey::parse("not a key"));
  EXPECT_FALSE(PublicKey::parse(""));
}

TEST(MinisignTest, AcceptsTheSignedFileInEitherTextForm) {
  auto keys = KeyPair::make();
  std::string data(100'000, 'x');
  data[500] = 'y';
  auto file = keys.sign_file(data);
  EXPECT_TRUE(verify(keys, file, data));
  EXPECT_TRUE(verify(keys, keys.sign_config(data, "1.0.0"), data));
}

TEST(MinisignTest, RefusesWhatDoesNotMatch) {
  auto keys = KeyPair::make();
  auto other = KeyPair::make();
  std::string data = "release artefact";
  std::string changed = "release artefacT";

  auto tampered_comment = keys.sign_file(data, "timestamp:1");
  tampered_comment.replace(tampered_comment.find("timestamp:1"), 11, "timestamp:2");

  auto same_id_other_key = other;
  same_id_other_key.id = keys.id;

  struct Case {
    const char* name;
    std::string sig;
    std::string data;
    const char* error;
  };
  const Case cases[] = {
      {"changed file", keys.sign_file(data), changed, "does not match the downloaded file"},
      {"other key id", other.sign_file(data), data, "another key"},
      {"same id, other key", same_id_other_key.sign_file(data), data,
       "does not match the downloaded file"},
      {"swapped trusted comment", tampered_comment, data, "trusted comment"},
      {"legacy form", keys.sign_file(data, "t", /*legacy=*/true), data, "prehashed"},
      {"garbage", "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n", data,
       "not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto r = verify(keys, c.sig, c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
  }
}

TEST(MinisignTest, KeyIdReadsAsMinisignPrintsIt) {
  std::array<uint8_t, 8> id{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(key_id_text(id), "EFCDAB8967452301");
}

}  // namespace
}  // namespace update::minisign
