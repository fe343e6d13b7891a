// The web windows' addresses: the sign-in page, the web app's plain address and the one-time web
// login that may replace it.
#include "app/windows/main_windows.h"

#include <gtest/gtest.h>

#include "app/settings/token_store.h"
#include "app/settings/web_url.h"
#include "ovra_core/log.h"
#include "ovra_fake/fake_service.h"
#include "test_env.h"

namespace app::main {
namespace {

TEST(WebUrlTest, NormalisesWhatTheWindowsCompare) {
  struct Case {
    const char* text;
    const char* url;  // to_string(), "" when it must not parse
    const char* origin;
  };
  const Case cases[] = {
      {"HTTPS://App.Example.COM/Path?q=1#f", "https://app.example.com/Path?q=1#f",
       "https://app.example.com"},
      {"https://example.com:443", "https://example.com/", "https://example.com"},
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787/", "http://127.0.0.1:8787"},
      {"http://[0:0::1]:80/x", "http://[::1]/x", "http://[::1]"},
      {"  https://example.com/  ", "https://example.com/", "https://example.com"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/",
       "https://xn--bcher-kva.example"},
      {"example.com", "", ""},
      {"/signin", "", ""},
      {"", "", ""},
      {"https://", "", ""},
  };
  for (const auto& c : cases) {
    auto url = parse_web_url(c.text);
    if (std::string(c.url).empty()) {
      EXPECT_FALSE(url) << c.text;
      continue;
    }
    ASSERT_TRUE(url) << c.text << ": " << url.error();
    EXPECT_EQ(url->to_string(), c.url) << c.text;
    EXPECT_EQ(url->origin(), c.origin) << c.text;
  }
}

TEST(WebUrlTest, ParsesAsTheUrlStandardDoes) {
  struct Case {
    const char* text;
    const char* url;  // to_string(), "" when it must not parse
    const char* origin;
  };
  const Case cases[] = {
      // Blanks and what the standard encodes in path, query, fragment and userinfo.
      {"https://example.com/a b", "https://example.com/a%20b", "https://example.com"},
      {"https://x.test/p\"<>`{}^?q=a b'\"<>`{}#f g\"<>`{}",
       "https://x.test/p%22%3C%3E%60%7B%7D%5E?q=a%20b%27%22%3C%3E`{}#f%20g%22%3C%3E%60{}",
       "https://x.test"},
      {"foo://x.test/p?q='", "foo://x.test/p?q='", "foo://x.test"},
      {"https://x.test/\xc3\xa4?\xc3\xa4", "https://x.test/%C3%A4?%C3%A4", "https://x.test"},
      {"https://u s:p@w@x.test/", "https://u%20s:p%40w@x.test/", "https://x.test"},
      {"https://x.test/a%2fb%", "https://x.test/a%2fb%", "https://x.test"},
      {"https://x.test/?#", "https://x.test/?#", "https://x.test"},
      // Tabs and line breaks anywhere; C0 controls and spaces at both ends.
      {"http://127.0.\t0.1:87\n87/\r", "http://127.0.0.1:8787/", "http://127.0.0.1:8787"},
      {"\x01 https://x.test/a\x1f ", "https://x.test/a", "https://x.test"},
      // Dot segments, also percent-encoded; backslashes in special URLs.
      {"https://x.test/a/./b/../c", "https://x.test/a/c", "https://x.test"},
      {"https://x.test/%2e%2E/a/%2E", "https://x.test/a/", "https://x.test"},
      {"http:\\\\x.test\\a\\b", "http://x.test/a/b", "http://x.test"},
      {"http:x.test", "http://x.test/", "http://x.test"},
      // Other schemes: opaque paths, paths without a host, empty hosts.
      {"foo:bar", "foo:bar", "foo://"},
      {"localhost:8080", "localhost:8080", "localhost://"},
      {"mailto:a@b.example", "mailto:a@b.example", "mailto://"},
      {"javascript:alert(1) ", "javascript:alert(1)", "javascript://"},
      {"foo:/a/../b", "foo:/b", "foo://"},
      {"foo:/.//x", "foo:/.//x", "foo://"},
      {"foo://", "foo://", "foo://"},
      {"foo://H.test:99/a\\b", "foo://H.test:99/a\\b", "foo://H.test:99"},
      // File URLs always carry a host, "localhost" being none.
      {"file:///home/u/a b", "file:///home/u/a%20b", "file://"},
      {"file://localhost/x", "file:///x", "file://"},
      {"file:x", "file:///x", "file://"},
      {"file:///C|/a/../..", "file:///C:/", "file://"},
      // What stays invalid.
      {"1http://x", "", ""},
      {"https://x.test:8x/", "", ""},
      {"http://a b/", "", ""},
      {"http://u@/", "", ""},
      {"foo://u@/", "", ""},
      {"foo://:1/", "", ""},
      {"\t\n", "", ""},
  };
  for (const auto& c : cases) {
    auto url = parse_web_url(c.text);
    if (std::string(c.url).empty()) {
      EXPECT_FALSE(url) << c.text;
      continue;
    }
    ASSERT_TRUE(url) << c.text << ": " << url.error();
    EXPECT_EQ(url->to_string(), c.url) << c.text;
    EXPECT_EQ(url->origin(), c.origin) << c.text;
  }
}

TEST(SignInUrlTest, OverrideOrProductionPage) {
  struct Case {
    std::optional<std::string_view> override;
    const char* url;  // "" when the override is refused
  };
  const Case cases[] = {
      {std::nullopt, "https://zeltoconnect.de/signin"},
      {"", "https://zeltoconnect.de/signin"},
      {" \t ", "https://zeltoconnect.de/signin"},
      {"  http://127.0.0.1:8787  ", "http://127.0.0.1:8787/signin"},
      {"http://localhost:8787/", "http://localhost:8787/signin"},
      {"https://Login.Example.com:443", "https://login.example.com/signin"},
      {"https://example.com/auth/start?next=%2F", "https://example.com/auth/start?next=%2F"},
      {"example.com", ""},
      {"signin", ""},
  };
  for (const auto& c : cases) {
    auto url = sign_in_url_from(c.override);
    if (std::string(c.url).empty()) {
      EXPECT_FALSE(url) << *c.override;
      continue;
    }
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, c.url);
  }
}

TEST(SignInUrlTest, ReadsTheEnvironment) {
  {
    testing::ScopedEnv env("OVRA_WEB_URL", "http://127.0.0.1:9/");
    EXPECT_EQ(sign_in_url().value_or(""), "http://127.0.0.1:9/signin");
  }
  {
    testing::ScopedEnv env("OVRA_WEB_URL", nullptr);
    EXPECT_EQ(sign_in_url().value_or(""), "https://zeltoconnect.de/signin");
  }
}

TEST(PlainWebAppUrlTest, FromTheWebDomainElseTheApiOrigin) {
  struct Case {
    std::optional<std::string> web_domain;
    const char* api;
    const char* url;
  };
  const Case cases[] = {
      {"https://app.example.com///", "http://127.0.0.1:8787", "https://app.example.com/"},
      {"http://intranet.local:8080/", "x", "http://intranet.local:8080/"},
      {"app.example.com", "x", "https://app.example.com/"},
      {"HTTPS://app.example.com", "x", "https://HTTPS://app.example.com/"},
      {"", "http://127.0.0.1:8787", "http://127.0.0.1:8787/"},
      {std::nullopt, "http://127.0.0.1:8787", "http://127.0.0.1:8787/"},
      {std::nullopt, "https://api.example.com:443/api/v2/", "https://api.example.com/"},
      {std::nullopt, "https://api.example.com:8443/x", "https://api.example.com:8443/"},
      {std::nullopt, "file:///srv/api", "file://127.0.0.1/"},
      {std::nullopt, "not a url", "not a url"},
  };
  for (const auto& c : cases) {
    auto s = settings::Settings::defaults();
    s.web_domain = c.web_domain;
    s.api_base_url = c.api;
    EXPECT_EQ(plain_web_app_url(s), c.url) << c.web_domain.value_or("(none)") << " " << c.api;
  }
}

// The one-time web login against the fake service.
class WebLoginHandoffTest : public testing::ScratchHome {
 protected:
  void SetUp() override {
    // The keyring outlives a test's scratch home.
    settings::delete_token("primary");
    ASSERT_TRUE(svc_.start());
    context_ = AppContext::create(testing::primary_account_settings(svc_.base_url()));
  }
  void pair() { ASSERT_TRUE(settings::store_token("primary", svc_.issue_token())); }
  size_t web_logins() { return svc_.requests("POST", "api/v2/devices/web-login").size(); }

  ovra_fake::FakeService svc_;
  std::shared_ptr<AppContext> context_;
};

TEST_F(WebLoginHandoffTest, ATokenEntersThroughTheLoginLink) {
  pair();
  ovra_core::log::ScopedCapture logs;
  std::string url = main_window_url(context_);
  EXPECT_TRUE(url.starts_with(svc_.base_url() + "web/login/")) << url;
  EXPECT_EQ(web_logins(), 1u);
  EXPECT_TRUE(logs.find("web-login handoff timed out, entering with the plain URL").empty());
}

TEST_F(WebLoginHandoffTest, NoTokenNoRequest) {
  ovra_core::log::ScopedCapture logs;
  EXPECT_EQ(main_window_url(context_), svc_.base_url());
  EXPECT_EQ(web_logins(), 0u);
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(WebLoginHandoffTest, ARefusalEntersWithThePlainUrl) {
  pair();
  svc_.inject({.method = "POST", .path = "api/v2/devices/web-login", .fault = {.status = 403}});
  ovra_core::log::ScopedCapture logs;
  EXPECT_EQ(main_window_url(context_), svc_.base_url());
  auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].message.starts_with(
      "web-login handoff failed, entering with the plain URL: api error: 403"))
      << events[0].message;
}

TEST_F(WebLoginHandoffTest, ASlowAnswerIsNotWaitedFor) {
  pair();
  svc_.inject({.method = "POST",
               .path = "api/v2/devices/web-login",
               .fault = {.delay = std::chrono::milliseconds(3000)}});
  ovra_core::log::ScopedCapture logs;
  EXPECT_EQ(main_window_url(context_, std::chrono::milliseconds(300)), svc_.base_url());
  EXPECT_EQ(
      logs.find("web-login handoff timed out, entering with the plain URL", "ZeltoConnect").size(),
      1u);
}

}  // namespace
}  // namespace app::main

namespace app::main {
namespace {

class WebBridgeAllowlistTest : public testing::ScratchHome {
 protected:
  void TearDown() override { settings::delete_token("dev"); }
};

// The web windows' pages that get the bridge and its script: no loopback page on any port, only
// a loopback server configured explicitly, at its own port.
TEST_F(WebBridgeAllowlistTest, LoopbackPagesOnlyAtTheConfiguredServersPort) {
  const std::vector<std::string> service = {"ovra://localhost",
                                            "https://*.zeltoconnect.de",
                                            "https://zeltoconnect.de",
                                            "https://*.zeltoconnect-test.de",
                                            "https://*.zeltoconnect-staging.de",
                                            "https://zeltoconnect-staging.de"};
  auto s = settings::Settings::defaults();
  s.api_base_url = "http://127.0.0.1:8787";
  settings::AccountSettings dev;
  dev.id = "dev";
  dev.label = "Dev";
  dev.api_base_url = "http://LOCALHOST:5173/api/";
  s.accounts = {dev};

  EXPECT_EQ(web_bridge_allowlist(nullptr), service);
  auto bare = AppContext::create(s, std::nullopt);
  EXPECT_EQ(web_bridge_allowlist(bare.get()), service);

  auto named = AppContext::create(s, "http://127.0.0.1:8787/api");
  auto with_named = service;
  with_named.insert(with_named.begin() + 4, "http://127.0.0.1:8787");
  EXPECT_EQ(web_bridge_allowlist(named.get()), with_named);

  ASSERT_TRUE(settings::store_token("dev", "paired"));
  auto with_both = service;
  with_both.insert(with_both.begin() + 4, {"http://localhost:5173", "http://127.0.0.1:8787"});
  EXPECT_EQ(web_bridge_allowlist(named.get()), with_both);
}

}  // namespace
}  // namespace app::main
