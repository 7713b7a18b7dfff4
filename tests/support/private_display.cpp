/*
 * Runs an Xvfb server for the object's lifetime and learns its display name from the server's
 * standard output. The constructor returns only once the whole number has arrived.
 */
#include "support/private_display.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace vosketra::testing {

bool PrivateDisplay::available() { return platform::find_program("Xvfb").has_value(); }

PrivateDisplay::PrivateDisplay() {
  platform::SpawnOptions options;
  // -displayfd makes the server choose a free display and write its number to our pipe, so
  // tests running side by side never race for a number.
  options.argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1600x1000x24"};
  options.standard_output = platform::StreamSpec::pipe();
  options.standard_error = platform::StreamSpec::null();
  options.end_with_parent = true;
  server_.emplace(platform::ChildProcess::spawn(options));
  // One deadline covers the whole line, so the time left shrinks with each byte.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string number;
  while (number.empty() || number.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{server_->stdout_fd(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
      throw std::runtime_error("Xvfb did not name its display");
    }
    char ch = 0;
    // Reading yields 0 bytes when the server has exited and its end of the pipe is closed.
    if (::read(server_->stdout_fd(), &ch, 1) != 1) {
      throw std::runtime_error("Xvfb ended before naming its display");
    }
    number.push_back(ch);
  }
  // Drops the newline that marked the number as complete: "99\n" becomes ":99".
  number.pop_back();
  name_ = ":" + number;
}

PrivateDisplay::~PrivateDisplay() {
  if (server_) {
    server_->terminate();
    // Gives the server 30 seconds to end by itself before it is killed.
    if (!server_->wait_for(std::chrono::seconds(30))) {
      server_->kill();
    }
  }
}

}  // namespace vosketra::testing
