/*
 * Answers whether an account has a token from an in-memory map, and reads the token store just for
 * accounts missing from it. The map, its mutex and a generation counter form one shared object.
 * token_present releases the lock for the slow read, then takes it again to store the answer.
 */
#include "app/settings/token_presence.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "app/settings/token_presence_cache.h"
#include "app/settings/token_read.h"

namespace app::settings {
namespace {

struct PresenceCache {
  std::mutex mu;
  std::unordered_map<std::string, bool> present;
  // Bumped by every writer, so a read that raced with a write does not store its older answer.
  uint64_t generation = 0;
};

PresenceCache& cache() {
  static PresenceCache c;
  return c;
}

}  // namespace

void remember_token_presence(std::string_view account_id, bool present) {
  PresenceCache& c = cache();
  std::lock_guard lock(c.mu);
  c.present.insert_or_assign(std::string(account_id), present);
  ++c.generation;
}

void forget_token_presence() {
  PresenceCache& c = cache();
  std::lock_guard lock(c.mu);
  c.present.clear();
  ++c.generation;
}

bool token_present(std::string_view account_id) {
  PresenceCache& c = cache();
  uint64_t generation = 0;
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.present.find(std::string(account_id)); it != c.present.end()) {
      return it->second;
    }
    generation = c.generation;
  }
  const main::TokenRead read = main::read_account_token(account_id);
  if (read.state == main::TokenRead::State::kUnknown) return false;
  const bool present = read.state == main::TokenRead::State::kPresent;
  std::lock_guard lock(c.mu);
  // If the counter was 5 before the read and a delete made it 6 meanwhile, the answer is returned
  // but not stored. One counter serves all accounts, so a write for another account also prevents
  // storing, at the cost of one later read.
  if (c.generation == generation) c.present.insert_or_assign(std::string(account_id), present);
  return present;
}

}  // namespace app::settings
