// A loopback port for a test: bound, then released, so nothing listens on it once it is
// returned (a readiness probe to it is refused at once) and a server started next may take it.
#pragma once

namespace vosketra::testing {

// A loopback port free at the time of asking.
int free_loopback_port();

}  // namespace vosketra::testing
