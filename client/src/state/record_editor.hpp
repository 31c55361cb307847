// RecordEditor: the calls that change a cached record, for the tests and benchmarks of the cache.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "state/key_table.hpp"
#include "tt/record.hpp"

namespace tt::detail {

/// Records change only through their list. The tests and benchmarks of records themselves make
/// and change one through this.
struct RecordEditor {
    /// An empty record whose keys go into `keys`.
    static Record make(std::shared_ptr<KeyTable> keys) { return Record(std::move(keys)); }
    static bool set(Record& record, std::string_view key, const ParamValue& value) {
        return record.set(key, value);
    }
    static bool set_raw(Record& record, std::string_view key, std::string_view raw) {
        return record.set_raw(key, raw);
    }
    static bool erase(Record& record, std::string_view key) { return record.erase(key); }
    static void reserve(Record& record, std::size_t fields, std::size_t bytes) {
        record.reserve(fields, bytes);
    }
    /// The bytes of the record's one allocation.
    static std::size_t allocated(const Record& record) noexcept { return record.allocated(); }
};

}  // namespace tt::detail
