/*
 * Holds the parameters of one record as a vector of key and value pairs in which only the first
 * size_ entries are live; entries past size_ are spare slots that append_slot() reuses. set()
 * keeps keys unique by replacing the value of a key already present in its place, so insertion
 * order holds, and erase() rotates the removed entry into the spare area. Lookups are linear scans
 * through same_key(), with a hinted form for repeated lookups, and merge() switches to a hash
 * index when both maps are large. ParamValue's empty() and str() live here too.
 */
#include "tt/param.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "tt/errors.hpp"
#include "wire.hpp"

namespace tt {

bool ParamValue::empty() const noexcept {
    // Zero, an empty text and an empty list all count as empty, so an int value of 0 is empty too.
    if (const auto* number = if_int()) return *number == 0;
    if (const auto* text = if_text()) return text->empty();
    return std::get_if<2>(&value_)->empty();
}

std::string ParamValue::str() const {
    if (const auto* number = if_int()) return std::to_string(*number);
    if (const auto* text = if_text()) return *text;
    std::string out;
    detail::append_list_as_held(out, as_list());
    return out;
}

ParamMap::ParamMap(std::initializer_list<Entry> entries) {
    entries_.reserve(entries.size());
    // Each entry goes through set(), so a key given twice keeps its first place and its last
    // value: {a=1, a=2} holds one entry, a=2.
    for (const auto& [key, value] : entries) {
        set(key, value);
    }
}

// Only the live entries are copied; the spare slots past size_ are not.
ParamMap::ParamMap(const ParamMap& other)
    : entries_(other.entries_.begin(),
               other.entries_.begin() + static_cast<std::ptrdiff_t>(other.size_)),
      size_(other.size_) {}

ParamMap::ParamMap(const ParamMap& other, std::size_t room) : size_(other.size_) {
    // The extra room lets up to room entries be appended later without a reallocation.
    entries_.reserve(other.size_ + room);
    entries_.insert(entries_.end(), other.begin(), other.end());
}

ParamMap& ParamMap::operator=(const ParamMap& other) {
    // A full copy is built first and then assigned, so *this is not touched if copying throws.
    if (this != &other) *this = ParamMap(other);
    return *this;
}

ParamMap::Entry& ParamMap::append_slot() {
    // A spare slot left by an earlier erase is reused, along with its key string's storage; the
    // vector grows only when no spare slot is left.
    if (size_ == entries_.size()) entries_.emplace_back();
    return entries_[size_++];
}

ParamValue& ParamMap::set(std::string_view key, ParamValue value) {
    if (auto* present = find(key)) {
        *present = std::move(value);
        return *present;
    }
    Entry& entry = append_slot();
    entry.first.assign(key);
    entry.second = std::move(value);
    return entry.second;
}

namespace {

// Keys of one record mostly differ in length or first character, so those are tested before
// the bytes are compared.
bool same_key(const std::string& a, std::string_view b) noexcept {
    return a.size() == b.size() && (b.empty() || (a.front() == b.front() && a == b));
}

}  // namespace

const ParamValue* ParamMap::find(std::string_view key) const noexcept {
    for (const auto& entry : *this) {
        if (same_key(entry.first, key)) return &entry.second;
    }
    return nullptr;
}

const ParamValue* ParamMap::find(std::string_view key, std::size_t& hint) const noexcept {
    // A hint that still names the key skips the scan. Otherwise the scan stores the found place in
    // hint, a hint at or past size_ is ignored, and a miss leaves hint as it was.
    if (hint < size_ && same_key(entries_[hint].first, key)) return &entries_[hint].second;
    for (std::size_t i = 0; i < size_; ++i) {
        if (same_key(entries_[i].first, key)) {
            hint = i;
            return &entries_[i].second;
        }
    }
    return nullptr;
}

ParamValue* ParamMap::find(std::string_view key) noexcept {
    // Shares the const search; the result points into this map, which is not const here.
    return const_cast<ParamValue*>(std::as_const(*this).find(key));
}

const ParamValue& ParamMap::at(std::string_view key) const {
    if (const auto* value = find(key)) return *value;
    throw MissingKeyError("missing parameter: " + std::string(key));
}

bool ParamMap::erase(std::string_view key) {
    const auto live_end = entries_.begin() + static_cast<std::ptrdiff_t>(size_);
    const auto it = std::find_if(entries_.begin(), live_end,
                                 [key](const Entry& entry) { return same_key(entry.first, key); });
    if (it == live_end) return false;
    // The entries after it move up one; its storage goes to the kept ones.
    std::rotate(it, it + 1, live_end);
    --size_;
    return true;
}

void ParamMap::merge(const ParamMap& other) {
    // Records are small and searching them from the front wins; a merge of many keys gets a
    // hash index instead, so that no event can make it quadratic.
    constexpr std::size_t MAX_LINEAR_WORK = 4096;
    // 64 keys merged with 64 stay linear (exactly 4096); 65 with 64 build the index.
    if (size_ * other.size_ <= MAX_LINEAR_WORK) {
        for (const auto& [key, value] : other) {
            set(key, value);
        }
        return;
    }
    // Reserved first, so that the views in the index stay valid while entries are appended.
    entries_.reserve(size_ + other.size_);
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(size_ + other.size_);
    for (std::size_t i = 0; i < size_; ++i) {
        index.emplace(entries_[i].first, i);
    }
    for (const auto& [key, value] : other) {
        // A key not yet indexed is mapped to the place its new entry will take, which is size_
        // before append_slot() counts it; a key already present has its value replaced where it
        // stands.
        const auto [it, added] = index.try_emplace(key, size_);
        if (added) {
            Entry& entry = append_slot();
            entry.first.assign(key);
            entry.second = value;
        } else {
            entries_[it->second].second = value;
        }
    }
}

bool operator==(const ParamMap& a, const ParamMap& b) noexcept {
    // Keys are unique in each map, so equal sizes plus every key of a found in b with an equal
    // value mean the same entries, whatever their order.
    if (a.size() != b.size()) return false;
    return std::all_of(a.begin(), a.end(), [&b](const ParamMap::Entry& entry) {
        const auto* other = b.find(entry.first);
        return other != nullptr && *other == entry.second;
    });
}

std::optional<std::int64_t> ParamMap::get_int(std::string_view key) const noexcept {
    const auto* value = find(key);
    // A missing key and a value that is not a whole number both give nullopt, so a text of digits
    // is not read as a number.
    const auto* number = value != nullptr ? value->if_int() : nullptr;
    return number != nullptr ? std::optional(*number) : std::nullopt;
}

}  // namespace tt
