// Why ParamMap is a flat vector: filling a record of a usual size and looking up each of its
// keys, against the same done with an ordered tree and a hash table.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "tt/param.hpp"

namespace {

// The keys of a user record as the server sends it.
const std::vector<std::string> KEYS = {
    "userid",         "nickname", "username", "ipaddr",  "statusmode", "statusmsg",  "version",
    "packetprotocol", "usertype", "sublocal", "subpeer", "userdata",   "clientname",
};

template <class Map>
Map make_record() {
    Map record;
    std::int64_t n = 0;
    for (const auto& key : KEYS)
        record[key] = tt::ParamValue(++n);
    return record;
}

template <>
tt::ParamMap make_record<tt::ParamMap>() {
    tt::ParamMap record;
    std::int64_t n = 0;
    for (const auto& key : KEYS)
        record.set(key, ++n);
    return record;
}

template <class Map>
void BM_fill(benchmark::State& state) {
    for (auto _ : state) {
        auto record = make_record<Map>();
        benchmark::DoNotOptimize(record);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(KEYS.size()));
}

template <class Map>
const tt::ParamValue* lookup(const Map& record, const std::string& key) {
    const auto it = record.find(key);
    return it == record.end() ? nullptr : &it->second;
}

template <>
const tt::ParamValue* lookup(const tt::ParamMap& record, const std::string& key) {
    return record.find(key);
}

template <class Map>
void BM_lookup(benchmark::State& state) {
    const auto record = make_record<Map>();
    for (auto _ : state) {
        for (const auto& key : KEYS)
            benchmark::DoNotOptimize(lookup(record, key));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(KEYS.size()));
}

using Tree = std::map<std::string, tt::ParamValue>;
using Hash = std::unordered_map<std::string, tt::ParamValue>;

}  // namespace

BENCHMARK(BM_fill<tt::ParamMap>);
BENCHMARK(BM_fill<Tree>);
BENCHMARK(BM_fill<Hash>);
BENCHMARK(BM_lookup<tt::ParamMap>);
BENCHMARK(BM_lookup<Tree>);
BENCHMARK(BM_lookup<Hash>);

BENCHMARK_MAIN();
