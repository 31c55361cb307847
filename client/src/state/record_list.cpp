#include "tt/record_list.hpp"

#include <utility>

namespace tt {

RecordList::RecordList(std::string id_key, std::string name_key)
    : id_key_(std::move(id_key)), name_key_(std::move(name_key)) {}

std::optional<std::size_t> RecordList::find_id(std::int64_t id) const {
    const auto it = by_id_.find(id);
    if (it == by_id_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::size_t> RecordList::find_name(std::string_view name) const {
    const auto it = by_name_.find(name);
    if (it == by_name_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::size_t> RecordList::find(const Lookup& id) const {
    switch (id.kind()) {
        case Lookup::Kind::id:
            return find_id(id.id());
        case Lookup::Kind::name:
            return find_name(id.name());
        case Lookup::Kind::record: {
            const auto* value = id.record().find(id_key_);
            if (value == nullptr || value->empty()) return std::nullopt;
            return find(Lookup(*value));
        }
        default:
            return std::nullopt;
    }
}

std::optional<std::size_t> RecordList::find_event(const ParamMap& event) const {
    const auto* value = event.find(id_key_);
    if (value == nullptr) return std::nullopt;
    return find(Lookup(*value));
}

void RecordList::add_or_merge(const ParamMap& event) {
    // A record usually gains a key or two from later events (a user's channel, a channel's
    // topic): room for them from the start spares a copy of the record and the hole it leaves.
    constexpr std::size_t SPARE_KEYS = 2;
    if (!event.contains(id_key_)) return;
    if (const auto i = find_event(event)) {
        merge_into(*i, event);
    } else {
        append(ParamMap(event, SPARE_KEYS));
    }
}

void RecordList::merge_found(const ParamMap& event) {
    if (const auto i = find_event(event)) merge_into(*i, event);
}

void RecordList::remove_found(const ParamMap& event) {
    if (const auto i = find_event(event)) remove(*i);
}

void RecordList::erase_key_found(const ParamMap& event, std::string_view key) {
    if (const auto i = find_event(event)) erase_key(*i, key);
}

void RecordList::index(std::size_t i) {
    // Position i holds the value now: it takes the index entry unless an earlier record has it.
    const auto claim = [i](auto& index, const auto& indexed) {
        auto [it, added] = index.try_emplace(indexed, i);
        if (!added && it->second > i) it->second = i;
    };
    const auto& record = records_[i];
    if (const auto* value = record.find(id_key_); value != nullptr && value->is_int()) {
        claim(by_id_, value->as_int());
    }
    if (const auto* value = record.find(name_key_); value != nullptr && value->is_text()) {
        claim(by_name_, value->as_text());
    }
}

void RecordList::unindex(std::size_t i) {
    // Position i gives the value up: the next record that holds it takes over the index entry.
    const auto release = [this, i](auto& index, const auto& indexed, const std::string& key,
                                   const ParamValue& value) {
        const auto it = index.find(indexed);
        if (it == index.end() || it->second != i) return;
        for (std::size_t j = i + 1; j < records_.size(); ++j) {
            const auto* other = records_[j].find(key);
            if (other != nullptr && *other == value) {
                it->second = j;
                return;
            }
        }
        index.erase(it);
    };
    const auto& record = records_[i];
    if (const auto* value = record.find(id_key_); value != nullptr && value->is_int()) {
        release(by_id_, value->as_int(), id_key_, *value);
    }
    if (const auto* value = record.find(name_key_); value != nullptr && value->is_text()) {
        release(by_name_, value->as_text(), name_key_, *value);
    }
}

void RecordList::append(ParamMap record) {
    records_.push_back(std::move(record));
    index(records_.size() - 1);
}

void RecordList::merge_into(std::size_t i, const ParamMap& update) {
    // Most updates repeat the record's id and name: only a changed one touches the indexes.
    const auto changes = [&](const std::string& key) {
        const auto* value = update.find(key);
        if (value == nullptr) return false;
        const auto* present = records_[i].find(key);
        return present == nullptr || !(*present == *value);
    };
    const bool rekeys = changes(id_key_) || changes(name_key_);
    if (rekeys) unindex(i);
    records_[i].merge(update);
    if (rekeys) index(i);
}

void RecordList::erase_key(std::size_t i, std::string_view key) {
    const bool rekeys = (key == id_key_ || key == name_key_) && records_[i].contains(key);
    if (rekeys) unindex(i);
    records_[i].erase(key);
    if (rekeys) index(i);
}

void RecordList::remove(std::size_t i) {
    unindex(i);
    records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
    for (auto& [id, position] : by_id_) {
        if (position > i) --position;
    }
    for (auto& [name, position] : by_name_) {
        if (position > i) --position;
    }
}

}  // namespace tt
