// The names the backend's loopback API and its clients agree on live in the base library,
// declared once for the backend and the shell.
#pragma once

#include "base/local_api_handshake.hpp"
