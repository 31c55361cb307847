/*
 * Turns a wire ParamValue or a cached RecordValue into a Lookup of one kind: an id, a name or a
 * list. When the Lookup wraps a record, under() reads one key from it, and empty() tests emptiness
 * the way each kind defines it.
 */
#include "tt/lookup.hpp"

#include "tt/record.hpp"

namespace tt {
namespace {

const List NO_ITEMS;

}  // namespace

Lookup::Lookup(const ParamValue& value) noexcept {
    if (const auto* number = value.if_int()) {
        kind_ = Kind::id;
        id_ = *number;
    } else if (const auto* text = value.if_text()) {
        kind_ = Kind::name;
        name_ = *text;
    } else {
        kind_ = Kind::list;
        list_ = value.if_list();
    }
}

Lookup::Lookup(const RecordValue& value) noexcept {
    if (const auto* number = value.if_int()) {
        kind_ = Kind::id;
        id_ = *number;
    } else if (const auto text = value.if_text()) {
        kind_ = Kind::name;
        name_ = *text;
    } else {
        // A list names nothing whatever its items, so they are not decoded.
        kind_ = Kind::list;
        // Points at a shared empty list, so list_ is never null in a Lookup built from a
        // RecordValue.
        list_ = &NO_ITEMS;
    }
}

Lookup Lookup::under(std::string_view key) const noexcept {
    // Only a record has keys; any other kind gives an empty Lookup.
    if (kind_ != Kind::record) return {};
    const auto from = [key](const auto& record) {
        const auto* value = record.find(key);
        return value != nullptr ? Lookup(*value) : Lookup();
    };
    // The Lookup holds either a cached Record or a record_ of another type, and the generic lambda
    // serves both.
    return cached_ != nullptr ? from(*cached_) : from(*record_);
}

bool Lookup::empty() const noexcept {
    switch (kind_) {
        case Kind::nothing:
            return true;
        case Kind::record:
            return cached_ != nullptr ? cached_->empty() : record_->empty();
        case Kind::id:
            // Id 0 counts as empty.
            return id_ == 0;
        case Kind::name:
            return name_.empty();
        case Kind::list:
            return list_->empty();
    }
    return true;
}

}  // namespace tt
