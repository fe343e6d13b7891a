// The application's context: `BasicAppContext` (app_context.h) over the store, API client, engine
// and account runtime this program runs. Named once here, so that what holds or reads the context
// (the sync root's provider, the account runtimes, the commands) needs nothing above it.
//
// Thread safety: see app_context.h.
#pragma once

#include "app/runtime/account_runtime.h"
#include "app/runtime/app_context.h"
#include "ovra_api/client.h"
#include "ovra_state/store.h"
#include "ovra_sync/engine.h"

namespace app {

struct Handles {
  using Store = ovra_state::Store;
  using ApiClient = ovra_api::ApiClient;
  using Engine = ovra_sync::Engine;
  using AccountRuntime = app::AccountRuntime;
};
using AppContext = BasicAppContext<Handles>;

}  // namespace app
