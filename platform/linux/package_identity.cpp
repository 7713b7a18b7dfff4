#include "vosketra/platform/package_identity.hpp"

namespace vosketra::platform {

// Linux has no store package identity: every installation is a direct one.
PackageIdentity package_identity() { return PackageIdentity::not_packaged; }

}  // namespace vosketra::platform
