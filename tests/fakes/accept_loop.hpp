// Starting a bound test server's accept loop on its own thread. For the loopback fakes only.
#pragma once

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/eventually.hpp"

namespace vosketra::testing {

// Runs `server`'s accept loop (the server is already bound) on a new thread and returns that
// thread once the loop runs: a stop() that came before the loop started would be lost, and
// joining the thread would then hang.
inline std::thread start_accept_loop(httplib::Server& server) {
  std::thread thread([&server] { server.listen_after_bind(); });
  if (!eventually([&server] { return server.is_running(); }, std::chrono::seconds(60),
                  std::chrono::milliseconds(1))) {
    server.stop();
    thread.join();
    throw std::runtime_error("a loopback fake's accept loop did not start");
  }
  return thread;
}

}  // namespace vosketra::testing
