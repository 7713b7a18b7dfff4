// A hostile neighbour for race tests: a thread that swaps two entries (a folder or file and a
// link to somewhere else) back and forth with one atomic exchange each time, while the test
// sends requests. Each object belongs to one test thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace vosketra::testing {

class FolderSwapper {
 public:
  // Starts swapping `first` and `second` (both must exist), at most `max_swaps` times and
  // for at most `max_time`.
  FolderSwapper(std::filesystem::path first, std::filesystem::path second,
                long max_swaps = 5'000'000,
                std::chrono::milliseconds max_time = std::chrono::seconds(60));
  // Stops and puts both entries back where they started.
  ~FolderSwapper();
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;

  // Stops and puts both entries back; the number of exchanges made.
  long stop();

 private:
  bool exchange() const;

  std::filesystem::path first_;
  std::filesystem::path second_;
  std::atomic<bool> stopping_{false};
  long swaps_ = 0;
  bool stopped_ = false;
  std::thread thread_;
};

// Exchanges the entries `first` and `second` in one step (files, folders or links alike), so
// that nothing watching either path ever finds it empty. False when the system refused.
bool exchange_entries(const std::filesystem::path& first, const std::filesystem::path& second);

// Whether any entry under `folder` (links not followed) is a temporary file the writers make
// (".<name>.<random>.tmp").
bool holds_temporary_files(const std::filesystem::path& folder);

}  // namespace vosketra::testing
