# The shell's command modules: GUI-free, tested without a window. They link the platform layer,
# JSON, libcurl, OpenSSL and libzip only, never the backend's processing library.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)

set(VOSKETRA_FULL_INSTALLER_URL
    "https://download.ostrak.cn/downloads/Vosketra-Latest-Windows-x64-Setup.exe" CACHE STRING
    "Address of the full installer that open_client_update shows on a direct install")

set(VOSKETRA_SHELL_COMMANDS_DIR "${CMAKE_CURRENT_LIST_DIR}")
add_library(vosketra_shell_commands STATIC
  "${VOSKETRA_SHELL_COMMANDS_DIR}/command_support.cpp"
  "${VOSKETRA_SHELL_COMMANDS_DIR}/shell_http.cpp"
  "${VOSKETRA_SHELL_COMMANDS_DIR}/bridge_commands.cpp"
  "${VOSKETRA_SHELL_COMMANDS_DIR}/minisign.cpp"
  "${VOSKETRA_SHELL_COMMANDS_DIR}/client_update.cpp"
  "${VOSKETRA_SHELL_COMMANDS_DIR}/local_commands.cpp"
  "${VOSKETRA_SHELL_COMMANDS_DIR}/backend_restart.cpp"
  "${VOSKETRA_SHELL_COMMANDS_DIR}/start_at_login.cpp"
  "${VOSKETRA_SHELL_COMMANDS_DIR}/shell_commands.cpp")
target_include_directories(vosketra_shell_commands PUBLIC "${PROJECT_SOURCE_DIR}")
target_link_libraries(vosketra_shell_commands
  PUBLIC vosketra_platform nlohmann_json::nlohmann_json
  PRIVATE CURL::libcurl OpenSSL::Crypto PkgConfig::LIBZIP)
target_compile_definitions(vosketra_shell_commands PRIVATE
  VOSKETRA_FULL_INSTALLER_URL="${VOSKETRA_FULL_INSTALLER_URL}")
