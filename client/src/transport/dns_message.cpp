#include "dns_message.hpp"

#include <algorithm>
#include <utility>

namespace tt::detail {
namespace {

constexpr std::size_t HEADER_BYTES = 12;
// A name in wire form, length bytes and the root's 0 included (RFC 1035 2.3.4).
constexpr std::size_t MAX_NAME_WIRE = 255;
constexpr std::uint16_t CLASS_IN = 1;
constexpr std::uint16_t FLAG_RESPONSE = 0x8000;
constexpr std::uint16_t FLAG_TRUNCATED = 0x0200;
constexpr std::uint16_t FLAG_RECURSION_DESIRED = 0x0100;
constexpr std::uint8_t POINTER_BITS = 0xC0;
constexpr std::uint8_t POINTER_OFFSET_BITS = 0x3F;

char lower(std::uint8_t c) noexcept {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// Reads the packet front to back; every read is checked against its end.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> packet) noexcept : packet_(packet) {}

    [[nodiscard]] std::size_t offset() const noexcept { return at_; }
    /// `n` bytes from `start`, which the caller has checked to be in the packet.
    [[nodiscard]] std::span<const std::uint8_t> bytes(std::size_t start, std::size_t n) const {
        return packet_.subspan(start, n);
    }

    bool u16(std::uint16_t& out) noexcept {
        if (packet_.size() - at_ < 2) return false;
        out = static_cast<std::uint16_t>(packet_[at_] << 8 | packet_[at_ + 1]);
        at_ += 2;
        return true;
    }

    bool skip(std::size_t n) noexcept {
        if (packet_.size() - at_ < n) return false;
        at_ += n;
        return true;
    }

    // The name here in wire form, lower case, its compression pointers followed.
    bool name(std::string& out) {
        const auto after = read_name_at(at_, out);
        if (!after) return false;
        at_ = *after;
        return true;
    }

    // The name at `start`; gives the offset after the name as it stands there.
    std::optional<std::size_t> read_name_at(std::size_t start, std::string& out) const {
        out.clear();
        std::size_t at = start;
        // Every pointer must lead before the run of labels that it ends, so none can loop.
        std::size_t run = start;
        std::optional<std::size_t> after;
        for (;;) {
            if (at >= packet_.size()) return std::nullopt;
            const std::uint8_t length = packet_[at];
            if ((length & POINTER_BITS) == POINTER_BITS) {
                if (at + 1 >= packet_.size()) return std::nullopt;
                const std::size_t target =
                    static_cast<std::size_t>(length & POINTER_OFFSET_BITS) << 8 | packet_[at + 1];
                if (target >= run) return std::nullopt;
                if (!after) after = at + 2;
                at = run = target;
                continue;
            }
            // 0x40 and 0x80 mark label types that no answer to a query of ours may carry.
            if ((length & POINTER_BITS) != 0) return std::nullopt;
            if (length == 0) {
                out.push_back('\0');
                return after.value_or(at + 1);
            }
            // The label and the root's 0 after it must fit.
            if (out.size() + 1 + length + 1 > MAX_NAME_WIRE) return std::nullopt;
            if (packet_.size() - at - 1 < length) return std::nullopt;
            out.push_back(static_cast<char>(length));
            for (std::size_t i = at + 1; i <= at + length; ++i) {
                out.push_back(lower(packet_[i]));
            }
            at += 1 + length;
        }
    }

  private:
    std::span<const std::uint8_t> packet_;
    std::size_t at_ = 0;
};

struct Record {
    std::string owner;
    std::uint16_t type = 0;
    std::string target;  // of a CNAME
    std::optional<Address> address;
};

// One resource record of the answer section, keeping what the resolver uses: a CNAME, or an
// address of the asked type. False when the record is malformed.
bool read_record(Reader& in, std::uint16_t asked, Record& record) {
    std::uint16_t type = 0;
    std::uint16_t klass = 0;
    std::uint16_t rdlength = 0;
    if (!in.name(record.owner) || !in.u16(type) || !in.u16(klass) || !in.skip(4) ||
        !in.u16(rdlength)) {
        return false;
    }
    const std::size_t rdata = in.offset();
    if (!in.skip(rdlength)) return false;
    if (klass != CLASS_IN) return true;
    record.type = type;
    if (type == TYPE_CNAME) return in.read_name_at(rdata, record.target) == in.offset();
    if (type != asked) return true;
    const std::size_t size = type == TYPE_A ? 4 : 16;
    if (rdlength != size) return false;
    record.address = address_from_bytes(in.bytes(rdata, size), 0);
    return true;
}

}  // namespace

std::string_view name_problem(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty()) return "empty name";
    if (name.size() > MAX_NAME_TEXT) return "name longer than 253 characters";
    std::size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            if (label == 0) return "empty label";
            label = 0;
            continue;
        }
        if (c <= ' ' || c > '~') return "character that no host name has";
        if (++label > MAX_LABEL) return "label longer than 63 characters";
    }
    return label == 0 ? "empty label" : std::string_view{};
}

std::string wire_name(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    std::string wire;
    wire.reserve(name.size() + 2);
    while (!name.empty()) {
        const std::size_t dot = std::min(name.find('.'), name.size());
        wire.push_back(static_cast<char>(dot));
        for (const char c : name.substr(0, dot)) {
            wire.push_back(lower(static_cast<std::uint8_t>(c)));
        }
        name.remove_prefix(std::min(dot + 1, name.size()));
    }
    wire.push_back('\0');
    return wire;
}

std::vector<std::uint8_t> build_query(std::uint16_t id, std::string_view name, std::uint16_t type) {
    std::vector<std::uint8_t> query;
    query.reserve(HEADER_BYTES + name.size() + 4);
    put16(query, id);
    put16(query, FLAG_RECURSION_DESIRED);
    put16(query, 1);  // one question
    put16(query, 0);  // and no records
    put16(query, 0);
    put16(query, 0);
    query.insert(query.end(), name.begin(), name.end());
    put16(query, type);
    put16(query, CLASS_IN);
    return query;
}

std::optional<DnsAnswer> parse_answer(std::span<const std::uint8_t> packet, std::uint16_t id,
                                      std::string_view name, std::uint16_t type) {
    Reader in(packet);
    std::uint16_t got_id = 0;
    std::uint16_t flags = 0;
    std::uint16_t questions = 0;
    std::uint16_t answers = 0;
    if (!in.u16(got_id) || !in.u16(flags) || !in.u16(questions) || !in.u16(answers) ||
        !in.skip(4)) {
        return std::nullopt;
    }
    const int opcode = flags >> 11 & 0xF;
    if (got_id != id || (flags & FLAG_RESPONSE) == 0 || opcode != 0 || questions != 1) {
        return std::nullopt;
    }
    std::string asked;
    std::uint16_t asked_type = 0;
    std::uint16_t asked_class = 0;
    if (!in.name(asked) || asked != name || !in.u16(asked_type) || asked_type != type ||
        !in.u16(asked_class) || asked_class != CLASS_IN) {
        return std::nullopt;
    }

    DnsAnswer answer;
    answer.rcode = flags & 0xF;
    answer.truncated = (flags & FLAG_TRUNCATED) != 0;
    std::vector<Record> records;
    for (std::uint16_t i = 0; i < answers; ++i) {
        if (!read_record(in, type, records.emplace_back())) {
            answer.malformed = true;
            return answer;
        }
    }
    // The name asked and the names that its CNAME records lead to, each once.
    std::vector<std::string> chain{std::string(name)};
    for (bool longer = true; longer;) {
        longer = false;
        for (const auto& r : records) {
            if (r.type == TYPE_CNAME && r.owner == chain.back() &&
                std::find(chain.begin(), chain.end(), r.target) == chain.end()) {
                chain.push_back(r.target);
                longer = true;
                break;
            }
        }
    }
    for (auto& r : records) {
        if (r.address && std::find(chain.begin(), chain.end(), r.owner) != chain.end()) {
            answer.addresses.push_back(*r.address);
        }
    }
    return answer;
}

}  // namespace tt::detail
