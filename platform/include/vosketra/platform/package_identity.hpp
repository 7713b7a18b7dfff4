// Whether this process runs as an installed store package, which decides the media-root
// default, the update channel and the start-at-login mechanism. Thread-safe; never cached.
#pragma once

namespace vosketra::platform {

enum class PackageIdentity { packaged, not_packaged };

// Asks the system afresh on every call. Platforms without package identities answer
// not_packaged.
PackageIdentity package_identity();

}  // namespace vosketra::platform
