#include "vosketra/platform/nearby_lookups.hpp"

#include <fcntl.h>

#include "vosketra/platform/contained_dir.hpp"

namespace vosketra::platform {
namespace {

thread_local NearbyLookups* active_lookups = nullptr;

}  // namespace

NearbyLookups::NearbyLookups(const std::filesystem::path& folder)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      folder_(folder.native()),
      outer_(active_lookups) {
  // Only a folder named from the top: a relative name means the working folder, which may
  // change while the object lives.
  if (fd_.valid() && folder_.starts_with('/')) {
    active_lookups = this;
  }
}

NearbyLookups::~NearbyLookups() {
  if (active_lookups == this) {
    active_lookups = outer_;
  }
}

bool names_only(std::string_view path) {
  if (path.empty()) {
    return false;
  }
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") {
      return false;
    }
    start = end + 1;
  }
  return true;
}

LookupStart::LookupStart(const std::filesystem::path& path) noexcept
    : folder(AT_FDCWD), name(path.c_str()) {
  const NearbyLookups* lookups = active_lookups;
  if (lookups == nullptr) {
    return;
  }
  // The rest ends where the path's text ends, so it is as terminated as the path is.
  const auto rest = text_below(path.native(), lookups->folder_);
  if (rest && names_only(*rest)) {
    folder = lookups->fd_.get();
    name = rest->data();
  }
}

}  // namespace vosketra::platform
