#include "tt/param.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "tt/errors.hpp"
#include "tt/line_writer.hpp"

namespace tt {

bool ParamValue::empty() const noexcept {
    if (const auto* number = if_int()) return *number == 0;
    if (const auto* text = if_text()) return text->empty();
    return std::get_if<2>(&value_)->empty();
}

std::string ParamValue::str() const {
    if (const auto* number = if_int()) return std::to_string(*number);
    if (const auto* text = if_text()) return *text;
    std::string out;
    LineWriter::append_list(out, as_list());
    return out;
}

ParamMap::ParamMap(std::initializer_list<Entry> entries) {
    entries_.reserve(entries.size());
    for (const auto& [key, value] : entries) {
        set(key, value);
    }
}

ParamValue& ParamMap::set(std::string_view key, ParamValue value) {
    if (auto* present = find(key)) {
        *present = std::move(value);
        return *present;
    }
    return entries_.emplace_back(std::string(key), std::move(value)).second;
}

namespace {

// Keys of one record mostly differ in length or first character, so those are tested before
// the bytes are compared.
bool same_key(const std::string& a, std::string_view b) noexcept {
    return a.size() == b.size() && (b.empty() || (a.front() == b.front() && a == b));
}

}  // namespace

const ParamValue* ParamMap::find(std::string_view key) const noexcept {
    for (const auto& entry : entries_) {
        if (same_key(entry.first, key)) return &entry.second;
    }
    return nullptr;
}

ParamValue* ParamMap::find(std::string_view key) noexcept {
    return const_cast<ParamValue*>(std::as_const(*this).find(key));
}

const ParamValue& ParamMap::at(std::string_view key) const {
    if (const auto* value = find(key)) return *value;
    throw MissingKeyError("missing parameter: " + std::string(key));
}

bool ParamMap::erase(std::string_view key) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [key](const Entry& entry) { return same_key(entry.first, key); });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

void ParamMap::merge(const ParamMap& other) {
    // Records are small and searching them from the front wins; a merge of many keys gets a
    // hash index instead, so that no event can make it quadratic.
    constexpr std::size_t MAX_LINEAR_WORK = 4096;
    if (entries_.size() * other.entries_.size() <= MAX_LINEAR_WORK) {
        for (const auto& [key, value] : other.entries_) {
            set(key, value);
        }
        return;
    }
    // Reserved first, so that the views in the index stay valid while entries are appended.
    entries_.reserve(entries_.size() + other.entries_.size());
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(entries_.size() + other.entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        index.emplace(entries_[i].first, i);
    }
    for (const auto& [key, value] : other.entries_) {
        const auto [it, added] = index.try_emplace(key, entries_.size());
        if (added) {
            entries_.emplace_back(key, value);
        } else {
            entries_[it->second].second = value;
        }
    }
}

bool operator==(const ParamMap& a, const ParamMap& b) noexcept {
    if (a.size() != b.size()) return false;
    return std::all_of(a.begin(), a.end(), [&b](const ParamMap::Entry& entry) {
        const auto* other = b.find(entry.first);
        return other != nullptr && *other == entry.second;
    });
}

}  // namespace tt
