/*
 * Keeps made view and list texts for reuse, each tagged with the change count of the state it
 * shows, so a lookup with another count misses. Weak pointers find a text while a reader holds it;
 * strong ones keep an unfinished job's view and the newest list alive between readers. The
 * functions ending in `_locked` need `mutex_` held by the caller.
 */
#include "jobs/view_cache.h"

#include <algorithm>
#include <string_view>

namespace ondrel::jobs {
namespace {

std::string_view result_or_null(const std::shared_ptr<const std::string>& text) {
  return text ? std::string_view(*text) : std::string_view("null");
}

}  // namespace

std::shared_ptr<const ViewText> ViewCache::find(std::uint64_t changes) const {
  const auto made = made_.load();
  if (made->changes != changes) return nullptr;
  return made->text.lock();
}

// The new record replaces the old one whole, so a reader in `find` never sees a count paired with
// another state's text.
void ViewCache::keep(std::uint64_t changes, std::shared_ptr<const ViewText> text, bool finished) {
  auto made = std::make_shared<Made>();
  made->changes = changes;
  made->text = text;
  if (!finished) made->kept = std::move(text);
  made_.store(std::move(made));
}

std::shared_ptr<const std::string> ListingCache::made(const std::optional<std::string>& figma_file_key) {
  // `shared` holds this mutex while it gathers and joins, so waiting here could take as long as
  // making a list.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return nullptr;
  return find_locked(figma_file_key);
}

std::shared_ptr<const std::string> ListingCache::find_locked(const std::optional<std::string>& figma_file_key) {
  std::erase_if(listings_, [](const Listing& l) { return l.text.expired(); });
  const std::uint64_t now = generation();
  for (const auto& listing : listings_) {
    if (listing.generation == now && listing.figma_file_key == figma_file_key) {
      // The last reader can let go without this mutex, even after the sweep above, so the lock may
      // still come back empty.
      if (auto text = listing.text.lock()) return text;
    }
  }
  return nullptr;
}

std::shared_ptr<const std::string> ListingCache::keep_locked(const std::optional<std::string>& figma_file_key,
                                                             std::uint64_t generation,
                                                             std::shared_ptr<const std::string> text) {
  constexpr std::size_t kListings = 16;
  if (listings_.size() >= kListings) listings_.pop_front();
  // Stores the generation the items were read at; a change during the join then makes this entry
  // miss.
  listings_.push_back({figma_file_key, generation, text});
  newest_ = text;
  return text;
}

std::shared_ptr<const std::string> ListingCache::join(Items items) {
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a->created_at > b->created_at; });
  // Counts one comma per item, one byte more than a non-empty list needs.
  std::size_t size = std::string_view(R"({"jobs":[]})").size() + items.size();
  for (const auto& item : items) {
    size += item->frame.head.size() + result_or_null(item->result).size() + item->frame.tail.size();
  }
  std::string out;
  out.reserve(size);
  out += R"({"jobs":[)";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i]->frame.head;
    out += result_or_null(items[i]->result);
    out += items[i]->frame.tail;
  }
  out += "]}";
  return std::make_shared<const std::string>(std::move(out));
}

}  // namespace ondrel::jobs
