// The local API's settings routes (model keys, anchors, video preferences, product labels,
// custom products) and the wiring of the account settings sync into the API process.
// Thread-safe: every settings change reads, changes, writes and publishes under the
// process-wide settings lock, so two requests at once both keep their change.
#pragma once

#include <filesystem>
#include <memory>

#include "base/json_text.hpp"
#include "roles/account_config_sync.hpp"
#include "roles/local_api.hpp"

namespace vosketra::local_settings_api {

// The server's live configuration as the settings sync reads and replaces it: a new
// configuration is published only while the server is still on that workspace. Keeps the
// server alive while held.
std::shared_ptr<account_config_sync::RuntimeConfig> server_runtime_config(
    local_api::DashboardServer& server);

// Queues the account settings upload of the workspace saved at `persistence_path`; returns
// at once, and nothing happens while signed out.
void queue_settings_upload(local_api::DashboardServer& server,
                           const std::filesystem::path& persistence_path);

// Wires the settings sync into this API process: the learned-vocabulary upload hook and the
// sync status of the dashboard snapshot. Called once when the server starts.
void install_settings_sync_hooks(local_api::DashboardServer& server);

// POST handlers; each returns the 200 body or throws (ValueError family: 400).
Json save_credentials(local_api::DashboardHandler& handler);
Json save_anchors(local_api::DashboardHandler& handler);
Json save_anchor(local_api::DashboardHandler& handler);
Json save_video_preferences(local_api::DashboardHandler& handler);
Json save_product_watermarks(local_api::DashboardHandler& handler);
Json update_product_catalog_settings(local_api::DashboardHandler& handler);

// Registers the six /api/settings/... routes (each empties the snapshot cache).
void add_routes(local_api::RouteTable& routes);

}  // namespace vosketra::local_settings_api
