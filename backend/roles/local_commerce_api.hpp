// The local API's invite, affiliate and administrator routes under /api/account/, registered
// by local_api::add_commerce_routes: each one makes a new cloud client on the server's
// current configuration, calls it and answers the reply with its confirmation message.
// Thread-safe: routes share nothing but the server.
#pragma once

#include <string_view>

#include "roles/local_api.hpp"

namespace vosketra::local_commerce_api {

inline constexpr std::string_view kBillImportTooLargeMessage =
    "账单内容过大：单次导入不能超过64 KB，请按账单月份或供应商分批导入";
inline constexpr std::string_view kBadLimitMessage = "查询条数必须是整数";

}  // namespace vosketra::local_commerce_api
