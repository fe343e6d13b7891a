#include "app/tasks.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "ovra_core/log.h"

namespace app::tasks {
namespace {

constexpr ovra_core::log::Logger kLog("ZeltoConnect");

struct Task {
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread;
};

std::mutex g_mu;
std::list<Task>& tasks() {
  // Destroyed at exit, after `g_mu`'s users are gone: asks the tasks left to stop and joins them.
  static std::list<Task> list;
  return list;
}

}  // namespace

void spawn(std::function<void(std::stop_token)> fn) {
  std::list<Task> finished;
  std::lock_guard lock(g_mu);
  auto& list = tasks();
  for (auto it = list.begin(); it != list.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), list, it);
    it = next;
  }
  Task& task = list.emplace_back();
  task.thread = std::jthread([fn = std::move(fn), done = task.done](std::stop_token stop) {
    try {
      fn(stop);
    } catch (const std::exception& e) {
      kLog.error("background task failed", {{"error", std::string_view(e.what())}});
    }
    done->store(true);
  });
  // `finished` joins its threads here, after the lock is released (declared before it).
}

void stop_all() {
  while (true) {
    std::list<Task> taken;
    {
      std::lock_guard lock(g_mu);
      taken.swap(tasks());
    }
    if (taken.empty()) return;
    for (auto& t : taken) t.thread.request_stop();
    taken.clear();  // joins
  }
}

std::size_t running() {
  std::lock_guard lock(g_mu);
  std::size_t n = 0;
  for (const auto& t : tasks()) n += t.done->load() ? 0 : 1;
  return n;
}

}  // namespace app::tasks
