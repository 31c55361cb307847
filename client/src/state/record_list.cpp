#include "tt/record_list.hpp"

#include <utility>

namespace tt {
namespace {

// A record gets room for a key or two that later events add (a user's channel, a channel's
// topic), so that they come without a new allocation.
constexpr std::size_t SPARE_KEYS = 2;

// The id or name that an event's value under `key` makes.
Lookup lookup_of(const ParamMap& event, std::string_view key) {
    const auto* value = event.find(key);
    return value != nullptr ? Lookup(*value) : Lookup();
}

// The same for a line as received. A list names nothing, so it is not decoded.
Lookup lookup_of(const LineView& event, std::string_view key) {
    const auto* raw = event.find(key);
    if (raw == nullptr) return {};
    if (const auto number = LineView::decode_int(*raw)) return *number;
    if (const auto text = LineView::decode_text(*raw)) return *text;
    return {};
}

// Whether the event's value under `key` differs from the record's.
bool differs(const RecordValue* present, const ParamMap& event, std::string_view key) {
    const auto* value = event.find(key);
    return value != nullptr && (present == nullptr || !(*present == *value));
}

bool differs(const RecordValue* present, const LineView& event, std::string_view key) {
    const auto* raw = event.find(key);
    if (raw == nullptr) return false;
    if (present == nullptr) return true;
    if (const auto number = LineView::decode_int(*raw)) {
        return !present->is_int() || present->as_int() != *number;
    }
    if (const auto text = LineView::decode_text(*raw)) {
        return !present->is_text() || present->as_text() != *text;
    }
    return !(*present == LineView::decode(*raw));
}

// Writes every parameter of the event into `record`.
void write(Record& record, const ParamMap& event) {
    for (const auto& [key, value] : event) {
        record.set(key, value);
    }
}

void write(Record& record, const LineView& event) {
    for (const auto& field : event.fields()) {
        record.set_raw(field.key, field.raw);
    }
}

// Room for a new record of the event: its keys and an upper bound of its text.
std::pair<std::size_t, std::size_t> room_for(const ParamMap& event) {
    std::size_t bytes = 0;
    for (const auto& entry : event) {
        if (const auto* text = entry.second.if_text()) bytes += text->size();
        if (entry.second.is_list()) bytes += entry.second.str().size();
    }
    return {event.size(), bytes};
}

std::pair<std::size_t, std::size_t> room_for(const LineView& event) {
    std::size_t bytes = 0;
    for (const auto& field : event.fields()) {
        bytes += field.raw.size();
    }
    return {event.fields().size(), bytes};
}

}  // namespace

// ---- the indexes ----

namespace {

std::uint64_t hash_id(std::int64_t id) noexcept {
    // Ids are small consecutive numbers: mixed, so that they spread over the slots.
    auto x = static_cast<std::uint64_t>(id);
    x ^= x >> 33U;
    x *= 0xFF51AFD7ED558CCDULL;
    x ^= x >> 33U;
    return x;
}

std::uint64_t hash_name(std::string_view name) noexcept {
    return std::hash<std::string_view>{}(name);
}

}  // namespace

template <class Holds>
std::uint32_t* RecordList::PositionIndex::find(std::uint64_t hash, const Holds& holds) const {
    if (slots_.empty()) return nullptr;
    const auto mask = slots_.size() - 1;
    const auto short_hash = static_cast<std::uint32_t>(hash);
    for (std::size_t i = short_hash & mask;; i = (i + 1) & mask) {
        Slot& slot = slots_[i];
        if (slot.position == EMPTY) return nullptr;
        if (slot.position != ERASED && slot.hash == short_hash && holds(slot.position)) {
            return &slot.position;
        }
    }
}

template <class Holds>
void RecordList::PositionIndex::claim(std::uint64_t hash, const Holds& holds,
                                      std::uint32_t position) {
    constexpr std::size_t FIRST_CAPACITY = 16;
    if (2 * (used_ + 1) > slots_.size()) {
        rehash(std::max(FIRST_CAPACITY, slots_.size() * 2));
    }
    const auto mask = slots_.size() - 1;
    const auto short_hash = static_cast<std::uint32_t>(hash);
    Slot* free = nullptr;
    for (std::size_t i = short_hash & mask;; i = (i + 1) & mask) {
        Slot& slot = slots_[i];
        if (slot.position == EMPTY) {
            if (free == nullptr) {
                free = &slot;
                ++used_;
            }
            *free = {position, short_hash};
            return;
        }
        if (slot.position == ERASED) {
            if (free == nullptr) free = &slot;
        } else if (slot.hash == short_hash && holds(slot.position)) {
            if (slot.position > position) slot.position = position;
            return;
        }
    }
}

void RecordList::PositionIndex::erase(std::uint32_t* position) noexcept {
    *position = ERASED;
}

void RecordList::PositionIndex::close_gap(std::uint32_t removed) noexcept {
    for (auto& slot : slots_) {
        if (slot.position < ERASED && slot.position > removed) --slot.position;
    }
}

void RecordList::PositionIndex::rehash(std::size_t capacity) {
    // Erased slots are left behind; a table mostly of them is rebuilt at the size it has.
    std::size_t live = 0;
    for (const auto& slot : slots_) {
        live += slot.position < ERASED ? 1 : 0;
    }
    while (capacity > 16 && 4 * (live + 1) <= capacity) {
        capacity /= 2;
    }
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    used_ = 0;
    const auto mask = capacity - 1;
    for (const auto& slot : old) {
        if (slot.position >= ERASED) continue;
        std::size_t i = slot.hash & mask;
        while (slots_[i].position != EMPTY) {
            i = (i + 1) & mask;
        }
        slots_[i] = slot;
        ++used_;
    }
}

// ---- the list ----

RecordList::RecordList(std::string id_key, std::string name_key)
    : id_key_(std::move(id_key)),
      name_key_(std::move(name_key)),
      id_key_id_(*keys_->intern(id_key_)),
      name_key_id_(*keys_->intern(name_key_)) {}

const RecordValue* RecordList::id_at(std::size_t i) const noexcept {
    const auto* value = records_[i].find_id(id_key_id_);
    return value != nullptr && value->is_int() ? value : nullptr;
}

const RecordValue* RecordList::name_at(std::size_t i) const noexcept {
    const auto* value = records_[i].find_id(name_key_id_);
    return value != nullptr && value->is_text() ? value : nullptr;
}

std::optional<std::size_t> RecordList::find_id(std::int64_t id) const {
    const auto* slot = by_id_.find(hash_id(id), [this, id](std::uint32_t i) {
        const auto* value = id_at(i);
        return value != nullptr && value->as_int() == id;
    });
    if (slot == nullptr) return std::nullopt;
    return *slot;
}

std::optional<std::size_t> RecordList::find_name(std::string_view name) const {
    const auto* slot = by_name_.find(hash_name(name), [this, name](std::uint32_t i) {
        const auto* value = name_at(i);
        return value != nullptr && value->as_text() == name;
    });
    if (slot == nullptr) return std::nullopt;
    return *slot;
}

std::optional<std::size_t> RecordList::find(const Lookup& id) const {
    switch (id.kind()) {
        case Lookup::Kind::id:
            return find_id(id.id());
        case Lookup::Kind::name:
            return find_name(id.name());
        case Lookup::Kind::record: {
            const Lookup value = id.under(id_key_);
            if (value.empty()) return std::nullopt;
            return find(value);
        }
        default:
            return std::nullopt;
    }
}

template <class Event>
std::optional<std::size_t> RecordList::find_event(const Event& event) const {
    return find(lookup_of(event, id_key_));
}

template <class Event>
bool RecordList::rekeys(std::size_t i, const Event& event) const {
    const Record& record = records_[i];
    return differs(record.find_id(id_key_id_), event, id_key_) ||
           differs(record.find_id(name_key_id_), event, name_key_);
}

template <class Event>
void RecordList::add_or_merge(const Event& event) {
    if (!event.contains(id_key_)) return;
    if (const auto i = find_event(event)) {
        change(*i, rekeys(*i, event), [&event](Record& record) { write(record, event); });
        return;
    }
    Record record(keys_);
    const auto [fields, bytes] = room_for(event);
    record.reserve(fields + SPARE_KEYS, bytes);
    write(record, event);
    records_.push_back(std::move(record));
    index(records_.size() - 1);
}

template <class Event>
void RecordList::merge_found(const Event& event) {
    if (const auto i = find_event(event)) {
        change(*i, rekeys(*i, event), [&event](Record& record) { write(record, event); });
    }
}

template <class Event>
void RecordList::remove_found(const Event& event) {
    if (const auto i = find_event(event)) remove(*i);
}

template <class Event>
void RecordList::erase_key_found(const Event& event, std::string_view key) {
    if (const auto i = find_event(event)) {
        const bool rekeys = (key == id_key_ || key == name_key_) && records_[*i].contains(key);
        change(*i, rekeys, [key](Record& record) { record.erase(key); });
    }
}

template <class Change>
void RecordList::change(std::size_t i, bool rekeys, const Change& change) {
    // Most changes keep the record's id and name: only a change of one touches the indexes.
    if (rekeys) unindex(i);
    change(records_[i]);
    if (rekeys) index(i);
}

void RecordList::index(std::size_t i) {
    // Position i holds the values now: it takes each index entry unless an earlier record has it.
    const auto position = static_cast<std::uint32_t>(i);
    if (const auto* id = id_at(i)) {
        const std::int64_t value = id->as_int();
        by_id_.claim(
            hash_id(value),
            [this, value](std::uint32_t j) {
                const auto* other = id_at(j);
                return other != nullptr && other->as_int() == value;
            },
            position);
    }
    if (const auto* name = name_at(i)) {
        const std::string_view value = name->as_text();
        by_name_.claim(
            hash_name(value),
            [this, value](std::uint32_t j) {
                const auto* other = name_at(j);
                return other != nullptr && other->as_text() == value;
            },
            position);
    }
}

void RecordList::unindex(std::size_t i) {
    // Position i gives the values up: the next record that holds one takes over its entry.
    const auto release = [this, i](PositionIndex& index, std::uint64_t hash, const auto& holds) {
        auto* slot = index.find(hash, holds);
        if (slot == nullptr || *slot != i) return;
        for (std::size_t j = i + 1; j < records_.size(); ++j) {
            if (holds(static_cast<std::uint32_t>(j))) {
                *slot = static_cast<std::uint32_t>(j);
                return;
            }
        }
        index.erase(slot);
    };
    if (const auto* id = id_at(i)) {
        const std::int64_t value = id->as_int();
        release(by_id_, hash_id(value), [this, value](std::uint32_t j) {
            const auto* other = id_at(j);
            return other != nullptr && other->as_int() == value;
        });
    }
    if (const auto* name = name_at(i)) {
        const std::string_view value = name->as_text();
        release(by_name_, hash_name(value), [this, value](std::uint32_t j) {
            const auto* other = name_at(j);
            return other != nullptr && other->as_text() == value;
        });
    }
}

void RecordList::append(const ParamMap& record) {
    Record added(keys_);
    const auto [fields, bytes] = room_for(record);
    added.reserve(fields, bytes);
    write(added, record);
    records_.push_back(std::move(added));
    index(records_.size() - 1);
}

void RecordList::remove(std::size_t i) {
    unindex(i);
    records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
    by_id_.close_gap(static_cast<std::uint32_t>(i));
    by_name_.close_gap(static_cast<std::uint32_t>(i));
}

template void RecordList::add_or_merge(const ParamMap&);
template void RecordList::add_or_merge(const LineView&);
template void RecordList::merge_found(const ParamMap&);
template void RecordList::merge_found(const LineView&);
template void RecordList::remove_found(const ParamMap&);
template void RecordList::remove_found(const LineView&);
template void RecordList::erase_key_found(const ParamMap&, std::string_view);
template void RecordList::erase_key_found(const LineView&, std::string_view);

}  // namespace tt
