// The local-delete pass: carries the local deletions that the mass-delete guard releases to the
// server.
//
// Each released deletion whose file is still absent is sent as one DELETE request, in queue order;
// the item's row goes once the server accepted it. A failed request is queued in the guard again
// (and retried after another hold). A rejected login pauses the engine, marks the login invalid and
// puts the released deletions that were not sent back into the guard's queue, so they go out once
// the account works again. A blocking alert of the guard (unreachable sync root, trip) or the
// rejected login becomes the engine's last error. Every pass ends by publishing the guard's
// condition in the status's `safety`.
//
// Thread safety: runs on the account's sync loop, between the poll tick and the next wait; it never
// overlaps the local-event handler or the job runner of the same engine. It takes the settings,
// guard and status locks one at a time, never across a request or a store statement.
#pragma once

#include "ovra_sync/engine.h"

namespace ovra_sync::engine {

// The alert of a pass that met a rejected login.
inline constexpr const char* kAuthInvalidAlert = "auth invalid — re-pair required";

// One pass (see above); never fails, every error is handled inside.
void propagate_local_deletes(const Engine& engine);

}  // namespace ovra_sync::engine
