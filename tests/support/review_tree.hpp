// A workspace for the review tests: a data root with a recordings tree holding one session
// (session.json, a hand-confirmed product) and real small final clips whose clip records
// name a source recording, an SRT and a transcript. One test thread each.
#pragma once

#include <filesystem>
#include <string>

#include "base/json_text.hpp"
#include "review/review.hpp"
#include "support/config_fixture.hpp"

namespace vosketra::testing {

// The three cues every clip starts with, as SRT and as editor text.
inline constexpr std::string_view kReviewSrt =
    "1\n00:00:00,000 --> 00:00:02,000\n这款粉底液很好用\n\n"
    "2\n00:00:02,000 --> 00:00:04,000\n大家看一下\n质地\n\n"
    "3\n00:00:04,000 --> 00:00:06,000\n今天有优惠\n";
inline constexpr std::string_view kReviewEditorText =
    "这款粉底液很好用\n大家看一下 质地\n今天有优惠";

// The ReviewError text `call` throws, or "(no ReviewError)" when it throws none.
template <typename Call>
std::string review_error_of(Call call) {
  try {
    call();
  } catch (const review::ReviewError& error) {
    return error.what();
  }
  return "(no ReviewError)";
}

class ReviewTreeTest : public DataRootTest {
 protected:
  ReviewTreeTest();

  // A final clip of segment `segment` with its own copy of the 61 s video, a passed-looking
  // record, a clip record (`clip_changes` merged in) and the SRT. Returns the final record.
  std::filesystem::path add_clip(int segment, int id, const Json& clip_changes = Json::object());
  // The internal video a final record names (`output_video`).
  static std::filesystem::path internal_video(const std::filesystem::path& final_record);
  // The clip record beside a final record's folder.
  static std::filesystem::path clip_record_of(const std::filesystem::path& final_record);
  // Writes `session_product.json` with `source`.
  void confirm_product(const std::string& source = "manual_override");
  // The session's source recording (a 61 s copy of the shared media) for single-source clips.
  std::filesystem::path source_recording(int segment);

  Json config;
  std::filesystem::path recordings;
  std::filesystem::path outputs;
  std::filesystem::path session;
};

}  // namespace vosketra::testing
