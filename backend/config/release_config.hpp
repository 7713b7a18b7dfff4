// The release-owned configuration merge: carries the values that change with every release
// (version, cloud address, provider and model names) from the shipped template into a
// user's configuration and otherwise only fills in what is missing. Stateless; thread-safe.
#pragma once

#include <array>
#include <string_view>

#include "base/json_text.hpp"

namespace vosketra::release_config {

struct ReleaseOwnedValue {
  std::string_view section;
  std::string_view key;
};

// The keys copied from the template on every merge, in the order they are applied.
inline constexpr std::array<ReleaseOwnedValue, 11> RELEASE_OWNED_VALUES = {{
    {"app", "version"},
    {"commercial", "cloud_base_url"},
    {"transcription", "model"},
    {"analysis", "provider"},
    {"analysis", "model"},
    {"correction", "provider"},
    {"correction", "model"},
    {"candidate_review", "provider"},
    {"candidate_review", "model"},
    {"opening_review", "provider"},
    {"opening_review", "model"},
}};

// A new configuration: `current` with every key it lacks filled from `template_config`
// (recursively through objects; lists are never merged element by element), the
// release-owned values and transcription.cloud.provider taken from the template, and the
// cloud mode forced. Neither argument changes. Idempotent for the same template.
Json merge_release_owned_config(const Json& current, const Json& template_config);

}  // namespace vosketra::release_config
