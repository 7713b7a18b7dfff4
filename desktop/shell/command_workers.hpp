// The threads that run the page's long commands (HTTP, process starts, dialog waits), each on a
// thread of its own. The window waits for them before the command table and everything their
// handlers reach are destroyed. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace vosketra::shell {

class CommandWorkers {
 public:
  CommandWorkers() = default;
  // Waits for every task still running.
  ~CommandWorkers();
  CommandWorkers(const CommandWorkers&) = delete;
  CommandWorkers& operator=(const CommandWorkers&) = delete;

  // Runs `task` on a new thread; an exception it lets out is dropped. Never blocks for long:
  // it only joins threads already ended.
  void start(std::function<void()> task);

  // Blocks until every task started before the call has returned.
  void wait();

  // Tasks started and not yet joined, ended or not.
  std::size_t pending() const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void join_ended_locked();

  mutable std::mutex mutex_;
  std::list<Worker> workers_;
};

}  // namespace vosketra::shell
