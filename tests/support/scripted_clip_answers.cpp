/*
 * Scripts a FakeCloud so that a recorded segment passes through transcription, correction,
 * analysis and both reviews with a known result. The transcript and the opening review are fixed
 * values, while chat requests go to answer_chat, which picks its reply by `purpose`. Only the
 * correction reply depends on the prompt; the others are constant, and their ids and times have to
 * agree with each other.
 */
#include "support/scripted_clip_answers.hpp"

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>

namespace vosketra::testing {
namespace {

// `content` is itself serialised JSON, carried as a string inside the message, so a reader has to
// parse twice.
Json completion(const std::string& content) {
  return Json{{"id", "chatcmpl-road"},
              {"model", "fake-cloud-model"},
              {"choices",
               {{{"index", 0},
                 {"message", {{"role", "assistant"}, {"content", content}}},
                 {"finish_reason", "stop"}}}},
              {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
}

// The subtitle lines a correction batch asks for, returned unchanged.
std::string correction_answer(const std::string& prompt) {
  const std::string wanted = "需要校对并返回的字幕：";
  // Without the heading, find gives npos; min turns that into the prompt's length, so the block is
  // empty and the answer has no segments instead of substr throwing. Without the closing marker
  // the block runs to the end of the prompt.
  std::string block = prompt.substr(std::min(prompt.find(wanted), prompt.size()));
  block = block.substr(0, block.find("下文参考"));
  static const std::regex line(R"(^\[(\d+)\] \[[0-9.]+-[0-9.]+\] (.+)$)");
  Json segments = Json::array();
  std::istringstream lines(block);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    // The whole line must match: "[3] [8.0-11.8] abc" gives id 3 and text "abc", while the heading
    // and blank lines are skipped.
    if (std::regex_match(text, match, line)) {
      segments.push_back({{"id", std::stoll(match[1])}, {"text", match[2].str()}});
    }
  }
  return Json{{"segments", segments}}.dump();
}

CloudReply answer_chat(const RecordedCloudRequest& request) {
  const Json body = request.json();
  // A request without a purpose gets "" and so falls through to the analysis answer, as does any
  // purpose not named below.
  const std::string purpose = body.value("purpose", "");
  std::string content;
  if (purpose == "correction") {
    content = correction_answer(body["messages"].back().value("content", ""));
  } else if (purpose == "review") {
    // One decision, for id 1, since the analysis answer proposes a single clip.
    content =
        Json{{"reviews",
              {{{"id", 1}, {"decision", "keep"}, {"score", 90}, {"reason", "开头直接讲痛点"}}}}}
            .dump();
  } else {
    // The clip's end at 61.0 falls inside the sixteenth transcript line, which runs from 60.0 to
    // 63.8 seconds.
    content = Json{{"product_key", "unknown"},
                   {"product_name", "测试产品"},
                   {"overall_summary", "讲解面霜的使用感受"},
                   {"clips",
                    {{{"start", 0.0},
                      {"end", 61.0},
                      {"score", 88},
                      {"types", {"痛点"}},
                      {"title", "干皮救星"},
                      {"summary", "讲清楚适合谁用"},
                      {"reason", "完整讲解"},
                      {"recommended_use", "千川"}}}}}
                  .dump();
  }
  return CloudReply::json(200,
                          Json{{"response", completion(content)}, {"ai_task_id", "task-chat"}});
}

Json scripted_transcript() {
  Json utterances = Json::array();
  // Times are in milliseconds, with a 200 ms gap after each line: index 0 covers 0 to 3800, index
  // 15 covers 60000 to 63800.
  for (int index = 0; index < 16; ++index) {
    utterances.push_back({{"text", "这款面霜第" + std::to_string(index + 1) + "句讲得很清楚"},
                          {"start_time", index * 4000},
                          {"end_time", index * 4000 + 3800},
                          {"words", Json::array()}});
  }
  return Json{{"result", {{"text", "这款面霜讲得很清楚"}, {"utterances", utterances}}}};
}

}  // namespace

void script_clip_answers(FakeCloud& cloud) {
  cloud.set_transcript(scripted_transcript());
  cloud.set_handler("POST", "/v1/ai/chat", answer_chat);
  cloud.set_review_content(Json{
      {"decision", "pass"},
      {"opening_score", 90},
      {"speech_complete", true},
      {"audio_clear", true},
      {"visual_stable", true},
      {"reason", "开头有力"}}.dump());
}

}  // namespace vosketra::testing
