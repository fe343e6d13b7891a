/*
 * Turns autostart on and off in a scratch directory and inspects the desktop entry that results.
 * The fixture redirects XDG_CONFIG_HOME before each test body, so entries land under root_, and
 * puts the variable back afterwards. Expected lines are searched as raw text with their newlines,
 * which pins down whole lines rather than fragments.
 */
#include "shell/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace shell::autostart {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("OVRA_TEST_TMP");
    root_ = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / "autostart-test";
    // Clears what an interrupted run may have left, since the first test expects no entry at the
    // start.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // old_ stays empty when the variable was unset, so TearDown can unset it again instead of
    // leaving it as an empty string.
    if (old != nullptr) old_ = old;
    setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    if (old_) {
      setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_;
  std::optional<std::string> old_;
};

TEST_F(AutostartTest, EnableWritesAnEntryWithoutArguments) {
  EXPECT_FALSE(is_enabled("de.example.app"));
  ASSERT_TRUE(enable({"de.example.app", "Zelto Connect", "/opt/zelto/Zelto Connect"}).has_value());
  EXPECT_TRUE(is_enabled("de.example.app"));
  EXPECT_EQ(entry_path("de.example.app"), root_ / "autostart" / "de.example.app.desktop");
  std::string text = read_file(entry_path("de.example.app"));
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("\nName=Zelto Connect\n"), std::string::npos);
  // The whole path, quoted, and nothing after it.
  EXPECT_NE(text.find("\nExec=\"/opt/zelto/Zelto Connect\"\n"), std::string::npos);

  ASSERT_TRUE(disable("de.example.app").has_value());
  EXPECT_FALSE(is_enabled("de.example.app"));
  EXPECT_TRUE(disable("de.example.app").has_value());  // absent is fine
}

TEST_F(AutostartTest, SpecialCharactersStayInsideTheEntry) {
  ASSERT_TRUE(enable({"app", "Name\nExec=/bin/evil", "/opt/a \"b\" $c %f\\d"}).has_value());
  std::string text = read_file(entry_path("app"));
  // The name holds a real newline, and the file must hold a backslash and an n instead. The
  // would-be second Exec line thus remains part of the Name value.
  EXPECT_NE(text.find("\nName=Name\\nExec=/bin/evil\n"), std::string::npos);
  // Quotes, the dollar sign and the backslash each gain a backslash, while the percent sign is
  // doubled: %f\d is written as %%f\\d.
  EXPECT_NE(text.find("\nExec=\"/opt/a \\\"b\\\" \\$c %%f\\\\d\"\n"), std::string::npos);
  EXPECT_EQ(text.find("\nExec=/bin/evil"), std::string::npos);
}

TEST_F(AutostartTest, RefusesBadInput) {
  EXPECT_FALSE(enable({"../escape", "x", "/bin/true"}).has_value());
  EXPECT_FALSE(enable({"", "x", "/bin/true"}).has_value());
  EXPECT_FALSE(enable({"app", "x", "relative/path"}).has_value());
  EXPECT_FALSE(disable("a/b").has_value());
  // Joined to the autostart directory, "../escape" would land one level up, directly in root_.
  EXPECT_FALSE(std::filesystem::exists(root_ / "escape.desktop"));
}

}  // namespace
}  // namespace shell::autostart
