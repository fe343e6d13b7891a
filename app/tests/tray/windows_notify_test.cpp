#include "app/tray/windows_notify.h"

#include <gtest/gtest.h>

#include "app/cloud_files/windows_cfapi.h"
#include "ovra_core/log.h"

namespace app::windows_notify {
namespace {

TEST(XmlEscapeTest, EscapesElementContentOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"a < b > c & d", "a &lt; b &gt; c &amp; d"},
      {"&lt;", "&amp;lt;"},
      {"\"quoted\" and 'single'", "\"quoted\" and 'single'"},
      {"<b>&amp;</b>", "&lt;b&gt;&amp;amp;&lt;/b&gt;"},
      {"Grüße ✓", "Grüße ✓"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_escape(c.in), c.out) << c.in;
}

TEST(ToastPermissionTest, GrantedWithoutIdentityAndWithoutALogLine) {
  windows_cfapi::set_package_full_name_for_testing(std::nullopt);
  ovra_core::log::ScopedCapture logs;
  EXPECT_EQ(toast_permission(), "granted");
  EXPECT_TRUE(logs.events().empty());
}

TEST(ToastPermissionTest, AnUnreadableSettingReadsGranted) {
  windows_cfapi::set_package_full_name_for_testing("Quorvane.ZeltoConnect_1.0.0.0_x64__test");
  ovra_core::log::ScopedCapture logs;
  EXPECT_EQ(toast_permission(), "granted");
  windows_cfapi::set_package_full_name_for_testing(std::nullopt);
  auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].message.starts_with("toast setting unreadable: "));
  EXPECT_EQ(events[0].level, ovra_core::log::Level::kDebug);
}

TEST(AppHandleTest, NoneBeforeInit) { EXPECT_EQ(app_handle(), nullptr); }

}  // namespace
}  // namespace app::windows_notify
