// Adding an account: pairing by code against the fake service, and the common end of every
// pairing with its choice of account.

#include "app/commands/pairing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "account_fixture.h"
#include "app/base/paths.h"
#include "ovra_core/log.h"
#include "ovra_core/naming.h"

namespace app::commands {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using Json = nlohmann::ordered_json;

// Fixture for adding accounts. The helpers look at what a pairing leaves behind, in the settings
// file and on the fake service, and not only at the command's reply.
class PairingTest : public testing::AccountTest {
 protected:
  // Reads the file and not the application's state, so a test sees what was really saved. A file
  // that cannot be decoded is recorded as a failure and gives default settings.
  settings::Settings saved_settings() const {
    auto s = settings::Settings::decode(read_file(app_dir() / "settings.json"));
    EXPECT_TRUE(s.has_value());
    return s.value_or(settings::Settings{});
  }

  // The host name "box" is what paired_device() searches for, so the two have to be changed
  // together.
  std::string pair_args(std::string_view code, bool new_account) const {
    Json args = {{"code", code},
                 {"apiBaseUrl", service_.base_url()},
                 {"hostname", "box"},
                 {"newAccount", new_account}};
    return args.dump();
  }

  // The only device the service paired by code (not the fixture's own token).
  std::optional<ovra_fake::DeviceInfo> paired_device() const {
    for (const auto& d : service_.devices()) {
      if (d.device_hostname == "box") return d;
    }
    return std::nullopt;
  }
};

TEST(DeviceHostnameTest, EnvironmentThenSystemThenDefault) {
  std::array<char, 256> buf{};
  // The zeroed buffer and the length one short of its size keep the name terminated even when
  // gethostname cuts it off.
  ASSERT_EQ(::gethostname(buf.data(), buf.size() - 1), 0);
  const std::string system = buf[0] != '\0' ? buf.data() : "Desktop";
  struct Case {
    const char* env;  // nullptr: unset
    std::string want;
  };
  // The bytes \xff\xfe are not valid UTF-8, so the variable is passed over as if it were unset. An
  // empty value, in contrast, is taken as it is.
  const Case cases[] = {
      {"build-box", "build-box"},
      {"", ""},  // set but empty still counts
      {"\xff\xfe", system},
      {nullptr, system},
  };
  for (const auto& c : cases) {
    ScopedEnv env("HOSTNAME", c.env);
    EXPECT_EQ(device_hostname(), c.want) << (c.env ? c.env : "(unset)");
  }
}

TEST_F(PairingTest, NewAccountByCode) {
  make_app();
  service_.set_pairing_code("ABCD-1234");
  ovra_core::log::ScopedCapture log;
  // The service knows the code without the tab, space and line end, so pairing succeeds only if
  // these are stripped first.
  Json reply = ok("pair_device", pair_args(" \tABCD-1234\n", true));

  auto device = paired_device();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->device_os, "linux");
  EXPECT_EQ(device->app_version, "0.3.0");
  EXPECT_EQ(reply.dump(), Json({{"ok", true},
                                {"device_id", device->id},
                                {"scopes", {"files:read", "files:write", "files:lock"}}})
                              .dump());

  // The account's id is the device's id in lower case, while the reply above keeps the server's
  // spelling. The check that they differ makes sure that the conversion is really put to the test.
  const std::string id = ovra_core::naming::to_lower(device->id);
  ASSERT_NE(id, device->id);  // the server's ids are upper case
  settings::Settings saved = saved_settings();
  // The fixture's own account stays first, and the new one is appended.
  ASSERT_EQ(saved.accounts.size(), 2u);
  const settings::AccountSettings& added = saved.accounts[1];
  EXPECT_EQ(added.id, id);
  // No label was given, so the host of the server's address serves as label and also names the
  // account's folder below the default sync folder.
  EXPECT_EQ(added.label, "127.0.0.1");
  EXPECT_EQ(added.api_base_url, service_.base_url());
  EXPECT_EQ(added.sync_root, paths::default_sync_folder() / "127.0.0.1");
  ASSERT_EQ(added.mappings.size(), 1u);
  EXPECT_EQ(added.mappings[0].local_path, added.sync_root);
  // The new account becomes the active one, and the general sync root follows its folder.
  EXPECT_EQ(saved.active_account, id);
  EXPECT_EQ(saved.sync_root, added.sync_root);

  auto token = stored_token(id);
  ASSERT_TRUE(token);
  // The stored token is the one issued to this device, not the fixture's.
  EXPECT_EQ(service_.device_of(*token).id, device->id);
  auto subs = service_.subscriptions(*token);
  // Pairing leaves one default subscription behind, without a folder and with subfolders included.
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_FALSE(subs[0].folder_ulid);
  EXPECT_TRUE(subs[0].include_subfolders);
  EXPECT_TRUE(has_runtime(id));
  EXPECT_TRUE(app_->active_engine.copy());
  EXPECT_FALSE(log.contains("default subscription failed: not found"));
  // The token reaches no log line.
  for (const auto& e : log.events()) EXPECT_EQ(e.message.find(*token), std::string::npos);
}

TEST_F(PairingTest, FailuresChangeNothing) {
  make_app();
  service_.set_pairing_code("GOOD");
  struct Case {
    std::string args;
    std::string error_prefix;
    std::optional<ovra_fake::FaultRule> fault;
  };
  const std::string base = service_.base_url();
  // An error shows the message of a JSON body ("boom") or otherwise the body itself ("<html>").
  // The 201 answer fails despite its status, because its data holds a token and nothing else. The
  // last two cases fail in decoding the arguments, before a server is involved.
  const std::vector<Case> cases = {
      {R"({"code":"WRONG","apiBaseUrl":")" + base + R"("})", "api error: 422 ", std::nullopt},
      {R"({"code":"GOOD","apiBaseUrl":")" + base + R"("})", "unauthorized",
       ovra_fake::FaultRule{.path = "api/v2/devices/pair", .fault = {.status = 401}}},
      {R"({"code":"GOOD","apiBaseUrl":")" + base + R"("})", "api error: 500 boom",
       ovra_fake::FaultRule{.path = "api/v2/devices/pair",
                            .fault = {.status = 500, .body = R"({"message":"boom"})"}}},
      {R"({"code":"GOOD","apiBaseUrl":")" + base + R"("})", "api error: 502 <html>",
       ovra_fake::FaultRule{.path = "api/v2/devices/pair",
                            .fault = {.status = 502, .body = "<html>"}}},
      {R"({"code":"GOOD","apiBaseUrl":")" + base + R"("})", "json",
       ovra_fake::FaultRule{.path = "api/v2/devices/pair",
                            .fault = {.status = 201, .body = R"({"data":{"token":"t"}})"}}},
      {R"({"code":"GOOD","apiBaseUrl":"http://127.0.0.1:1/"})", "network: ", std::nullopt},
      {R"({"code":"GOOD","apiBaseUrl":"not a url"})", "bad url: ", std::nullopt},
      {R"({"apiBaseUrl":"x"})",
       "invalid args `code` for command `pair_device`: command pair_device missing required key "
       "code",
       std::nullopt},
      {R"({"code":"GOOD","newAccount":"yes"})", "invalid args `newAccount`", std::nullopt},
  };
  // Taken once before the loop, so a change made by any of the cases would also show in those
  // after it.
  const settings::Settings before = app_->settings.copy();
  for (const auto& c : cases) {
    service_.clear_faults();
    if (c.fault) service_.inject(*c.fault);
    std::string e = error("pair_device", c.args);
    EXPECT_TRUE(e.starts_with(c.error_prefix)) << c.args << " -> " << e;
    EXPECT_EQ(app_->settings.copy(), before) << c.args;
    // No settings file may appear either: pairing must fail before it saves anything.
    EXPECT_FALSE(std::filesystem::exists(app_dir() / "settings.json")) << c.args;
    EXPECT_TRUE(app_->runtimes.copy().empty()) << c.args;
  }
  // The code was never used up by a failed attempt on this side.
  service_.clear_faults();
  EXPECT_EQ(ok("pair_device", R"({"code":"GOOD","apiBaseUrl":")" + base + R"("})")["ok"], true);
}

TEST_F(PairingTest, RePairReplacesTheRunningRuntimeOfTheActiveAccount) {
  start_runtime(std::chrono::hours(1));
  const std::string old_token = token_;
  ASSERT_TRUE(settings::store_token("work", old_token));
  // The closed signal and the loop are held separately, so they can still be asked after the old
  // runtime is gone.
  auto old_closed = runtime_->store.closed_signal();
  auto old_loop = runtime_->loop;
  runtime_.reset();  // only the application state holds the old runtime now
  service_.set_pairing_code("AGAIN");

  // No apiBaseUrl: the active account's server.
  Json reply = ok("pair_device", R"({"code":"AGAIN","label":"ignored"})");
  EXPECT_EQ(reply["ok"], true);
  // By the time the reply arrives, the old runtime has ended completely, with its store closed and
  // its loop finished. Old and new runtime thus do not work on the same account side by side.
  EXPECT_TRUE(old_closed->is_set());
  ASSERT_TRUE(old_loop);
  EXPECT_TRUE(old_loop->finished());
  auto token = stored_token("work");
  ASSERT_TRUE(token);
  EXPECT_NE(*token, old_token);
  settings::Settings saved = saved_settings();
  ASSERT_EQ(saved.accounts.size(), 1u);
  // The label from the arguments does not rename an existing account that has one, and its sync
  // root stays as well.
  EXPECT_EQ(saved.accounts[0].label, "Work");
  EXPECT_EQ(saved.accounts[0].sync_root, sync_root());
  EXPECT_EQ(saved.active_account, "work");
  auto active = app_->active_client.copy();
  ASSERT_TRUE(active);
  // The active client must have been replaced too, or requests would go on with the old token.
  EXPECT_EQ(active->token(), *token);
  EXPECT_TRUE(has_runtime("work"));
}

TEST_F(PairingTest, ChoiceOfTheAccountToComplete) {
  // finish_pairing with the new-account flag clear, on a server of another host.
  const std::string other_host = "http://localhost:" + std::to_string(service_.port()) + "/";
  struct Case {
    std::optional<std::string> active;
    std::vector<std::string> ids;
    std::string label;  // of the first account
    std::string error;  // "" for success
    std::string completed;
    std::string label_after;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"primary"}, "127.0.0.1", "", "primary", "localhost"},
      {"work", {"x", "work"}, "My files", "", "work", "My files"},
      {"work", {"work"}, "  ", "", "work", "localhost"},
      {std::nullopt, {"work"}, "127.0.0.1", "active account missing", "", ""},
      {"gone", {"work"}, "127.0.0.1", "active account missing", "", ""},
      {std::nullopt, {}, "", "active account missing", "", ""},
  };
  for (const auto& c : cases) {
    make_app();
    app_->settings.write([&](settings::Settings& s) {
      s.accounts.clear();
      for (const auto& id : c.ids) {
        auto a = account();
        a.id = id;
        a.label = c.label;
        s.accounts.push_back(a);
      }
      s.active_account = c.active;
    });
    const settings::Settings before = app_->settings.copy();
    auto result = finish_pairing(nullptr, app_,
                                 PairingInput{.api_base_url = other_host,
                                              .token = service_.issue_token(),
                                              .device_id = "DEV1",
                                              .scopes = {"files:read"},
                                              .label = "unused",
                                              .new_account = false});
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      // A refused pairing leaves the settings as they were.
      EXPECT_EQ(app_->settings.copy(), before);
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (PairResult{true, "DEV1", {"files:read"}}));
    settings::Settings s = app_->settings.copy();
    EXPECT_EQ(s.accounts.size(), c.ids.size());
    auto it = std::find_if(s.accounts.begin(), s.accounts.end(),
                           [&](const auto& a) { return a.id == c.completed; });
    ASSERT_NE(it, s.accounts.end());
    EXPECT_EQ(it->api_base_url, other_host);
    EXPECT_EQ(it->label, c.label_after);
    EXPECT_EQ(it->sync_root, sync_root());
    // Completing an account does not make it active: in the "primary" case active_account stays
    // unset.
    EXPECT_EQ(s.active_account, c.active);
    EXPECT_TRUE(has_runtime(c.completed));
    // Each successful round starts a runtime and stores a token. They are cleared by hand, so that
    // the next round begins without them.
    app_->active_engine.set(std::nullopt);
    app_->active_store.set(std::nullopt);
    app_->active_client.set(std::nullopt);
    app_->runtimes.set({});
    settings::delete_token(c.completed);
  }
}

TEST_F(PairingTest, NewAccountIdsThatCannotNameFilesAreRefused) {
  make_app();
  const settings::Settings before = app_->settings.copy();
  // The id comes from the server and must serve as a file name. Path separators of either kind, a
  // step to the parent directory, a control character and an empty id are therefore refused.
  for (const char* id : {"../evil", "a/b", "a\\b", "x\x01y", ""}) {
    auto result = finish_pairing(nullptr, app_,
                                 PairingInput{.api_base_url = service_.base_url(),
                                              .token = "secret",
                                              .device_id = id,
                                              .new_account = true});
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error(), "invalid account id");
    EXPECT_EQ(app_->settings.copy(), before);
  }
  // The refusal comes before anything is saved or started.
  EXPECT_FALSE(std::filesystem::exists(app_dir() / "settings.json"));
  EXPECT_TRUE(app_->runtimes.copy().empty());
}

TEST_F(PairingTest, TheSameDeviceTwiceKeepsOneAccount) {
  make_app();
  const std::string first = service_.issue_token();
  const std::string second = service_.issue_token();
  // Two pairings with the same device id but different tokens; only the second brings a label.
  for (const auto& [token, label] : {std::pair{first, std::optional<std::string>()},
                                     std::pair{second, std::optional<std::string>("Büro")}}) {
    auto result = finish_pairing(nullptr, app_,
                                 PairingInput{.api_base_url = service_.base_url(),
                                              .token = token,
                                              .device_id = "DEV-Ä1",
                                              .label = label,
                                              .new_account = true});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->device_id, "DEV-Ä1");
  }
  settings::Settings s = saved_settings();
  // The fixture's account and a single one for both pairings: the second finds the account of the
  // first by its id and updates it.
  ASSERT_EQ(s.accounts.size(), 2u);
  // Lower-casing reaches beyond ASCII: "DEV-Ä1" becomes "dev-ä1". The reply still carries the
  // original spelling.
  EXPECT_EQ(s.accounts[1].id, "dev-ä1");
  EXPECT_EQ(s.accounts[1].label, "Büro");
  EXPECT_EQ(s.active_account, "dev-ä1");
  EXPECT_EQ(stored_token("dev-ä1"), second);
  // The first pairing's runtime was replaced, not joined by a second one, and the active client
  // uses the newer token.
  EXPECT_EQ(app_->runtimes.copy().size(), 1u);
  auto client = app_->active_client.copy();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->token(), second);
}

TEST_F(PairingTest, AFailedSubscriptionIsOnlyAWarning) {
  make_app();
  // Only the subscription request is made to fail; the rest of the pairing meets a working
  // service.
  service_.inject({.method = "PUT", .path = "api/v2/sync/subscriptions", .fault = {.status = 404}});
  ovra_core::log::ScopedCapture log;
  auto result = finish_pairing(nullptr, app_,
                               PairingInput{.api_base_url = service_.base_url(),
                                            .token = token_,
                                            .device_id = "D2",
                                            .label = "  spaced  ",
                                            .new_account = true});
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(log.contains("default subscription failed: not found", "ZeltoConnect::commands"));
  EXPECT_TRUE(has_runtime("d2"));
  // A given label is kept as it is, blanks included, unlike the pairing code, which is trimmed.
  EXPECT_EQ(app_->settings.copy().accounts.back().label, "  spaced  ");
}

}  // namespace
}  // namespace app::commands
