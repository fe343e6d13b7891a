/*
 * Checks asset lookup against a two-entry table built here, where the exact result of each path is
 * known, and then checks the embedded table, where only general properties such as path order and
 * a usable index page are asserted.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace shell {
namespace {

const std::uint8_t kA[] = {'a'};
const std::uint8_t kB[] = {'b', 'b'};
const Asset kTable[] = {
    {"/assets/x.js", "text/javascript; charset=utf-8", AssetEncoding::kIdentity, {kA, 1}},
    {"/index.html", "text/html; charset=utf-8", AssetEncoding::kIdentity, {kB, 2}},
};

TEST(AssetsTest, FindsByExactPath) {
  AssetTable table{kTable, kDefaultCsp};
  ASSERT_NE(table.find("/assets/x.js"), nullptr);
  EXPECT_EQ(asset_body(*table.find("/assets/x.js")), "a");
  // Compares addresses, so "/" has to resolve to the very entry stored for the index page, not to
  // another entry with equal content.
  EXPECT_EQ(table.find("/"), table.find("/index.html"));
  EXPECT_EQ(table.find("/INDEX.html"), nullptr);
  EXPECT_EQ(table.find("/assets/"), nullptr);
  EXPECT_EQ(table.find("index.html"), nullptr);
  EXPECT_EQ(table.find(""), nullptr);
}

TEST(AssetsTest, EmbeddedTableHasAPageAndIsSorted) {
  const AssetTable& table = embedded_assets();
  const Asset* index = table.find("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_NE(asset_body(*index).find("<html"), std::string::npos);
  // Strict less-than between neighbours rules out duplicate paths as well as disorder.
  for (size_t i = 1; i < table.assets.size(); ++i) {
    EXPECT_LT(table.assets[i - 1].path, table.assets[i].path);
  }
  for (const auto& a : table.assets) {
    EXPECT_TRUE(a.path.starts_with('/')) << a.path;
    EXPECT_FALSE(a.content_type.empty()) << a.path;
  }
  EXPECT_NE(table.csp.find("default-src 'self'"), std::string_view::npos);
}

}  // namespace
}  // namespace shell
