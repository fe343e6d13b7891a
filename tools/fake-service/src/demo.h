// The demo tree of the standalone program and generated file content.
//
// Thread safety: called with the model's mutex held.
#pragma once

#include <cstdint>
#include <string>

#include "state.h"

namespace ovra_fake {

// `size` bytes of a repeatable pattern that depends on `seed` (so that files differ).
std::string generated_content(int64_t size, uint32_t seed);

// A few folders and files of a few sizes, owned by the other user, plus one locked file.
void seed_demo(State& state);

}  // namespace ovra_fake
