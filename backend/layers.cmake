# The backend's libraries in road order: each module (file stem in backend/core/) belongs to
# exactly one layer and may include only modules of its own layer or an earlier one. The build
# refuses a module listed nowhere and an include that points up the road (cmake/check_layers.cmake).
set(VOSKETRA_LAYERS base config capture speech clips review roles)

# Includes nothing of ours but the platform layer: the desktop program links this alone.
set(VOSKETRA_LAYER_base
  base64
  consumer_diagnostics
  digest
  enum_text
  errors
  http_client
  json_text
  json_value
  local_api_handshake
  logging
  numbers
  path_guard
  release_check
  support_sanitizer
  text
  time_text
)

# Fixed paths, configuration, accounts and their workspaces, and the records every stage shares.
set(VOSKETRA_LAYER_config
  account_config_products
  account_session
  account_workspace
  account_workspace_detail
  account_workspace_migration
  anchors
  automation_settings
  clip_duration
  config
  instance_lock
  platform_profile
  product
  product_classifier
  release_config
  session_layout
  session_run
  session_tree
  source_ranges
  step_manifest
  task_store
  utils
  video_preferences
)

# Live rooms, recording, imports, the session's product.
set(VOSKETRA_LAYER_capture
  douyin
  douyin_detection
  html_entities
  html_entities_table
  media_probe
  post_process
  product_classifier_lock
  product_filter
  recorder
  session_state
  source_status
  storage
)

# Speech to text, correction, the cloud and chat models, clip analysis.
set(VOSKETRA_LAYER_speech
  analysis_settings
  analyzer
  analyzer_error
  analyzer_records
  analyzer_review
  chat
  chat_client
  cloud_asr
  cloud_gateway
  cloud_gateway_commerce
  cloud_proxies
  context
  corrector
  gestalt
  model_key
  model_retry
  provider_billing_proxy
  speech_engine
  transcriber
  transcriber_files
  transcription_settings
  vocabulary
)

# Cutting, rendering and checking clips.
set(VOSKETRA_LAYER_clips
  clip_settings
  cutter
  cutter_encoding
  cutter_error
  cutter_media
  cutter_subtitles
  media_scheduler
  opening_review
  process_leftovers
  quality_control
  quality_mode
  quality_mode_models
  quality_mode_recall
  quality_regression
  renderer
  renderer_commands
  renderer_layers
)

# The seller's review, publishing and the session's acceptance.
set(VOSKETRA_LAYER_review
  intake_review
  publisher
  review
  review_actions
  review_guidance
  review_state
  session_acceptance
  session_report
)

# The processes (monitor, workers, service, supervisor) and the local API.
set(VOSKETRA_LAYER_roles
  account_config_sync
  account_monitor_refresh
  alerts
  api_dashboard_routes
  api_review_routes
  api_settings_routes
  cleanup
  dashboard_status
  desktop_service
  diagnostic_upload
  import_watcher
  local_account_api
  local_api
  local_api_main
  local_api_security
  local_api_server
  local_commerce_api
  local_logs
  local_progress
  local_settings_api
  main
  media_stream
  pipeline
  processing_queue
  runtime_bootstrap
  runtime_health
  service
  stage_chains
  support_bundle
  task_queue
  update_protocol
)
