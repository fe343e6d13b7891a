// The update check's decisions and log lines against a local HTTPS release host.
#include <gtest/gtest.h>

#include "app/tray/updater.h"
#include "gui_app.h"
#include "ovra_core/log.h"
#include "update_test_support.h"

namespace app::updater {
namespace {

namespace fs = std::filesystem;
using update::testing::KeyPair;

// Drives update checks against a local release host, with asking, reporting, starting and exiting
// replaced by hooks that record into the fixture. A test publishes a manifest and a zip, calls
// check_and_prompt with a fixed answer and then reads the recorded lists, the exit count and the
// log. The constructor lays out an installed 0.3.0 with a "current" link, which an accepted update
// moves. One test runs the repeating loop instead of a single check.
class UpdaterLoopTest : public ::testing::Test {
 protected:
  UpdaterLoopTest() : dir_(testing::gui_scratch("updater")), host_(dir_), keys_(KeyPair::make()) {
    update::testing::write_file(dir_ / "prefix/versions/0.3.0/bin/zelto-connect", "old");
    // The link target is relative to the prefix folder, so a finished update reads back as
    // "versions/0.4.0" and not as a full path.
    fs::create_directory_symlink("versions/0.3.0", dir_ / "prefix/current");
    app_ = testing::make_gui_app("updater-app");
  }

  // The version and the program path must both name the 0.3.0 folder laid out in the constructor.
  // Releases count as genuine only when signed with keys_.
  update::Config config() const {
    return {.endpoint = host_.url("latest.json"),
            .public_key = keys_.public_key_config(),
            .current_version = "0.3.0",
            .ca_file = host_.ca_file(),
            .program = dir_ / "prefix/versions/0.3.0/bin/zelto-connect",
            .relative_program = "bin/zelto-connect"};
  }
  // The values are pasted into the JSON without escaping, so none may contain a quote or a
  // backslash.
  void publish(const std::string& version, const std::string& zip, const std::string& sig) {
    host_.put("latest.json", R"({"version":")" + version +
                                 R"(","platforms":{"linux-x86_64":{"url":")" + host_.url("a.zip") +
                                 R"(","signature":")" + sig + R"("}}})");
    host_.put("a.zip", zip);
  }
  std::string release() { return update::testing::make_zip(dir_, {{"bin/zelto-connect", "new"}}); }

  // Members are built in this order and host_ is built from dir_, so dir_ must stay above it.
  fs::path dir_;
  update::testing::ReleaseHost host_;
  KeyPair keys_;
  testing::GuiApp app_;
  std::vector<std::string> asked_, reported_, launched_;
  int exits_ = 0;

  // The hooks hold this fixture, so whatever keeps them must end before the test does. Exiting is
  // only counted, which lets the test go on to check the rest.
  Hooks hooks(bool answer) {
    Hooks h;
    h.ask = [this, answer](const update::Offer& o) {
      asked_.push_back(dialog_message(o.version, o.current_version));
      return answer;
    };
    h.report_failure = [this](const update::Offer&, const std::string& e) {
      reported_.push_back(e);
    };
    h.launch = [this](const fs::path& p) -> std::expected<void, std::string> {
      launched_.push_back(p.string());
      return {};
    };
    h.exit_program = [this] { ++exits_; };
    return h;
  }
};

TEST_F(UpdaterLoopTest, DialogText) {
  EXPECT_EQ(dialog_message("0.4.0", "0.3.0"),
            "Zelto Connect 0.4.0 ist verfügbar (installiert: 0.3.0).\n"
            "Jetzt herunterladen und installieren?");
}

TEST_F(UpdaterLoopTest, NoNewerVersionOnlyLogsAtDebug) {
  // The same version as config() reports, so the check must stop before asking; the answer "yes"
  // would otherwise let it go on.
  publish("0.3.0", "x", "s");
  ovra_core::log::ScopedCapture logs;
  ASSERT_TRUE(check_and_prompt(*app_, config(), hooks(true)));
  EXPECT_TRUE(asked_.empty());
  EXPECT_TRUE(logs.contains("no update available", "ZeltoConnect::updater"));
}

TEST_F(UpdaterLoopTest, DeclinedOfferInstallsNothing) {
  auto zip = release();
  publish("0.4.0", zip, keys_.sign_config(zip, "0.4.0"));
  ovra_core::log::ScopedCapture logs;
  ASSERT_TRUE(check_and_prompt(*app_, config(), hooks(false)));
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_TRUE(asked_[0].starts_with("Zelto Connect 0.4.0 ist verfügbar (installiert: 0.3.0)."));
  EXPECT_EQ(*logs.find("update deferred by user")[0].field("version"), "\"0.4.0\"");
  EXPECT_TRUE(launched_.empty());
  EXPECT_EQ(exits_, 0);
}

TEST_F(UpdaterLoopTest, AcceptedOfferIsInstalledStartedAndThisProgramEnds) {
  auto zip = release();
  publish("0.4.0", zip, keys_.sign_config(zip, "0.4.0"));
  ovra_core::log::ScopedCapture logs;
  ASSERT_TRUE(check_and_prompt(*app_, config(), hooks(true)));
  EXPECT_EQ(launched_.size(), 1u);
  EXPECT_EQ(exits_, 1);
  EXPECT_TRUE(logs.contains("update download finished"));
  EXPECT_FALSE(logs.find("update download progress").empty());
  EXPECT_TRUE(logs.contains("update installed"));
  EXPECT_EQ(fs::read_symlink(dir_ / "prefix/current"), fs::path("versions/0.4.0"));
}

TEST_F(UpdaterLoopTest, AFailedInstallIsReportedAndTheProgramKeepsRunning) {
  // Signed with a key that config() does not know: the user has accepted, yet nothing may be
  // started and the program must not end.
  auto zip = release();
  auto other = KeyPair::make();
  publish("0.4.0", zip, other.sign_config(zip, "0.4.0"));
  auto r = check_and_prompt(*app_, config(), hooks(true));
  ASSERT_FALSE(r);
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_NE(reported_[0].find("another key"), std::string::npos);
  EXPECT_TRUE(launched_.empty());
  EXPECT_EQ(exits_, 0);
}

TEST_F(UpdaterLoopTest, TheLoopLogsAFailedCheckAndWaitsForTheNextCycle) {
  auto c = config();
  // Plain http: the logged error must mention https, so a mere connection failure would not pass.
  c.endpoint = "http://127.0.0.1:1/latest.json";
  ovra_core::log::ScopedCapture logs;
  {
    // No initial delay makes the first check run at once, and the six hour interval leaves room
    // for just one warning.
    auto loop =
        start_run_loop(*app_, c, std::chrono::milliseconds(0), std::chrono::hours(6), hooks(true));
    ASSERT_TRUE(testing::wait_for([&] {
      return logs.contains("update check failed; retrying next cycle", "ZeltoConnect::updater");
    }));
  }  // stopping the loop does not wait out the six hours
  auto warn = logs.find("update check failed; retrying next cycle");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].field("error")->find("https"), std::string::npos);
}

}  // namespace
}  // namespace app::updater
