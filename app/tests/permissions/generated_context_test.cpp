// The application's fixed configuration as the shell, the updater and start-up read it.

#include "app/permissions/generated_context.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>
#include <string>

#include "app/base/domains.h"
#include "app/base/product.h"
#include "app/settings/url_host.h"
#include "update/minisign.h"

namespace app::main {
namespace {

// Pins down what the built-in context hands out: identity and version, the settings window, the
// updater's settings, the default icon and the embedded UI files. The fixture builds its context
// from the embedded assets, and gtest makes a new fixture object for each test, so the tests share
// no changes and may run in any order. Expected values are mostly literals, so an intended change
// of the configuration must be made here as well.
class GeneratedContextTest : public ::testing::Test {
 protected:
  GeneratedContext ctx_ = build_context(shell::embedded_assets());
};

TEST_F(GeneratedContextTest, IdentityAndPackage) {
  const auto& c = ctx_.config;
  EXPECT_EQ(c.product_name, "Zelto Connect");
  EXPECT_EQ(c.main_binary_name, "Zelto Connect");
  EXPECT_EQ(c.version, "0.3.0");
  EXPECT_EQ(c.identifier, "de.quorvane.zelto-connect-desktop");
  EXPECT_FALSE(c.tray_icon);
  EXPECT_TRUE(c.with_global_api);
  EXPECT_EQ(c.build.dev_url, "http://localhost:5173/");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
  EXPECT_TRUE(c.security.asset_protocol_scope.empty());

  const auto& p = ctx_.package_info;
  EXPECT_EQ(p.name, "Zelto Connect");
  EXPECT_EQ(p.version, (SemVer{0, 3, 0, "", ""}));
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(p.description, "Zelto Connect desktop app");
  EXPECT_EQ(p.package_name, "ovra-app");
  // One version for every reader: the package's, the configuration's and the build's.
  EXPECT_EQ(p.version.text(), c.version);
  // The literals 0.3.0 and {0, 3, 0} above have to move together with this macro, or the test
  // fails.
  EXPECT_EQ(c.version, OVRA_PROJECT_VERSION);

  EXPECT_EQ(ctx_.global_scripts,
            (std::vector<std::string>{"core", "autostart", "clipboard-manager", "dialog",
                                      "notification", "opener", "shell", "updater"}));
  // Compares addresses, not contents: the context must point to the one shared list, and an equal
  // copy would fail.
  EXPECT_EQ(ctx_.permissions, &acl::command_permission_list());
}

TEST_F(GeneratedContextTest, SettingsWindowIsDeclaredHiddenAndCentred) {
  ASSERT_EQ(ctx_.config.windows.size(), 1u);
  const DeclaredWindow& w = ctx_.settings_window();
  EXPECT_EQ(w.label, "settings");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Zelto Connect");
  EXPECT_EQ(w.width, 980);
  EXPECT_EQ(w.height, 760);
  EXPECT_EQ(w.min_width, 760);
  EXPECT_EQ(w.min_height, 580);
  EXPECT_EQ(w.max_width, std::nullopt);
  EXPECT_EQ(w.max_height, std::nullopt);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_top || w.skip_taskbar || w.devtools);

  // The declaration is turned into the shell's own options here; the same numbers are checked
  // again to show that the conversion carries them over.
  shell::WindowOptions o = w.window_options();
  EXPECT_EQ(o.label, "settings");
  EXPECT_EQ(o.url, "index.html");
  EXPECT_EQ(o.width, 980);
  EXPECT_EQ(o.height, 760);
  EXPECT_EQ(o.min_width, 760);
  EXPECT_EQ(o.min_height, 580);
  EXPECT_TRUE(o.center);
  EXPECT_FALSE(o.visible);
  EXPECT_TRUE(o.resizable);
}

TEST_F(GeneratedContextTest, UpdaterHasOneHttpsEndpointAndAMinisignKey) {
  const auto& updater = ctx_.config.plugins.at("updater");
  ASSERT_EQ(ctx_.config.plugins.size(), 1u);
  // Keys in this order, and nothing else.
  EXPECT_EQ(updater.dump().substr(0, 14), R"({"endpoints":[)");
  // The prefix compared above puts endpoints first, and a size of two leaves room for just one
  // more key, which update_public_key() reads.
  ASSERT_EQ(updater.size(), 2u);
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  const std::string endpoint = ctx_.update_endpoint();
  auto origin = url_origin(endpoint);
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->scheme, "https");
  EXPECT_EQ(origin->host, domains::kUpdateHost);
  EXPECT_TRUE(endpoint.ends_with("/latest.json")) << endpoint;

  const std::string key = ctx_.update_public_key();
  // The decoded file is 113 bytes: 39 of comment text, 16 hex digits, a newline, 56 characters of
  // key and a newline. Base64 turns each started group of 3 bytes into 4 characters, so 38 groups
  // give 152.
  ASSERT_EQ(key.size(), 152u);
  // sodium_init() returns 1 when the library was set up earlier, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  // Decoded data is shorter than its Base64 text, so a buffer of the text's size is enough; the
  // resize below cuts it to the length written.
  std::string file(key.size(), '\0');
  size_t len = 0;
  // With no characters to ignore and no end pointer, decoding fails unless the whole text is valid
  // Base64.
  ASSERT_EQ(
      sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), key.data(),
                        key.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
      0);
  file.resize(len);
  // The match keeps iterators into file, so file must stay unchanged until m[1] is read at the
  // end.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      file, m,
      std::regex("untrusted comment: minisign public key ([0-9A-F]{16})\n[A-Za-z0-9+/=]{56}\n")))
      << file;
  // parse() takes the encoded text, not the decoded file. The id it finds in the key must equal
  // the one written in the comment line.
  auto parsed = update::minisign::PublicKey::parse(key);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(update::minisign::key_id_text(parsed->key_id), m[1].str());
}

TEST_F(GeneratedContextTest, DefaultIconIsRgba256) {
  const Icon& icon = ctx_.default_window_icon;
  EXPECT_EQ(icon.width, 256u);
  EXPECT_EQ(icon.height, 256u);
  ASSERT_EQ(icon.rgba.size(), 262'144u);
  // Pixels lie row by row with four bytes each, alpha last: (128, 2) is byte (2 * 256 + 128) * 4 +
  // 3 = 2563.
  auto alpha = [&](uint32_t x, uint32_t y) { return icon.rgba[(y * 256 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);  // rounded corner
  EXPECT_EQ(alpha(128, 128), 255);
  EXPECT_EQ(alpha(128, 2), 255);  // edge of the square
}

TEST_F(GeneratedContextTest, LocalOriginServesTheUiFilesDecoded) {
  const shell::AssetTable& assets = ctx_.assets;
  const shell::Asset* index = assets.find("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_TRUE(index->content_type.starts_with("text/html")) << index->content_type;
  const std::string page = shell::asset_body(*index);
  EXPECT_NE(page.find("<div id=\"app\"></div>"), std::string::npos) << page;
  // Every script and style sheet the page names is in the table, served as its kind.
  std::regex ref(R"re((?:src|href)="(/assets/[^"]+\.(js|css))")re");
  int refs = 0;
  // For src="/assets/x.js" group 1 is /assets/x.js, the path looked up, and group 2 is js, which
  // selects the expected type.
  for (std::sregex_iterator it(page.begin(), page.end(), ref), end; it != end; ++it, ++refs) {
    const shell::Asset* a = assets.find((*it)[1].str());
    ASSERT_NE(a, nullptr) << (*it)[1];
    EXPECT_TRUE(a->content_type.starts_with((*it)[2] == "js" ? "text/javascript" : "text/css"))
        << a->content_type;
    EXPECT_FALSE(shell::asset_body(*a).empty());
  }
  // Without this, a page in which the pattern matches nothing would pass, as the loop body would
  // not run.
  EXPECT_GE(refs, 1);
}

}  // namespace
}  // namespace app::main
