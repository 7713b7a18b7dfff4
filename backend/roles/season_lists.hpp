// The lists of the status snapshot that span the season (the recent sessions, the review
// items and their counts, the records the alerts look at, the pending intake reviews), kept as
// one entry per session folder and updated from the entries of the sessions that changed, so
// that a change of one session costs what that session costs, not what the season holds.
// Thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "config/session_tree.hpp"
#include "review/review.hpp"
#include "roles/alerts.hpp"

namespace vosketra::season_lists {

// What one session folder gives the lists, read from that folder's files only.
struct SessionEntry {
  std::optional<session_tree::StampedFile> record;  // session.json
  std::vector<review::ListedReviewItem> review_items;
  std::size_t pending_items = 0;
  // The final records whose review state is `processing`, with that state.
  std::vector<std::pair<std::filesystem::path, Json>> rerendering;
  alerts::SessionRecordFiles record_files;
  // The intake review waiting for the seller (and its state file), if any.
  std::optional<session_tree::StampedFile> intake_state;
  Json intake_review;
};

// The entry of `session` below the recordings root of the pass's configuration; the sessions
// read in one pass share the resolution of the roots and of the folders above them.
SessionEntry read_session_entry(const std::filesystem::path& session, review::ListingPass& pass);

// The session's session.json with its modification time; nullopt when it is no file.
std::optional<session_tree::StampedFile> session_record_file(const std::filesystem::path& session);

// How much of each list a view shows.
struct Limits {
  std::size_t sessions;
  std::size_t review_items;
  std::size_t intake_reviews;
};

// The heads of the lists, newest first, and the review counts.
struct View {
  std::vector<std::filesystem::path> session_records;  // session.json files
  Json review_items = Json::array();
  std::size_t review_total = 0;
  std::size_t pending_total = 0;
  alerts::NewestRecordFiles record_files;
  Json intake_reviews = Json::array();
};

// The lists' order, session_tree::sort_newest_first's, for their files, review items and
// intake reviews: newest first, equal times in path order (never a listing's order).
template <typename Item>
struct NewestFirst {
  bool operator()(const Item* left, const Item* right) const;
};

using Sessions = std::vector<std::pair<std::filesystem::path, std::shared_ptr<const SessionEntry>>>;

// Every review item of the season, newest first, with the entries that hold them.
struct ReviewListing {
  std::vector<std::shared_ptr<const SessionEntry>> entries;
  std::vector<const review::ListedReviewItem*> items;
};

class SeasonLists {
 public:
  // Makes the lists those of `sessions`: an entry that is not the one kept for its folder
  // replaces it, a folder no longer listed leaves. Then the view of the updated lists.
  View update(const Sessions& sessions, const Limits& limits);
  // The same update, then every review item, newest first.
  ReviewListing update_review_listing(const Sessions& sessions);
  void clear();

 private:
  using Files = std::set<const session_tree::StampedFile*, NewestFirst<session_tree::StampedFile>>;
  struct Kept {
    std::shared_ptr<const SessionEntry> entry;
    std::size_t generation = 0;
  };

  void apply(const Sessions& sessions);
  void add(const SessionEntry& entry);
  void remove(const SessionEntry& entry);
  View view(const Limits& limits) const;

  std::mutex mutex_;
  std::size_t generation_ = 0;
  std::unordered_map<std::string, Kept> kept_;
  Files session_records_;
  std::set<const review::ListedReviewItem*, NewestFirst<review::ListedReviewItem>> review_items_;
  std::size_t pending_items_ = 0;
  Files finals_;
  Files analyses_;
  Files transcripts_;
  std::set<const SessionEntry*, NewestFirst<SessionEntry>> intake_reviews_;
};

}  // namespace vosketra::season_lists
