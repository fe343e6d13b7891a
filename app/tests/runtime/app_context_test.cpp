/*
 * Checks a context template built on small fake handle types, so its slots, its per-host heal
 * cooldown and its locking can be seen without live clients. Tests make their own context through
 * create() and reach its state through copy(), set(), read() and write(). The last group passes a
 * context, or none, to the token listing and works in a scratch home, because stored tokens
 * outlive a single context.
 */
#include "app/runtime/app_context.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/settings/token_store.h"
#include "test_env.h"

namespace app {
namespace {

struct FakeStore {
  int id = 0;
};
struct FakeClient {
  std::string base;
};
// Copying this struct copies the pointer and not the int, so a write through one copy is visible
// through the others.
struct FakeEngine {
  std::shared_ptr<int> shared = std::make_shared<int>(0);
};
struct FakeRuntime {
  FakeClient client;
  FakeEngine engine;
  FakeStore store;
};
struct FakeHandles {
  using Store = FakeStore;
  using ApiClient = FakeClient;
  using Engine = FakeEngine;
  using AccountRuntime = FakeRuntime;
};
using Context = BasicAppContext<FakeHandles>;

settings::Settings two_accounts() {
  settings::Settings s;
  for (const char* id : {"c1", "c2"}) {
    settings::AccountSettings a;
    a.id = id;
    a.label = std::string("L") + id;
    s.accounts.push_back(a);
  }
  s.active_account = "c2";
  return s;
}

TEST(AppContextTest, StartsWithTheSettingsAndEveryOtherSlotEmpty) {
  auto ctx = Context::create(two_accounts());
  EXPECT_EQ(ctx->settings.copy(), two_accounts());
  EXPECT_FALSE(ctx->active_store.copy());
  EXPECT_FALSE(ctx->active_client.copy());
  EXPECT_FALSE(ctx->active_engine.copy());
  EXPECT_TRUE(ctx->runtimes.copy().empty());
  EXPECT_TRUE(ctx->heal_cooldowns.copy().empty());
}

TEST(AppContextTest, HandlesCopiedOutShareTheirObjectAndOutliveTheSlot) {
  auto ctx = Context::create({});
  // The empty braces leave the engine to its own initializer, a fresh int of 0, while the 7 lands
  // in store.id.
  FakeRuntime runtime{{"http://x"}, {}, {7}};
  ctx->runtimes.write([&](auto& map) { map.emplace("c1", runtime); });
  ctx->active_engine.set(runtime.engine);
  std::optional<FakeEngine> copy = ctx->active_engine.copy();
  ctx->active_engine.set(std::nullopt);
  ASSERT_TRUE(copy);
  *copy->shared = 5;
  EXPECT_EQ(*runtime.engine.shared, 5);
  ctx->runtimes.read([](const auto& map) { EXPECT_EQ(map.at("c1").store.id, 7); });
  ctx->runtimes.write([](auto& map) { map.clear(); });
  EXPECT_TRUE(ctx->runtimes.copy().empty());
}

TEST(AppContextTest, WebSessionHealCooldownPerHost) {
  auto ctx = Context::create({});
  const auto t0 = HealClock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(ctx->try_begin_heal("app.test", t0));
  // Traced for app.test: granted at 0 s, refused at 10 s, granted at 31 s, refused at 60 s (29 s
  // later), granted at 61 s. A refused call must not restart the window, or the 31 s and 61 s
  // calls would fail.
  EXPECT_FALSE(ctx->try_begin_heal("app.test", t0 + std::chrono::seconds(10)));
  EXPECT_TRUE(ctx->try_begin_heal("other.test", t0 + std::chrono::seconds(10)));
  EXPECT_TRUE(ctx->try_begin_heal("app.test", t0 + std::chrono::seconds(31)));
  EXPECT_FALSE(ctx->try_begin_heal("app.test", t0 + std::chrono::seconds(60)));
  EXPECT_TRUE(ctx->try_begin_heal("app.test", t0 + std::chrono::seconds(61)));  // exactly 30 s
}

TEST(AppContextTest, FieldsAreIndependentlyLockedForConcurrentUse) {
  auto ctx = Context::create({});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([ctx, t] {
      for (int i = 0; i < 200; ++i) {
        ctx->runtimes.write([&](auto& map) { map["r" + std::to_string(t)].store.id = i; });
        ctx->active_store.set(FakeStore{i});
        // The increment runs inside write(), so reading and storing share one lock and 4 threads
        // times 200 rounds add exactly 800. A copy() followed by a set() could lose steps.
        ctx->settings.write([](settings::Settings& s) { ++s.poll_interval_secs; });
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ctx->runtimes.copy().size(), 4u);
  EXPECT_EQ(ctx->settings.copy().poll_interval_secs, settings::kDefaultPollIntervalSecs + 800);
}

class AccountsWithTokenTest : public testing::ScratchHome {
 protected:
  void TearDown() override {
    settings::delete_token("c1");
    settings::delete_token("c2");
  }
};

TEST_F(AccountsWithTokenTest, NoStateNoListing) {
  EXPECT_FALSE(settings::accounts_with_token<Context>(nullptr));
  EXPECT_EQ(settings::account_signature(settings::accounts_with_token<Context>(nullptr)), "");
}

TEST_F(AccountsWithTokenTest, ListsPairedAccountsUnderTheSettingsLock) {
  settings::delete_token("c1");
  settings::delete_token("c2");
  auto ctx = Context::create(two_accounts());
  // With no token stored the result still has a value, an empty list plus the active id, which
  // sets it apart from the empty optional given for a null context.
  EXPECT_EQ(settings::accounts_with_token(ctx.get()), (settings::PairedAccounts{{}, "c2"}));
  ASSERT_TRUE(settings::store_token("c2", "tok"));
  EXPECT_EQ(settings::accounts_with_token(ctx.get()),
            (settings::PairedAccounts{{{"c2", "Lc2"}}, "c2"}));
}

}  // namespace
}  // namespace app
