/*
 * Supplies a wall clock that reads the time afresh whenever it is called.
 */
#include "ovra_sync/clock.h"

namespace ovra_sync {

WallClock system_wall_clock() {
  return [] { return ovra_core::timestamp::now(); };
}

}  // namespace ovra_sync
