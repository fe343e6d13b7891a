// The caller's origin, provisioning an account from a web session and the web-session heal, called
// as the web windows call them against the fake service.

#include "app/commands/provisioning.h"

#include <gtest/gtest.h>

#include "account_fixture.h"
#include "app/commands/pairing.h"
#include "ovra_core/log.h"
#include "ovra_core/naming.h"

namespace app::commands {
namespace {

using testing::eventually;
using Json = nlohmann::ordered_json;

// Fixture for calling the provisioning commands as a page would: page() builds the address of a
// page on the fake service, ask() and provision() send a command from that address, and the tests
// then read the settings, the token store and the runtimes to see what changed. Tests that need
// another address or window use call, ok or error directly, because ask() and provision() fix the
// address to page().
class ProvisioningTest : public testing::AccountTest {
 protected:
  // The web app as the fake service serves it, in the window "main".
  std::string page() const { return service_origin() + "/files?x=1"; }

  Json ask() { return ok("sync_provisioning_request", "{}", "main", page()); }

  // Returns the raw result, so a test can look at the error as well as the reply. An empty scopes
  // leaves the key out of the arguments, whereas the text "null" sends an explicit JSON null.
  // Other text has to be valid JSON, since Json::parse throws otherwise.
  CommandResult provision(const std::string& token, const std::string& device_id,
                          std::string scopes = "", std::string window = "main") {
    Json args = {{"token", token}, {"deviceId", device_id}};
    if (!scopes.empty()) args["scopes"] = Json::parse(scopes);
    return call("provision_from_session", args.dump(), std::move(window), page());
  }

  // Sets by hand what the engine would record about its token. The runtime is const, but the
  // status is reached through a pointer, so the write lands in the state that the next command
  // call reads.
  void set_auth_ok(const AccountRuntime& runtime, bool auth_ok) {
    runtime.engine.status->write([&](ovra_sync::EngineStatus& s) { s.auth_ok = auth_ok; });
  }
};

TEST_F(ProvisioningTest, CallerOriginOfTrustedAndUntrustedPages) {
  make_app();
  // The table below spells out its URLs, so the server needs a fixed port in place of the one the
  // fake service got.
  app_->settings.write([](settings::Settings& s) { s.api_base_url = "http://127.0.0.1:8787"; });
  // Started with OVRA_API_URL naming the loopback server.
  app_ = AppContext::create(app_->settings.copy(), "http://127.0.0.1:8787/api");
  // When ok is false, origin holds the expected error text, so one column serves both outcomes.
  struct Case {
    const char* url;
    const char* origin;  // or the error
    bool ok;
  };
  // Accepted rows also fix the form of the origin: scheme and host in lower case, path, query and
  // user info dropped, port kept unless it is the scheme's default (443 for https, 80 for http),
  // and a trailing dot on the host kept. A domain must match at a label boundary:
  // app.zeltoconnect.de passes, evilzeltoconnect.de does not.
  const Case cases[] = {
      {"https://app.zeltoconnect.de/files/1?x#y", "https://app.zeltoconnect.de", true},
      {"https://zeltoconnect.de:443/", "https://zeltoconnect.de", true},
      {"https://APP.ZeltoConnect.DE/", "https://app.zeltoconnect.de", true},
      {"https://app.zeltoconnect.de./", "https://app.zeltoconnect.de.", true},
      {"https://a.b.zeltoconnect-test.de:8443/", "https://a.b.zeltoconnect-test.de:8443", true},
      {"http://zeltoconnect-staging.de/", "http://zeltoconnect-staging.de", true},
      {"https://zeltoconnect-test.de/", "https://zeltoconnect-test.de", true},
      {"http://127.0.0.1:8787/app", "http://127.0.0.1:8787", true},
      // The trust test looks at the host alone, whatever the scheme; no user info in the origin.
      {"wss://app.zeltoconnect.de/socket", "wss://app.zeltoconnect.de", true},
      {"HTTPS://user:pw@App.zeltoconnect.de:8443/x", "https://app.zeltoconnect.de:8443", true},
      {"http://app.zeltoconnect.de:80/", "http://app.zeltoconnect.de", true},
      {"https://zeltoconnect.de.evil.example./", "untrusted origin", false},
      {"https://xzeltoconnect-test.de/", "untrusted origin", false},
      {"http://[::1]:8787/", "untrusted origin", false},
      {"http://127.0.0.2:8787/", "untrusted origin", false},
      {"https://evilzeltoconnect.de/", "untrusted origin", false},
      {"https://zeltoconnect.de.evil.example/", "untrusted origin", false},
      {"https://example.com/", "untrusted origin", false},
      // Loopback only for the configured server itself.
      {"http://127.0.0.1:9999/", "untrusted origin", false},
      {"https://127.0.0.1:8787/", "untrusted origin", false},
      {"http://localhost:5173/", "untrusted origin", false},
      {"http://sub.localhost:8787/", "untrusted origin", false},
      {"ovra://localhost/index.html", "untrusted origin", false},
      {"about:blank", "caller has no host", false},
  };
  for (const auto& c : cases) {
    auto origin = caller_origin(*app_, c.url);
    if (c.ok) {
      ASSERT_TRUE(origin) << c.url << ": " << origin.error();
      EXPECT_EQ(*origin, c.origin) << c.url;
    } else {
      // ASSERT, not EXPECT, because reading the error of a result that holds a value is not
      // allowed; the test has to stop here. The same holds above for reading the value.
      ASSERT_FALSE(origin) << c.url << " gave " << *origin;
      EXPECT_EQ(origin.error(), c.origin) << c.url;
    }
  }
  // A development server of an account paired with it is trusted at exactly its origin.
  app_->settings.write(
      [](settings::Settings& s) { s.accounts[0].api_base_url = "http://localhost:5173/api/"; });
  // The account already names this server but holds no token yet, so it does not count as paired.
  // Storing one on the next line is the sole difference between refusal and trust.
  EXPECT_FALSE(caller_origin(*app_, "http://localhost:5173/x"));
  ASSERT_TRUE(settings::store_token("work", token_));
  // The account's address has the path /api/ and the page has /x; the comparison is between
  // origins, so the paths play no part. The next check shows that a different port does.
  EXPECT_EQ(caller_origin(*app_, "http://localhost:5173/x").value_or(""), "http://localhost:5173");
  EXPECT_FALSE(caller_origin(*app_, "http://localhost:5174/x"));

  // Capturing starts after the refusals above, so the count of one below belongs to this single
  // call.
  ovra_core::log::ScopedCapture log;
  EXPECT_FALSE(caller_origin(*app_, "https://Evil.example/"));
  auto refused =
      log.find("refused self-provisioning from an untrusted origin", "ZeltoConnect::commands");
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_TRUE(refused[0].field("host"));
  // The page spelled the host Evil.example; finding it in lower case shows that the normalised
  // host is logged.
  EXPECT_NE(refused[0].field("host")->find("evil.example"), std::string::npos);
}

// The built-in default server is a loopback port any local user can open: without OVRA_API_URL
// naming it, or an account paired with it, a page there provisions nothing.
TEST_F(ProvisioningTest, ALoopbackServerIsTrustedOnlyWhenConfiguredExplicitly) {
  const std::string server = service_origin();
  // Any port works here as long as it differs from the fake service's.
  const std::string other_port = "http://127.0.0.1:1";
  // An empty api_url_at_start stands for a start without OVRA_API_URL, and an empty
  // paired_account_server for no second account.
  struct Case {
    const char* name;
    std::optional<std::string> api_url_at_start;
    std::optional<std::string> paired_account_server;  // an account "other" with a token
    bool trusted;
  };
  const Case cases[] = {
      {"the built-in default only", std::nullopt, std::nullopt, false},
      {"OVRA_API_URL names it", server + "/api", std::nullopt, true},
      {"OVRA_API_URL names another port", other_port, std::nullopt, false},
      {"OVRA_API_URL names another loopback host", "http://localhost:" + server.substr(17),
       std::nullopt, false},
      {"an account paired with it", std::nullopt, server + "/", true},
      {"an account paired with another port", std::nullopt, other_port, false},
  };
  for (const Case& c : cases) {
    // The defaults name this loopback server, and so does the unpaired account "work".
    auto s = settings::Settings::defaults();
    s.api_base_url = server;
    s.accounts = {account()};
    if (c.paired_account_server) {
      s.accounts.push_back(other_account(*c.paired_account_server));
      // "paired" was never issued by the service. Trust depends on a token being stored for the
      // account, not on the server accepting it.
      ASSERT_TRUE(settings::store_token("other", "paired"));
    }
    s.active_account = "work";
    // The context is built anew for each row because the start-up address is handed over at
    // creation.
    app_ = AppContext::create(std::move(s), c.api_url_at_start);
    const std::string minted = service_.issue_token();
    const std::string device = service_.device_of(minted).id;
    // Both commands are called in each row, so that neither can skip the origin check that the
    // other makes.
    auto asked = call("sync_provisioning_request", "{}", "main", page());
    auto provisioned = provision(minted, device);
    if (c.trusted) {
      EXPECT_TRUE(asked) << c.name;
      EXPECT_TRUE(provisioned) << c.name << ": " << provisioned.error();
    } else {
      ASSERT_FALSE(asked) << c.name;
      EXPECT_EQ(asked.error(), kUntrustedOrigin) << c.name;
      ASSERT_FALSE(provisioned) << c.name;
      EXPECT_EQ(provisioned.error(), kUntrustedOrigin) << c.name;
      EXPECT_FALSE(stored_token("work")) << c.name;
    }
    // Runtimes are stopped before the map is emptied and the next row replaces app_, so no engine
    // of one row runs on into the next.
    for (auto& [id, runtime] : app_->runtimes.copy()) stop_account_runtime(runtime);
    app_->runtimes.set({});
    // The token store outlives app_. A token left under "work", which names this server, would
    // make it a paired account and turn the following "names another port" row into a trusted one.
    settings::delete_token("work");
    settings::delete_token("other");
  }
}

TEST_F(ProvisioningTest, AccountsOfAHostWhateverTheirSchemeOrPort) {
  make_app();
  struct Entry {
    const char* id;
    const char* base;
    bool token;
  };
  // Entries a and b differ in scheme, port and path yet share a host, so both must be found. Entry
  // c is matched in lower case but keeps its dot, so it answers to "files.example.com." alone.
  const Entry entries[] = {
      {"a", "https://files.example.com/api/", true},
      {"b", "http://files.example.com:8080", false},
      {"c", "https://FILES.example.com.:443", true},  // another host text: the trailing dot
      {"d", "files.example.com", true},               // no URL: only the whole text matches
      {"e", "https://other.example.com/", true},
  };
  app_->settings.write([&](settings::Settings& s) {
    s.accounts.clear();
    for (const auto& e : entries) {
      auto a = other_account(e.base);
      a.id = e.id;
      s.accounts.push_back(a);
    }
  });
  // Entry b stays without a token and must still be listed, with false in its second field.
  for (const auto& e : entries) {
    if (e.token) {
      ASSERT_TRUE(settings::store_token(e.id, "t"));
    }
  }
  struct Case {
    std::string host;
    std::vector<OriginAccount> want;
  };
  // The expected lists follow the order of the accounts in the settings. The state is kNoRuntime
  // throughout because no engine is started in this test.
  const std::vector<Case> cases = {
      {"files.example.com",
       {{"a", true, AuthState::kNoRuntime},
        {"b", false, AuthState::kNoRuntime},
        {"d", true, AuthState::kNoRuntime}}},
      {"files.example.com.", {{"c", true, AuthState::kNoRuntime}}},
      {"other.example.com", {{"e", true, AuthState::kNoRuntime}}},
      {"nothing.example.com", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(accounts_for_origin(*app_, c.host), c.want) << c.host;
  for (const auto& e : entries) settings::delete_token(e.id);
}

TEST_F(ProvisioningTest, TheSignInWindowAsksAndProvisionsLikeTheWebApp) {
  make_app();
  EXPECT_EQ(ok("sync_provisioning_request", "{}", "login", service_origin() + "/signin")["needed"],
            true);
  // The same window is refused when it shows a foreign page: the address decides, not the window's
  // name.
  EXPECT_EQ(error("sync_provisioning_request", "{}", "login", "https://example.com/signin"),
            kUntrustedOrigin);
  const std::string minted = service_.issue_token();
  const std::string device = service_.device_of(minted).id;
  // Built by hand because provision() would send page() as the address. The same arguments are
  // used for the refused and the accepted call, so the page is the one thing that differs.
  Json args = {{"token", minted}, {"deviceId", device}};
  EXPECT_EQ(error("provision_from_session", args.dump(), "login", "https://example.com/signin"),
            kUntrustedOrigin);
  EXPECT_FALSE(stored_token("work"));

  Json reply = ok("provision_from_session", args.dump(), "login", service_origin() + "/signin");
  EXPECT_EQ(reply["device_id"], device);
  EXPECT_EQ(stored_token("work"), minted);
  EXPECT_TRUE(has_runtime("work"));
  EXPECT_EQ(ok("sync_provisioning_request", "{}", "login", service_origin() + "/signin")["needed"],
            false);
}

TEST_F(ProvisioningTest, WhetherAnOriginNeedsAToken) {
  make_app();  // "work" on the fake service, no token yet
  Json reply = ask();
  // Compared as text; Json keeps insertion order, so the order of the keys is checked too.
  EXPECT_EQ(reply.dump(), Json({{"needed", true},
                                {"device_os", "linux"},
                                {"device_hostname", device_hostname()},
                                {"app_version", "0.3.0"}})
                              .dump());
  ASSERT_TRUE(settings::store_token("work", token_));
  EXPECT_EQ(ask()["needed"], false);  // a token and no runtime
  AccountRuntime work = start(account(), token_);
  EXPECT_EQ(ask()["needed"], false);
  // The token is still stored, but a running engine that reports it as refused puts the origin
  // back in need of one.
  set_auth_ok(work, false);
  EXPECT_EQ(ask()["needed"], true);
  // One working account of the host is enough.
  app_->settings.write(
      [&](settings::Settings& s) { s.accounts.push_back(other_account(service_.base_url())); });
  // "other" has a token and no runtime, which counts as working, so the answer turns to false
  // although "work" is still refused.
  ASSERT_TRUE(settings::store_token("other", token_));
  EXPECT_EQ(ask()["needed"], false);

  EXPECT_EQ(error("sync_provisioning_request", "{}", "main", "https://example.com/"),
            kUntrustedOrigin);
}

TEST_F(ProvisioningTest, AFreshInstallationFillsTheActiveAccount) {
  make_app();
  const std::string minted = service_.issue_token();
  const std::string device = service_.device_of(minted).id;
  // No account holds a token at this point, which is what makes the installation fresh: the token
  // goes into "work" instead of a new account.
  auto reply = provision(minted, device);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), Json({{"ok", true},
                                 {"device_id", device},
                                 {"scopes", {"files:read", "files:write", "files:lock"}}})
                               .dump());
  EXPECT_EQ(stored_token("work"), minted);
  settings::Settings s = app_->settings.copy();
  ASSERT_EQ(s.accounts.size(), 1u);
  // The stored address is the origin of the calling page, without the "/files?x=1" that page()
  // adds.
  EXPECT_EQ(s.accounts[0].api_base_url, service_origin());
  EXPECT_TRUE(has_runtime("work"));
  // Provisioning also creates one default subscription, made with the new token.
  EXPECT_EQ(service_.subscriptions(minted).size(), 1u);

  // The bridge's second call for the same page: ignored, nothing stored.
  const std::string again = service_.issue_token();
  // The reply repeats the device id and scopes of the request even though nothing is stored, so ok
  // being true does not prove that this token is in use.
  auto second = provision(again, "OTHER", R"(["files:read"])");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->dump(),
            Json({{"ok", true}, {"device_id", "OTHER"}, {"scopes", {"files:read"}}}).dump());
  EXPECT_EQ(stored_token("work"), minted);
  auto third = provision(again, "OTHER", "null");
  ASSERT_TRUE(third);
  // A null scopes comes back as an empty list, not as null.
  EXPECT_EQ((*third)["scopes"], Json::array());
  EXPECT_EQ(app_->settings.copy().accounts.size(), 1u);
}

TEST_F(ProvisioningTest, ATokenOnAnotherServerAddsANewAccount) {
  make_app();
  app_->settings.write([&](settings::Settings& s) {
    s.accounts.push_back(other_account("https://files.example.com/"));
  });
  // With a token held by "other", the installation is no longer fresh. "work" is left empty
  // although it is active and names this server, and a third account is added.
  ASSERT_TRUE(settings::store_token("other", "elsewhere"));
  const std::string minted = service_.issue_token();
  const std::string device = service_.device_of(minted).id;
  auto reply = provision(minted, device, R"(["files:read","files:write"])");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["scopes"], Json({"files:read", "files:write"}));
  // The new account takes the device id in lower case as its own id, and its token is stored under
  // that id.
  const std::string id = ovra_core::naming::to_lower(device);
  settings::Settings s = app_->settings.copy();
  ASSERT_EQ(s.accounts.size(), 3u);
  EXPECT_EQ(s.accounts[2].id, id);
  EXPECT_EQ(s.accounts[2].api_base_url, service_origin());
  // The label is the bare host, without scheme or port.
  EXPECT_EQ(s.accounts[2].label, "127.0.0.1");
  EXPECT_EQ(s.active_account, id);
  EXPECT_EQ(stored_token(id), minted);
  EXPECT_EQ(stored_token("other"), "elsewhere");
}

TEST_F(ProvisioningTest, ARejectedTokenIsReplacedOnItsOwnAccount) {
  make_app();
  app_->settings.write([&](settings::Settings& s) {
    s.accounts.push_back(other_account("https://files.example.com/"));
    // Another account is active, so the test can tell replacing the token of the page's own
    // account from filling the active one.
    s.active_account = "other";
    settings::load_active_account(s);
  });
  ASSERT_TRUE(settings::store_token("work", token_));
  ASSERT_TRUE(settings::store_token("other", "elsewhere"));
  {
    // The handle is dropped at the end of the block, but the refused state stays with the engine
    // that the app holds, and provisioning finds it there.
    AccountRuntime work = start(account(), token_);
    set_auth_ok(work, false);
  }
  const std::string minted = service_.issue_token();
  auto reply = provision(minted, service_.device_of(minted).id);
  ASSERT_TRUE(reply) << reply.error();
  settings::Settings s = app_->settings.copy();
  EXPECT_EQ(s.accounts.size(), 2u);
  // Replacing the token also makes its account the active one.
  EXPECT_EQ(s.active_account, "work");
  EXPECT_EQ(stored_token("work"), minted);
  EXPECT_EQ(stored_token("other"), "elsewhere");
  auto client = app_->active_client.copy();
  ASSERT_TRUE(client);
  // The active client must carry the new token; one still holding token_ would go on being
  // refused.
  EXPECT_EQ(client->token(), minted);
}

TEST_F(ProvisioningTest, RefusedCallersAndBadArgumentsStoreNothing) {
  make_app();
  const std::string minted = service_.issue_token();
  EXPECT_EQ(call("provision_from_session", Json({{"token", minted}, {"deviceId", "D"}}).dump(),
                 "main", "https://example.com/")
                .error(),
            kUntrustedOrigin);
  // A page without a host gets its own error, distinct from that of a host that is not trusted.
  EXPECT_EQ(call("provision_from_session", Json({{"token", minted}, {"deviceId", "D"}}).dump(),
                 "main", "about:blank")
                .error(),
            kCallerHasNoHost);
  // The page is a trusted one here, so the call gets as far as its arguments.
  EXPECT_EQ(error("provision_from_session", R"({"token":"t"})", "main", page()),
            "invalid args `deviceId` for command `provision_from_session`: command "
            "provision_from_session missing required key deviceId");
  EXPECT_TRUE(error("provision_from_session", R"({"token":"t","deviceId":"D","scopes":[1]})",
                    "main", page())
                  .starts_with("invalid args `scopes`"));
  // A device id that cannot name the account's files.
  ASSERT_TRUE(settings::store_token("other", "elsewhere"));
  // The paired "other" steers the call to adding an account, where the device id becomes the
  // account id. On a fresh installation "work" would be filled under its existing id.
  app_->settings.write([&](settings::Settings& s) {
    s.accounts.push_back(other_account("https://files.example.com/"));
  });
  EXPECT_EQ(provision(minted, "../../evil").error(), "invalid account id");
  EXPECT_FALSE(stored_token("work"));
  // The two are "work" and "other". The empty runtimes below cover all the failed calls above,
  // none of which may start an engine.
  EXPECT_EQ(app_->settings.copy().accounts.size(), 2u);
  EXPECT_TRUE(app_->runtimes.copy().empty());
}

TEST_F(ProvisioningTest, ATokenTheServerRefusesLeavesTheOriginInNeed) {
  make_app();
  const std::string minted = service_.issue_token();
  const std::string device = service_.device_of(minted).id;
  service_.revoke_token(minted);
  ovra_core::log::ScopedCapture log;
  auto reply = provision(minted, device);
  // The refusal surfaces while subscribing, which is logged but does not fail the command, so the
  // token stays stored.
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(log.contains("default subscription failed: unauthorized"));
  EXPECT_EQ(stored_token("work"), minted);
  // A stored token counts until an engine reports it refused; the failed subscription alone does
  // not ask the page for another.
  EXPECT_EQ(ask()["needed"], false);
  // Once the account's engine has been refused by the server, the page may provision again.
  auto runtime = app_->runtimes.read([](const auto& map) { return map.at("work"); });
  set_auth_ok(runtime, false);
  EXPECT_EQ(ask()["needed"], true);
}

class HealTest : public ProvisioningTest {
 protected:
  // Calls heal_web_session directly, not through the dispatcher, to pass in the time and a
  // navigation callback. Cooldowns can then be tested without waiting, and target addresses are
  // recorded instead of opened. The callback's empty result means success.
  CommandResult heal(HealClock::time_point at, std::string window = "main", std::string url = "") {
    commands::CommandContext c{app_, nullptr, std::move(window), url.empty() ? page() : url};
    return heal_web_session(c, at, [this](const std::string& target) {
      navigations_.push_back(target);
      return std::expected<void, std::string>();
    });
  }

  std::vector<std::string> navigations_;
  // Fixed once per test; the calls are placed at offsets from it.
  const HealClock::time_point t0_ = HealClock::now();
};

TEST_F(HealTest, SendsTheWindowToAFreshLoginOnceEveryThirtySeconds) {
  make_app();
  ASSERT_TRUE(settings::store_token("work", token_));
  ovra_core::log::ScopedCapture log;
  EXPECT_EQ(heal(t0_), true);
  ASSERT_EQ(navigations_.size(), 1u);
  EXPECT_TRUE(navigations_[0].starts_with(service_origin() + "/")) << navigations_[0];
  auto sent = service_.requests("POST", "api/v2/devices/web-login");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0].body), Json({{"redirect", nullptr}}));
  EXPECT_TRUE(log.contains("web session healed from the device token"));

  EXPECT_EQ(heal(t0_ + std::chrono::seconds(10)), false);
  EXPECT_TRUE(log.contains("web-session heal suppressed (cooldown)"));
  // The period belongs to the window, whichever trusted page asks.
  EXPECT_EQ(heal(t0_ + std::chrono::seconds(11), "main", "https://app.zeltoconnect.de/"), false);
  // One entry for each of the two suppressed calls, at 10 and 11 seconds.
  EXPECT_EQ(log.find("web-session heal suppressed (cooldown)").size(), 2u);
  EXPECT_EQ(heal(t0_ + std::chrono::seconds(29)), false);
  // The period runs from the heal at t0_, and its end is inclusive: 29 seconds is too early, 30 is
  // enough. Suppressed calls do not extend it, or the one at 29 seconds would block this one.
  EXPECT_EQ(heal(t0_ + std::chrono::seconds(30)), true);
  EXPECT_EQ(navigations_.size(), 2u);
}

TEST_F(HealTest, NothingIsDoneForOtherWindowsOrUntrustedPages) {
  make_app();
  ASSERT_TRUE(settings::store_token("work", token_));
  // Another window gets a plain false, whereas an untrusted page in "main" gets an error. Neither
  // may start a cooldown, as the empty map below shows.
  EXPECT_EQ(heal(t0_, "login"), false);
  EXPECT_EQ(heal(t0_, "main", "https://example.com/").error(), kUntrustedOrigin);
  EXPECT_TRUE(app_->heal_cooldowns.copy().empty());
  EXPECT_TRUE(navigations_.empty());
  // Through the dispatcher, from the login window.
  EXPECT_EQ(ok("web_session_heal", "{}", "login", page()), false);
}

TEST_F(HealTest, AttemptsThatFailStillArmTheCooldown) {
  make_app();
  // No account with a token.
  ovra_core::log::ScopedCapture log;
  // The attempt ends before any request is sent but still starts the period, so the next real
  // attempts are placed at 40, 80 and 120 seconds, each more than 30 after the last.
  EXPECT_EQ(heal(t0_), false);
  EXPECT_TRUE(log.contains("no provisioned account for this origin — not healing"));
  EXPECT_EQ(heal(t0_ + std::chrono::seconds(10)), false);
  EXPECT_EQ(service_.requests("POST", "api/v2/devices/web-login").size(), 0u);

  // A refused token.
  const std::string revoked = service_.issue_token();
  service_.revoke_token(revoked);
  ASSERT_TRUE(settings::store_token("work", revoked));
  EXPECT_EQ(heal(t0_ + std::chrono::seconds(40)), false);
  EXPECT_TRUE(log.contains("device token rejected during heal — sign-in required"));

  // A server fault.
  ASSERT_TRUE(settings::store_token("work", token_));
  service_.inject({.path = "api/v2/devices/web-login", .fault = {.status = 503}});
  EXPECT_EQ(heal(t0_ + std::chrono::seconds(80)), false);
  EXPECT_EQ(log.find("web-session heal failed: api error: 503 injected fault").size(), 1u);

  // A login address that is no absolute web address: an error, no navigation.
  for (const char* login_url : {"/relative", "file:///etc/passwd"}) {
    service_.clear_faults();
    service_.inject(
        {.path = "api/v2/devices/web-login",
         .fault = {.status = 200, .body = Json({{"data", {{"login_url", login_url}}}}).dump()}});
    // A bad login address is an error result, unlike the failures above, which give the value
    // false.
    EXPECT_FALSE(heal(t0_ + std::chrono::seconds(120)).has_value()) << login_url;
    // Ten seconds later the reply is the value false again, not an error, which shows that the
    // call was suppressed before reaching the faulty address.
    EXPECT_EQ(heal(t0_ + std::chrono::seconds(130)), false);  // armed all the same
    service_.clear_faults();
    // Both passes use the same times. Without this reset, the second one at 120 seconds would fall
    // within the period started by the first and never see its own address.
    app_->heal_cooldowns.set({});
  }
  EXPECT_TRUE(navigations_.empty());
}

TEST_F(HealTest, TheFirstAccountOfTheHostWithATokenIsUsed) {
  make_app();
  // A token of its own lets the Authorization header below tell which account was used.
  const std::string second = service_.issue_token();
  app_->settings.write([&](settings::Settings& s) {
    s.accounts.insert(s.accounts.begin(), other_account(service_.base_url()));
  });
  // "other" comes first but has no token; "work" has.
  ASSERT_TRUE(settings::store_token("work", second));
  EXPECT_EQ(heal(t0_), true);
  auto sent = service_.requests("POST", "api/v2/devices/web-login");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + second);
}

}  // namespace
}  // namespace app::commands
