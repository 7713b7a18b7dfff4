/*
 * Throws each kind of failure from a lambda, catches it as std::exception and asks is_disk_full
 * about it, so the answer has to come from the object behind the base reference. The rows
 * expecting false show that the error number and its category decide: the ValueError whose message
 * speaks of a full disk does not count.
 */
#include "base/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <system_error>

namespace vosketra {
namespace {

// A full disk is recognised however the failure reached the caller.
TEST(DiskFull, RecognisedInEveryFormAFailureTakes) {
  struct Case {
    const char* form;
    std::function<void()> raise;
    bool full;
  } cases[] = {
      {"its own error", [] { throw DiskFullError(std::string(kDiskFullMessage)); }, true},
      {"platform errno", [] { throw platform::PlatformError("写入失败", ENOSPC); }, true},
      {"quota", [] { throw platform::PlatformError("写入失败", EDQUOT); }, true},
      {"file system error",
       [] {
         // This code belongs to the generic category, while the next row uses the system category;
         // both must count, but the same number under future_category must not.
         throw std::filesystem::filesystem_error(
             "x", "/a", std::make_error_code(std::errc::no_space_on_device));
       },
       true},
      {"system error", [] { throw std::system_error(ENOSPC, std::system_category()); }, true},
      {"nested in a value error",
       [] {
         try {
           throw platform::PlatformError("写入失败", ENOSPC);
         } catch (...) {
           // Has to run inside the handler, because it captures the exception being handled. The
           // ENOSPC is then found only by unwrapping the ValueError.
           std::throw_with_nested(ValueError("保存失败"));
         }
       },
       true},
      {"another errno", [] { throw platform::PlatformError("写入失败", EACCES); }, false},
      {"another category", [] { throw std::system_error(ENOSPC, std::future_category()); }, false},
      {"plain error", [] { throw ValueError("磁盘空间不足"); }, false},
  };
  for (const auto& item : cases) {
    try {
      // A row that threw nothing would otherwise pass unnoticed, hence the failure recorded after
      // this call.
      item.raise();
      ADD_FAILURE() << item.form;
    } catch (const std::exception& failure) {
      EXPECT_EQ(is_disk_full(failure), item.full) << item.form;
    }
  }
}

}  // namespace
}  // namespace vosketra
