/*
 * Builds one entry from a session folder's files and merges entries into ordered sets that hold
 * raw pointers into them. kept_ owns the entries through shared pointers, so a pointer may stay in
 * a set only while its entry is kept there. Both update calls take the mutex, let apply() swap
 * changed entries in and out, and then read the already sorted sets. read_session_entry touches
 * none of this shared state.
 */
#include "roles/season_lists.hpp"

#include <algorithm>

#include "config/session_layout.hpp"
#include "config/utils.hpp"
#include "review/intake_review.hpp"
#include "vosketra/platform/nearby_lookups.hpp"

namespace vosketra::season_lists {

namespace fs = std::filesystem;
using session_tree::StampedFile;

namespace {

const fs::file_time_type& time_of(const StampedFile& file) { return file.modified; }
const fs::path& path_of(const StampedFile& file) { return file.path; }
const fs::file_time_type& time_of(const review::ListedReviewItem& item) { return item.modified(); }
const fs::path& path_of(const review::ListedReviewItem& item) { return item.final_record(); }
// Only entries with an intake review waiting are ordered by it.
const fs::file_time_type& time_of(const SessionEntry& entry) {
  // Dereferenced unchecked: add() puts an entry into intake_reviews_ only when intake_state is
  // set.
  return entry.intake_state->modified;
}
const fs::path& path_of(const SessionEntry& entry) { return entry.intake_state->path; }

// Stores the addresses of the vector's elements, so the vector must not grow or move until
// remove_all has run.
template <typename Set, typename Value>
void add_all(Set& set, const std::vector<Value>& values) {
  for (const Value& value : values) {
    set.insert(&value);
  }
}

// Erasing compares through the pointers, so the values must still be alive, and it matches by time
// and path, not by address.
template <typename Set, typename Value>
void remove_all(Set& set, const std::vector<Value>& values) {
  for (const Value& value : values) {
    set.erase(&value);
  }
}

template <typename Set>
auto first_of(const Set& set, std::size_t limit) {
  std::vector<std::remove_cv_t<std::remove_pointer_t<typename Set::value_type>>> first;
  for (auto it = set.begin(); it != set.end() && first.size() < limit; ++it) {
    first.push_back(**it);
  }
  return first;
}

}  // namespace

// The path settles equal times. A set treats two items with the same time and path as one and
// keeps the first inserted.
template <typename Item>
bool NewestFirst<Item>::operator()(const Item* left, const Item* right) const {
  if (time_of(*left) != time_of(*right)) {
    return time_of(*left) > time_of(*right);
  }
  return path_of(*left) < path_of(*right);
}
// The operator is defined in this source file, so these instantiations supply it to other sources
// that use the header's sets.
template struct NewestFirst<StampedFile>;
template struct NewestFirst<review::ListedReviewItem>;
template struct NewestFirst<SessionEntry>;

std::optional<StampedFile> session_record_file(const fs::path& session) {
  return session_tree::stamped_file(session / session_layout::kSessionFileName);
}

SessionEntry read_session_entry(const fs::path& session, review::ListingPass& pass) {
  // Every file read here lies below the session: its lookups start from the session's folder.
  const platform::NearbyLookups nearby(session);
  SessionEntry entry;
  entry.record = session_record_file(session);
  entry.record_files = alerts::session_record_files(
      session, [&](const fs::path& folder, const platform::FolderListing& listing) {
        pass.note_listing(folder, listing);
      });
  // The review items come from the same final records: the session's folders are listed once.
  entry.review_items = review::session_review_items(entry.record_files.finals, pass);
  entry.rerendering = pass.take_rerendering();
  pass.session_done(session);
  // Counted once here, so that add() and remove() adjust the season's total without going through
  // the items again.
  entry.pending_items = static_cast<std::size_t>(
      std::count_if(entry.review_items.begin(), entry.review_items.end(),
                    [](const auto& listed) { return listed.facts().pending; }));
  // Most sessions hold no intake review: one look at its state file rules that out before
  // the review's own checks resolve the session's folders.
  if (auto state = session_tree::stamped_file(session / intake_review::kStateFileName)) {
    // State file and review are stored together or not at all; view() relies on this when it shows
    // the review of an entry listed by its state file.
    if (auto pending = intake_review::pending_intake_review(
            utils::get_project_paths(pass.config()).recordings, session)) {
      entry.intake_state = std::move(state);
      entry.intake_review = std::move(*pending);
    }
  }
  return entry;
}

void SeasonLists::add(const SessionEntry& entry) {
  if (entry.record) {
    session_records_.insert(&*entry.record);
  }
  add_all(review_items_, entry.review_items);
  pending_items_ += entry.pending_items;
  add_all(finals_, entry.record_files.finals);
  add_all(analyses_, entry.record_files.analyses);
  add_all(transcripts_, entry.record_files.transcripts);
  if (entry.intake_state) {
    intake_reviews_.insert(&entry);
  }
}

// Must mirror add() exactly, for an entry added before: a pointer left behind would dangle, and
// the unsigned pending count would wrap below zero.
void SeasonLists::remove(const SessionEntry& entry) {
  if (entry.record) {
    session_records_.erase(&*entry.record);
  }
  remove_all(review_items_, entry.review_items);
  pending_items_ -= entry.pending_items;
  remove_all(finals_, entry.record_files.finals);
  remove_all(analyses_, entry.record_files.analyses);
  remove_all(transcripts_, entry.record_files.transcripts);
  if (entry.intake_state) {
    intake_reviews_.erase(&entry);
  }
}

// Marks each listed folder with a new generation, then sweeps the rest: if the counter goes from 4
// to 5, a folder still at 4 has left. An empty `sessions` therefore empties the lists. The caller
// holds mutex_, and the entries must not be null.
void SeasonLists::apply(const Sessions& sessions) {
  ++generation_;
  for (const auto& [session, entry] : sessions) {
    Kept& kept = kept_[session.native()];
    kept.generation = generation_;
    // Compares pointers, not contents: a folder read again into a new entry is replaced even if
    // nothing in it differs.
    if (kept.entry == entry) {
      continue;
    }
    // The old entry leaves the sets before the assignment that may free it, and before add(),
    // whose items with equal time and path would otherwise not be inserted.
    if (kept.entry) {
      remove(*kept.entry);
    }
    kept.entry = entry;
    add(*entry);
  }
  std::erase_if(kept_, [&](auto& pair) {
    if (pair.second.generation == generation_) {
      return false;
    }
    remove(*pair.second.entry);
    return true;
  });
}

View SeasonLists::view(const Limits& limits) const {
  View view;
  for (const StampedFile& file : first_of(session_records_, limits.sessions)) {
    view.session_records.push_back(file.path);
  }
  // Walks the set directly because first_of would copy whole items. The totals below ignore the
  // limit: 120 items with a limit of 50 give 50 shown and a total of 120.
  for (auto it = review_items_.begin();
       it != review_items_.end() && view.review_items.size() < limits.review_items; ++it) {
    view.review_items.push_back((*it)->item());
  }
  view.review_total = review_items_.size();
  view.pending_total = pending_items_;
  view.record_files = alerts::NewestRecordFiles{first_of(finals_, alerts::kFinalRecordsLooked),
                                                first_of(analyses_, alerts::kSegmentRecordsLooked),
                                                first_of(transcripts_, 1)};
  for (auto it = intake_reviews_.begin();
       it != intake_reviews_.end() && view.intake_reviews.size() < limits.intake_reviews; ++it) {
    view.intake_reviews.push_back((*it)->intake_review);
  }
  return view;
}

View SeasonLists::update(const Sessions& sessions, const Limits& limits) {
  std::lock_guard guard(mutex_);
  apply(sessions);
  return view(limits);
}

ReviewListing SeasonLists::update_review_listing(const Sessions& sessions) {
  std::lock_guard guard(mutex_);
  apply(sessions);
  ReviewListing listing;
  // The entries kept now are those of `sessions`: holding them keeps the items alive after
  // a later update lets them go.
  for (const auto& [session, entry] : sessions) {
    listing.entries.push_back(entry);
  }
  listing.items.assign(review_items_.begin(), review_items_.end());
  return listing;
}

// Emptying a set compares nothing, so the pointers left dangling once kept_ is cleared are not
// followed.
void SeasonLists::clear() {
  std::lock_guard guard(mutex_);
  kept_.clear();
  session_records_.clear();
  review_items_.clear();
  pending_items_ = 0;
  finals_.clear();
  analyses_.clear();
  transcripts_.clear();
  intake_reviews_.clear();
}

}  // namespace vosketra::season_lists
