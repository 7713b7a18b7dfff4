// The portable form in which the product catalogue and its approval labels travel with the
// account settings document: export for upload, import before a downloaded document is
// saved. Stateless; safe from any thread on distinct configurations.
#pragma once

#include <cstddef>
#include <string>

#include "base/json_text.hpp"

namespace vosketra::account_config_products {

inline constexpr std::size_t kMaximumPortableText = 80;
inline constexpr std::size_t kMaximumPortableKey = 120;
inline constexpr std::size_t kMaximumPortableTerms = 80;
inline constexpr std::size_t kMaximumCloudProducts = 50;

// The value as text (null as ""), white-space runs collapsed, trimmed; "" when the result
// is longer than `maximum` code points or still holds a character below code 32.
std::string normalize_text(const Json& value, std::size_t maximum);

// The portable products {key, display_name, strong_aliases, aliases, negative_aliases,
// user_defined} of every catalogue-view entry that is not system-defined, in catalogue
// order. Never throws.
Json portable_account_products(const Json& config);

// Replaces the catalogue's entries that are not system-defined with the document's
// `custom_products` (the first 50, marked cloud_managed) and rebuilds every label from its
// `product_watermarks`; labels of keys outside the new catalogue are removed. Throws
// ValueError ("产品配置格式无效", "产品目录格式无效", "云端自定义产品格式无效",
// "云端产品名称重复", "云端产品与系统产品标识冲突"); after a failure the configuration is
// partly changed and must not be saved.
void apply_account_products(Json& config, const Json& document);

}  // namespace vosketra::account_config_products
