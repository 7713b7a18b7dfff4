// The temporary files an atomic writer leaves beside its target when it is killed between
// creating the temporary and renaming it, told apart from every other file by the one name
// all atomic writers give their temporaries. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace vosketra::leftover_temporaries {

// Removes each regular file directly in `folder` whose name is a temporary's name and whose
// target name `abandoned` accepts; the caller's test must know that the temporary's writer is
// gone. Links, folders, other names and entries that cannot be removed stay. Returns how many
// were removed; never throws.
std::size_t remove_abandoned(const std::filesystem::path& folder,
                             const std::function<bool(std::string_view target_name)>& abandoned);

}  // namespace vosketra::leftover_temporaries
