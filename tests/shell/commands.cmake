# The shell's command modules are tested by one program that links them, their two loopback
# fakes and the small test helpers, and of the backend only the base library the shell links too.
set(VOSKETRA_SHELL_TEST_DIR "${CMAKE_CURRENT_LIST_DIR}")
add_library(vosketra_shell_test_support STATIC
  "${CMAKE_CURRENT_SOURCE_DIR}/support/temp_dir.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/support/role_stand_in.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/fakes/loopback_server.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_local_api.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_update_server.cpp")
target_include_directories(vosketra_shell_test_support PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(vosketra_shell_test_support
  PUBLIC vosketra_platform vosketra_base nlohmann_json::nlohmann_json GTest::gtest
         "${CPP_HTTPLIB_LIBRARY}")

set(VOSKETRA_SHELL_COMMAND_TESTS
  "${VOSKETRA_SHELL_TEST_DIR}/bridge_commands_test.cpp"
  "${VOSKETRA_SHELL_TEST_DIR}/minisign_test.cpp"
  "${VOSKETRA_SHELL_TEST_DIR}/client_update_test.cpp"
  "${VOSKETRA_SHELL_TEST_DIR}/local_commands_test.cpp"
  "${VOSKETRA_SHELL_TEST_DIR}/backend_liveness_test.cpp"
  "${VOSKETRA_SHELL_TEST_DIR}/backend_restart_test.cpp"
  "${VOSKETRA_SHELL_TEST_DIR}/runtime_processes_test.cpp"
  "${VOSKETRA_SHELL_TEST_DIR}/bridge_calls_test.cpp"
  "${VOSKETRA_SHELL_TEST_DIR}/start_at_login_test.cpp"
  "${VOSKETRA_SHELL_TEST_DIR}/shell_commands_test.cpp")
add_executable(shell_commands_test ${VOSKETRA_SHELL_COMMAND_TESTS})
target_link_libraries(shell_commands_test PRIVATE vosketra_shell
  vosketra_shell_test_support OpenSSL::Crypto PkgConfig::LIBZIP GTest::gtest_main GTest::gmock)
vosketra_precompile(shell_commands_test HEADER "${PROJECT_SOURCE_DIR}/cmake/precompiled_tests.hpp")
vosketra_test_code_unsanitized(shell_commands_test)
# Labelled with the rest of the desktop program's tests, so `ctest -L shell` runs these too.
gtest_discover_tests(shell_commands_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                     PROPERTIES TIMEOUT 600 LABELS shell)
# Signatures made by Debian's minisign 0.11 (`minisign -G -W`, `-S`, `-S -l`), so the verifier
# is checked against the real tool's files and not only against our own signer.
target_compile_definitions(shell_commands_test PRIVATE
  VOSKETRA_MINISIGN_FIXTURES="${VOSKETRA_SHELL_TEST_DIR}/fixtures/minisign")
