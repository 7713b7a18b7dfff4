// The fake cloud's answers that turn any recorded segment of at least 64 seconds into one
// kept clip: a transcript of sixteen Chinese lines over the first 64 seconds, a correction
// that echoes its lines, an analysis proposing the segment's first 61 seconds, a candidate
// review that keeps it and an opening review that passes it. Shared by the tests that carry a
// live session through the whole chain.
#pragma once

#include "fakes/fake_cloud.hpp"

namespace vosketra::testing {

void script_clip_answers(FakeCloud& cloud);

}  // namespace vosketra::testing
