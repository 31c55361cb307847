#include "tt/lookup.hpp"

namespace tt {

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

bool Lookup::empty() const noexcept {
    switch (kind_) {
        case Kind::nothing:
            return true;
        case Kind::record:
            return record_->empty();
        case Kind::id:
            return id_ == 0;
        case Kind::name:
            return name_.empty();
        case Kind::list:
            return list_->empty();
    }
    return true;
}

}  // namespace tt
