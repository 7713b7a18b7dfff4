#include "desktop/shell/command_workers.hpp"

namespace vosketra::shell {

CommandWorkers::~CommandWorkers() { wait(); }

void CommandWorkers::start(std::function<void()> task) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard guard(mutex_);
  join_ended_locked();
  workers_.push_back(Worker{std::thread([task = std::move(task), ended]() mutable {
                              try {
                                task();
                              } catch (...) {
                                // The page's answer is the task's own business.
                              }
                              // Whatever the task captured goes before the thread counts as
                              // ended, so nothing of it outlives wait().
                              task = nullptr;
                              ended->store(true);
                            }),
                            ended});
}

void CommandWorkers::wait() {
  std::list<Worker> joining;
  {
    std::lock_guard guard(mutex_);
    joining.swap(workers_);
  }
  for (Worker& worker : joining) {
    worker.thread.join();
  }
}

std::size_t CommandWorkers::pending() const {
  std::lock_guard guard(mutex_);
  return workers_.size();
}

void CommandWorkers::join_ended_locked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->ended->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vosketra::shell
