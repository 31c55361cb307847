/*
 * Implements Record, a compact store of key-value fields. Its RecordValues sit at the front of one
 * heap block, and their text bytes follow them in the same block. Each field names its key by a
 * small id from a KeyTable that the records of one list share. set and set_raw find or add the
 * field through slot(); store() then writes the bytes over the field's old text when they fit, or
 * else appends them to the text area, rebuilding the block when that area is full. Replaced or
 * erased text stays dead until pack() compacts it in a rebuild.
 */
#include "tt/record.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <variant>

#include "state/key_table.hpp"
#include "tt/codec.hpp"
#include "tt/errors.hpp"

namespace tt {

namespace detail {

// ---- KeyTable ----

std::size_t KeyTable::cache_slot(std::string_view key) noexcept {
    if (key.empty()) return 0;
    const auto at = [&key](std::size_t i) {
        return static_cast<std::size_t>(static_cast<unsigned char>(key[i]));
    };
    // For "chanid": 6·7 + 'c'(99)·31 + 'n'(110)·17 + 'd'(100) = 5081, and 5081 % 64 = 25. Keys
    // that share a slot only cost a fallback to the map.
    return (key.size() * 7 + at(0) * 31 + at(key.size() / 2) * 17 + at(key.size() - 1)) %
           CACHE_SIZE;
}

std::optional<std::uint32_t> KeyTable::find(std::string_view key) const noexcept {
    auto& cached = cache_[cache_slot(key)];
    // The slot holds id + 1, so 0 means empty; comparing the name guards against another key that
    // hashes to the same slot.
    if (cached != 0 && names_[cached - 1] == key) return cached - 1;
    const auto it = ids_.find(key);
    if (it == ids_.end()) return std::nullopt;
    // The mutable cache is refreshed even by a const find; the last key looked up takes the slot.
    cached = it->second + 1;
    return it->second;
}

std::optional<std::uint32_t> KeyTable::intern(std::string_view key) {
    if (const auto id = find(key)) return id;
    // Beyond CAPACITY a new key gets no id, so slot() and then set() answer false.
    if (names_.size() >= CAPACITY) return std::nullopt;
    // The deque keeps each string at a fixed address, so the string_views in names_ and in ids_
    // stay valid as names are added.
    const std::string_view name = storage_.emplace_back(key);
    const auto id = static_cast<std::uint32_t>(names_.size());
    names_.push_back(name);
    texts_.push_back(static_cast<unsigned char>(is_text_key(name)));
    ids_.emplace(name, id);
    return id;
}

}  // namespace detail

// ---- Record ----

Record::Entry Record::const_iterator::operator*() const {
    return {record_->keys_->name(at_->key()), *at_};
}

Record::Record(std::shared_ptr<detail::KeyTable> keys) noexcept : keys_(std::move(keys)) {}

std::optional<std::int64_t> Record::get_int(std::string_view key) const noexcept {
    const auto* value = find(key);
    const auto* number = value != nullptr ? value->if_int() : nullptr;
    return number != nullptr ? std::optional(*number) : std::nullopt;
}

// ---- RecordValue ----

std::int64_t RecordValue::as_int() const {
    if (!is_int()) throw std::bad_variant_access();
    return number_;
}

std::string_view RecordValue::as_text() const {
    if (!is_text()) throw std::bad_variant_access();
    return bytes();
}

namespace {

// A list that did not come from the wire is kept item by item, so that it reads back as it was
// set: a tag byte, then a whole number's eight bytes or a text's length in four bytes and its
// bytes.
constexpr char NUMBER_ITEM = 0;
constexpr char TEXT_ITEM = 1;

// The list {5, "ab"} becomes tag 0 and the eight bytes of 5, then tag 1, a four-byte length of 2
// and "ab": 16 bytes, with numbers in the machine's own byte order.
std::string encode_items(const List& list) {
    std::string out;
    for (const auto& item : list) {
        if (const auto* number = std::get_if<std::int64_t>(&item)) {
            out += NUMBER_ITEM;
            out.append(reinterpret_cast<const char*>(number), sizeof *number);
        } else {
            const auto& text = std::get<std::string>(item);
            const auto size = static_cast<std::uint32_t>(text.size());
            out += TEXT_ITEM;
            out.append(reinterpret_cast<const char*>(&size), sizeof size);
            out += text;
        }
    }
    return out;
}

// Reads back exactly what encode_items wrote; the bytes must be whole items.
List decode_items(std::string_view bytes) {
    List list;
    while (!bytes.empty()) {
        const char tag = bytes.front();
        bytes.remove_prefix(1);
        if (tag == NUMBER_ITEM) {
            std::int64_t number = 0;
            // memcpy rather than a cast, since the bytes in the text area need not be aligned for
            // an int64.
            std::memcpy(&number, bytes.data(), sizeof number);
            bytes.remove_prefix(sizeof number);
            list.emplace_back(number);
        } else {
            std::uint32_t size = 0;
            std::memcpy(&size, bytes.data(), sizeof size);
            bytes.remove_prefix(sizeof size);
            list.emplace_back(std::string(bytes.substr(0, size)));
            bytes.remove_prefix(size);
        }
    }
    return list;
}

}  // namespace

List RecordValue::as_list() const {
    // ITEMS are decoded from item bytes, LIST from the wire text; any other kind throws.
    if (kind() == ITEMS) return decode_items(bytes());
    if (kind() != LIST) throw std::bad_variant_access();
    return LineView::decode(bytes()).as_list();
}

bool RecordValue::empty() const {
    switch (kind()) {
        case NUMBER:
            return number_ == 0;
        case TEXT:
            return size_ == 0;
        default:
            return as_list().empty();
    }
}

std::string RecordValue::str() const {
    switch (kind()) {
        case NUMBER:
            return std::to_string(number_);
        case TEXT:
            return std::string(bytes());
        default:
            // A list is decoded to a ParamValue and printed by it.
            return value().str();
    }
}

ParamValue RecordValue::value() const {
    switch (kind()) {
        case NUMBER:
            return number_;
        case TEXT:
            return bytes();
        default:
            return as_list();
    }
}

bool operator==(const RecordValue& a, const RecordValue& b) {
    // Two lists compare by their decoded items, so a LIST and an ITEMS holding the same items are
    // equal although their kinds differ.
    if (a.is_list() && b.is_list()) return a.as_list() == b.as_list();
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case RecordValue::NUMBER:
            return a.number_ == b.number_;
        case RecordValue::TEXT:
            return a.bytes() == b.bytes();
        default:
            return a.bytes() == b.bytes() || a.as_list() == b.as_list();
    }
}

bool operator==(const RecordValue& a, const ParamValue& b) {
    // A number matches only a number and a text only a text: the text "5" does not equal the
    // number 5.
    if (const auto* number = b.if_int()) return a.is_int() && a.number_ == *number;
    if (const auto* text = b.if_text()) return a.is_text() && a.bytes() == *text;
    return a.is_list() && a.as_list() == b.as_list();
}

// ---- Record ----

namespace {

// A record gets room for two keys more than its first event brings (a user's channel, say).
constexpr std::size_t SPARE_FIELDS = 2;

// Text room for `needed` bytes and half as many again, so that a record whose values keep
// changing rebuilds now and then, and its room follows what it holds rather than growing on.
std::size_t with_room(std::size_t needed) {
    // 40 bytes needed gives 60 of room.
    return needed + needed / 2;
}

}  // namespace

void* Record::pack(const RecordValue* from, std::uint32_t count, std::size_t capacity,
                   std::size_t text_capacity, std::uint32_t& used) {
    // One allocation holds `capacity` field slots, then `text_capacity` bytes; the latter must be
    // at least the live text of the first `count` fields.
    void* const block = ::operator new(capacity * sizeof(RecordValue) + text_capacity);
    auto* const fields = static_cast<RecordValue*>(block);
    char* const text = static_cast<char*>(block) + capacity * sizeof(RecordValue);
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Each field is copied, then its text is repointed into the new block, back to back: texts
        // of 3 and 5 bytes land at offsets 0 and 3, and `used` becomes 8. Dead bytes are left
        // behind.
        RecordValue& field = *new (fields + i) RecordValue(from[i]);
        if (field.is_int()) continue;
        if (field.size_ != 0) std::memcpy(text + at, field.text_, field.size_);
        field.text_ = text + at;
        at += field.size_;
    }
    used = static_cast<std::uint32_t>(at);
    return block;
}

// Only the bytes that fields still point at are counted, so dead text left by replaced or erased
// values is not.
std::size_t Record::live_text() const noexcept {
    std::size_t bytes = 0;
    for (const auto& field : std::span(fields(), size_)) {
        if (!field.is_int()) bytes += field.size_;
    }
    return bytes;
}

// A copy gets an exact fit, with no spare fields or text room, so the first addition to it
// rebuilds.
Record::Record(const Record& other) : keys_(other.keys_), size_(other.size_) {
    if (size_ == 0) return;
    const std::size_t text = other.live_text();
    block_ = pack(other.fields(), size_, size_, text, text_size_);
    capacity_ = size_;
    text_capacity_ = static_cast<std::uint32_t>(text);
}

Record& Record::operator=(const Record& other) {
    // Building the copy first leaves *this unchanged if the copy throws.
    if (this != &other) *this = Record(other);
    return *this;
}

Record::Record(Record&& other) noexcept
    : keys_(std::move(other.keys_)),
      block_(std::exchange(other.block_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      text_size_(std::exchange(other.text_size_, 0)),
      text_capacity_(std::exchange(other.text_capacity_, 0)) {}

Record& Record::operator=(Record&& other) noexcept {
    if (this != &other) {
        ::operator delete(block_);
        keys_ = std::move(other.keys_);
        block_ = std::exchange(other.block_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        text_size_ = std::exchange(other.text_size_, 0);
        text_capacity_ = std::exchange(other.text_capacity_, 0);
    }
    return *this;
}

Record::~Record() {
    ::operator delete(block_);
}

RecordValue* Record::find_id(std::uint32_t id) const noexcept {
    RecordValue* const first = fields();
    RecordValue* const last = first + size_;
    RecordValue* const found =
        std::find_if(first, last, [id](const RecordValue& field) { return field.key() == id; });
    return found == last ? nullptr : found;
}

const RecordValue* Record::find(std::string_view key) const noexcept {
    // A record with no fields may have no KeyTable yet, so keys_ is not touched.
    if (size_ == 0) return nullptr;
    const auto id = keys_->find(key);
    return id ? find_id(*id) : nullptr;
}

const RecordValue& Record::at(std::string_view key) const {
    if (const auto* value = find(key)) return *value;
    throw MissingKeyError("missing parameter: " + std::string(key));
}

ParamMap Record::to_params() const {
    ParamMap params;
    params.reserve(size_);
    for (const auto& [key, value] : *this) {
        params.set(key, value.value());
    }
    return params;
}

bool operator==(const Record& a, const Record& b) {
    // With equal sizes and unique keys, every key of `a` being found in `b` with an equal value
    // means both hold the same keys.
    if (a.size() != b.size()) return false;
    return std::all_of(a.begin(), a.end(), [&b](const Record::Entry& entry) {
        const auto* other = b.find(entry.first);
        return other != nullptr && *other == entry.second;
    });
}

bool operator==(const Record& a, const ParamMap& b) {
    if (a.size() != b.size()) return false;
    return std::all_of(a.begin(), a.end(), [&b](const Record::Entry& entry) {
        const auto* other = b.find(entry.first);
        return other != nullptr && entry.second == *other;
    });
}

void Record::rebuild(std::size_t capacity, std::size_t text_capacity) {
    // The new block is packed before the old one is freed, because pack reads the fields from it.
    void* const block = pack(fields(), size_, capacity, text_capacity, text_size_);
    ::operator delete(block_);
    block_ = block;
    capacity_ = static_cast<std::uint32_t>(capacity);
    text_capacity_ = static_cast<std::uint32_t>(text_capacity);
}

void Record::reserve(std::size_t fields, std::size_t bytes) {
    // Does nothing while there is room. Otherwise it never shrinks either capacity, and it sizes
    // the text from live_text, so a rebuild also drops dead bytes.
    if (size_ + fields <= capacity_ && text_size_ + bytes <= text_capacity_) return;
    rebuild(std::max<std::size_t>(capacity_, size_ + fields),
            std::max<std::size_t>(text_capacity_, live_text() + bytes));
}

RecordValue* Record::slot(std::string_view key) {
    if (!keys_) keys_ = std::make_shared<detail::KeyTable>();
    const auto id = keys_->intern(key);
    if (!id) return nullptr;
    if (auto* present = find_id(*id)) return present;
    // Field room grows by half, at least two: capacity 4 becomes 6, and 0 becomes 2.
    if (size_ == capacity_) reserve(std::max<std::size_t>(SPARE_FIELDS, capacity_ / 2), 0);
    auto* field = new (fields() + size_) RecordValue();
    // A new field starts as a number until store() gives it its value.
    field->tag(*id, RecordValue::NUMBER);
    ++size_;
    return field;
}

void Record::store(RecordValue*& field, std::string_view bytes, std::uint32_t kind) {
    // New text goes over the old only when the field already holds text at least as long; a number
    // has no bytes to reuse.
    const bool fits = !field->is_int() && bytes.size() <= field->size_;
    if (!fits && text_size_ + bytes.size() > text_capacity_) {
        // The field's old text is dead once the new one is in: the rebuild leaves it out.
        const auto index = field - fields();
        // Marked as a number, the field's old bytes are left out of live_text and of the pack.
        // With 100 live bytes, 20 of them this field's, and 30 new bytes, room becomes (80 + 30) ·
        // 1.5 = 165.
        field->kind(RecordValue::NUMBER);
        rebuild(capacity_, with_room(live_text() + bytes.size()));
        // The rebuild moved the block, so the caller's field pointer is refreshed.
        field = fields() + index;
    }
    char* const at = fits ? const_cast<char*>(field->text_) : text() + text_size_;
    // memmove tolerates source bytes that overlap the place they are written to.
    if (!bytes.empty()) std::memmove(at, bytes.data(), bytes.size());
    // A write in place leaves text_size_ alone; any tail of the old, longer text becomes dead.
    if (!fits) text_size_ += static_cast<std::uint32_t>(bytes.size());
    field->text_ = at;
    field->size_ = static_cast<std::uint32_t>(bytes.size());
    field->kind(kind);
}

bool Record::set(std::string_view key, const ParamValue& value) {
    RecordValue* field = slot(key);
    if (field == nullptr) return false;
    if (const auto* number = value.if_int()) {
        // A text that came bare, all digits, is a text all the same.
        if (keys_->is_text(field->key())) {
            store(field, std::to_string(*number), RecordValue::TEXT);
        } else {
            store(*field, *number);
        }
    } else if (const auto* text = value.if_text()) {
        store(field, *text, RecordValue::TEXT);
    } else {
        // A list set from code is kept as ITEMS, so it reads back item by item.
        store(field, encode_items(value.as_list()), RecordValue::ITEMS);
    }
    return true;
}

bool Record::set_raw(std::string_view key, std::string_view raw) {
    RecordValue* field = slot(key);
    if (field == nullptr) return false;
    const bool text_key = keys_->is_text(field->key());
    // Under a text key, raw digits are never taken as a number; otherwise the raw value is tried
    // as a number, then as a text, and else it is kept as a list.
    if (const auto number = text_key ? std::nullopt : LineView::decode_int(raw)) {
        store(*field, *number);
    } else if (const auto text = LineView::decode_text(raw)) {
        store(field, *text, RecordValue::TEXT);
    } else {
        // A list is kept as it stands on the wire and decoded when asked for.
        store(field, raw, RecordValue::LIST);
    }
    return true;
}

void Record::store(RecordValue& field, std::int64_t number) noexcept {
    field.kind(RecordValue::NUMBER);
    field.number_ = number;
    // The field's old text, if any, becomes dead bytes.
    field.size_ = 0;
}

bool Record::erase(std::string_view key) {
    if (size_ == 0) return false;
    const auto id = keys_->find(key);
    RecordValue* const field = id ? find_id(*id) : nullptr;
    if (field == nullptr) return false;
    // The entries after it move up one; its text stays dead until the next rebuild.
    std::copy(field + 1, fields() + size_, field);
    --size_;
    return true;
}

}  // namespace tt
