// The error type of the model-analysis family: the chat client's choice and reply reading,
// the model key and the clip analysis all raise it, so it lives apart from all of them.
// Immutable once thrown; safe from any thread.
#pragma once

#include "vosketra/platform/error.hpp"

namespace vosketra::analyzer {

// Its Chinese message is shown to the user as it stands (the local API answers it with
// HTTP 400 and the message).
VOSKETRA_DECLARE_ERROR(AnalyzerError, ::vosketra::Error);

}  // namespace vosketra::analyzer
