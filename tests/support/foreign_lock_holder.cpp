#include "support/foreign_lock_holder.hpp"

#include <chrono>
#include <stdexcept>

#include "config/instance_lock.hpp"
#include "support/eventually.hpp"

namespace vosketra::testing {

ForeignLockHolder::ForeignLockHolder(const std::filesystem::path& file) {
  platform::SpawnOptions options;
  // `cat` reads the pipe this object holds, so it ends with the object, and -o keeps the lock
  // from it: the lock lives exactly as long as flock.
  options.argv = {"flock", "-n", "-o", file.string(), "cat"};
  options.standard_input = platform::StreamSpec::pipe();
  options.standard_output = platform::StreamSpec::null();
  flock_.emplace(platform::ChildProcess::spawn(options));
  if (!eventually([&] { return instance_lock::lock_is_held(file); }, std::chrono::seconds(30))) {
    end();
    throw std::runtime_error("flock did not take " + file.string());
  }
}

ForeignLockHolder::~ForeignLockHolder() { end(); }

void ForeignLockHolder::end() {
  if (!flock_) {
    return;
  }
  flock_->kill();
  flock_->wait();
  flock_->close_stdin();
}

}  // namespace vosketra::testing
