// The DNS message format: names checked and encoded, queries built, answers read from packets
// that are well formed, foreign or hostile.
#include "transport/dns_message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/dns_packet.hpp"

namespace {

using namespace dns_packet;
using tt::detail::parse_answer;

// `name_problem()` gives an empty string for a name it accepts, and otherwise a short reason. One
// trailing dot is allowed. Hyphen and underscore pass, while space, newline, non-ASCII bytes and
// NUL are refused.
TEST(DnsNameTest, NamesThatCannotBeAskedAreTold) {
    struct Row {
        std::string name;
        std::string problem;
    };
    // With 61 characters in the last label, `longest` is exactly at the 253-character limit. One
    // more byte gives the "longer than 253" row.
    const std::string label63(63, 'a');
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters.
    const std::string longest =
        label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    const Row rows[] = {
        {"db.test", ""},
        {"db.test.", ""},
        {"_srv-1.x", ""},
        {longest, ""},
        {longest + ".", ""},
        {label63 + ".test", ""},
        {"", "empty name"},
        {".", "empty name"},
        {"db..test", "empty label"},
        {".db.test", "empty label"},
        {"db.test..", "empty label"},
        {longest + "b", "name longer than 253 characters"},
        {label63 + "a.test", "label longer than 63 characters"},
        {"db test", "character that no host name has"},
        {"db.test\n", "character that no host name has"},
        {"d\xc3\xa9.test", "character that no host name has"},
        {std::string("db\0test", 7), "character that no host name has"},
    };
    for (const auto& row : rows) {
        // Names the failing row in the test output.
        SCOPED_TRACE(row.name);
        // The `std::string` built with an explicit length keeps the embedded NUL, which a bare
        // literal would cut off.
        EXPECT_EQ(tt::detail::name_problem(row.name), row.problem);
    }
}

TEST(DnsQueryTest, QueryIsOneRecursiveQuestionInLowerCase) {
    // Mixed case and a trailing dot: the query built from it must match the lower-case `db.test`
    // with no trailing empty label.
    const auto wire = tt::detail::wire_name("Db.TEST.");
    const auto query = tt::detail::build_query(0xABCD, wire, AAAA);
    // Flags 0x0100 set only recursion desired, and the counts are one question and no answers.
    EXPECT_EQ(query, cat({header(0xABCD, 0x0100, 1, 0), question("db.test", AAAA)}));
}

TEST(DnsQueryTest, TheLongestNameIsEchoed) {
    // 253 characters: 255 bytes on the wire, the most a name may take.
    const std::string label63(63, 'a');
    const std::string longest =
        label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    const auto wire = tt::detail::wire_name(longest);
    // Four length bytes plus 63 + 63 + 63 + 61 characters plus the closing zero make 255.
    ASSERT_EQ(wire.size(), 255U);
    auto echoed = tt::detail::build_query(7, wire, A);
    // Setting the top bit of byte 2 (QR) turns the query into a response with the same id and
    // question and no records. It must be read back without being called malformed.
    echoed[2] |= 0x80;
    const auto answer = parse_answer(echoed, 7, wire, A);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->malformed);
}

// A packet and what parse_answer() must make of it, for a query with id 0x1234 for db.test.
struct Row {
    const char* what;
    Bytes packet;
    // `is_answer` false means `parse_answer()` returns no value, because the packet is not taken
    // as the reply to this query at all. `malformed` means it is taken but its records cannot be
    // trusted.
    bool is_answer = true;
    bool malformed = false;
    std::vector<std::string> addresses = {};
    std::uint16_t type = A;
    int rcode = 0;
    bool truncated = false;
};

constexpr std::uint16_t ID = 0x1234;
// The name of the question, right after the header.
constexpr std::uint16_t QNAME = 12;

// The head carries one question and claims `answers` records, so the caller must append exactly
// that many unless the row is about a miscount.
Bytes answer_head(std::uint16_t answers, std::uint16_t type = A,
                  std::uint16_t flags = ANSWER_FLAGS) {
    return cat({header(ID, flags, 1, answers), question("db.test", type)});
}

std::vector<Row> rows() {
    const Bytes head = answer_head(0);
    // One length byte then 63 bytes: a single label of the greatest size, 64 bytes on the wire.
    const Bytes label63 = cat({Bytes{63}, Bytes(63, 'x')});
    // The offset right after a head with its question: 12 + 9 + 4.
    const auto after_head = static_cast<std::uint16_t>(answer_head(0).size());
    // The first rows are read, the next ones are not this query's answer, and the rest are taken
    // but malformed. Not an answer covers another id, QR clear, a nonzero opcode, another name,
    // type or question count, and cuts. Malformed covers loops, forward and out-of-range pointers,
    // a reserved label type, names over 255 bytes, a wrong rdata length and too few records. In
    // the 255-byte row the pointer lands 12 bytes after the first record's start: 2 for the owner
    // pointer, 2 type, 2 class, 4 TTL, 2 length. With one more label that gives 4 * 64 + 1 = 257
    // bytes.
    return {
        {.what = "addresses of the name asked, in order",
         .packet = cat({answer_head(2), record(pointer(QNAME), A, ip("192.0.2.2")),
                        record(name("db.test"), A, ip("192.0.2.1"))}),
         .addresses = {"192.0.2.2", "192.0.2.1"}},
        {.what = "AAAA",
         .packet = cat({answer_head(1, AAAA), record(pointer(QNAME), AAAA, ip("2001:db8::1"))}),
         .addresses = {"2001:db8::1"},
         .type = AAAA},
        {.what = "question echoed in other case",
         .packet = cat({header(ID, ANSWER_FLAGS, 1, 1), question("DB.Test", A),
                        record(name("dB.tEsT"), A, ip("192.0.2.1"))}),
         .addresses = {"192.0.2.1"}},
        {.what = "another id",
         .packet = cat({header(ID + 1, ANSWER_FLAGS, 1, 0), question("db.test", A)}),
         .is_answer = false},
        {.what = "a query, not an answer", .packet = answer_head(0, A, 0x0100), .is_answer = false},
        {.what = "another opcode",
         .packet = answer_head(0, A, ANSWER_FLAGS | 0x2000),
         .is_answer = false},
        {.what = "another name asked",
         .packet = cat({header(ID, ANSWER_FLAGS, 1, 0), question("db.test.evil", A)}),
         .is_answer = false},
        {.what = "another type asked", .packet = answer_head(0, AAAA), .is_answer = false},
        {.what = "no question", .packet = header(ID, ANSWER_FLAGS, 0, 0), .is_answer = false},
        {.what = "two questions",
         .packet =
             cat({header(ID, ANSWER_FLAGS, 2, 0), question("db.test", A), question("db.test", A)}),
         .is_answer = false},
        {.what = "shorter than a header",
         .packet = Bytes{0x12, 0x34, 0x81, 0x80, 0, 1},
         .is_answer = false},
        {.what = "question cut short",
         .packet = Bytes(head.begin(), head.end() - 1),
         .is_answer = false},
        {.what = "question name pointing at itself",
         .packet = cat({header(ID, ANSWER_FLAGS, 1, 0), pointer(QNAME), u16(A), u16(1)}),
         .is_answer = false},
        {.what = "rcode and truncation",
         .packet = answer_head(0, A, ANSWER_FLAGS | TC | 3),
         .rcode = 3,
         .truncated = true},
        {.what = "CNAME chain followed, other owners ignored",
         .packet = cat({answer_head(4), record(pointer(QNAME), CNAME, name("a.test")),
                        record(name("a.test"), CNAME, name("b.test")),
                        record(name("b.test"), A, ip("192.0.2.7")),
                        record(name("other.test"), A, ip("192.0.2.66"))}),
         .addresses = {"192.0.2.7"}},
        {.what = "CNAME chain in reverse order, addresses of every name in it",
         .packet = cat({answer_head(4), record(name("b.test"), A, ip("192.0.2.7")),
                        record(name("a.test"), CNAME, name("b.test")),
                        record(name("a.test"), A, ip("192.0.2.8")),
                        record(pointer(QNAME), CNAME, name("a.test"))}),
         .addresses = {"192.0.2.7", "192.0.2.8"}},
        {.what = "CNAME loop gives no address",
         .packet = cat({answer_head(3), record(pointer(QNAME), CNAME, name("a.test")),
                        record(name("a.test"), CNAME, name("db.test")),
                        record(name("elsewhere.test"), A, ip("192.0.2.66"))})},
        {.what = "CNAME target compressed into the question",
         // "a" and then the "test" of db.test, 3 bytes into the question's name.
         .packet = cat({answer_head(2),
                        record(pointer(QNAME), CNAME, cat({Bytes{1, 'a'}, pointer(QNAME + 3)})),
                        record(name("a.test"), A, ip("192.0.2.9"))}),
         .addresses = {"192.0.2.9"}},
        {.what = "other types and classes skipped",
         .packet = cat({answer_head(3), record(pointer(QNAME), AAAA, ip("2001:db8::1")),
                        record(pointer(QNAME), A, ip("192.0.2.66"), 3),
                        record(pointer(QNAME), A, ip("192.0.2.1"))}),
         .addresses = {"192.0.2.1"}},
        {.what = "owner pointing at itself",
         .packet = cat({answer_head(1), record(pointer(after_head), A, ip("192.0.2.1"))}),
         .malformed = true},
        {.what = "owner pointing forward",
         .packet = cat({answer_head(1), record(pointer(after_head + 2), A, ip("192.0.2.1"))}),
         .malformed = true},
        {.what = "owner pointing back to its own start",
         .packet = cat({answer_head(1),
                        record(cat({Bytes{1, 'a'}, pointer(after_head)}), A, ip("192.0.2.1"))}),
         .malformed = true},
        {.what = "pointer past the end",
         .packet = cat({answer_head(1), record(pointer(0x3FFF), A, ip("192.0.2.1"))}),
         .malformed = true},
        {.what = "pointer cut in half",
         .packet = cat({answer_head(1), Bytes{0xC0}}),
         .malformed = true},
        {.what = "label past the end",
         .packet = cat({answer_head(1), Bytes{5, 'a', 'b'}}),
         .malformed = true},
        {.what = "reserved label type",
         .packet = cat({answer_head(1), record(Bytes{0x41, 'a', 0}, A, ip("192.0.2.1"))}),
         .malformed = true},
        {.what = "name longer than 255 bytes through a pointer",
         // A record of an unknown type carries three labels of 63; the next owner puts one
         // more in front of them: 4 * 64 + 1 bytes.
         .packet = cat({answer_head(2),
                        record(pointer(QNAME), 99, cat({label63, label63, label63, Bytes{0}})),
                        record(cat({label63, pointer(after_head + 12)}), A, ip("192.0.2.1"))}),
         .malformed = true},
        {.what = "rdata past the end",
         .packet = cat({answer_head(1), pointer(QNAME), u16(A), u16(1), u16(0), u16(300), u16(40),
                        ip("192.0.2.1")}),
         .malformed = true},
        {.what = "A of five bytes",
         .packet = cat({answer_head(1), record(pointer(QNAME), A, Bytes{192, 0, 2, 1, 0})}),
         .malformed = true},
        {.what = "AAAA of four bytes",
         .packet = cat({answer_head(1, AAAA), record(pointer(QNAME), AAAA, ip("192.0.2.1"))}),
         .malformed = true,
         .type = AAAA},
        {.what = "more answers counted than sent",
         .packet = cat({answer_head(2), record(pointer(QNAME), A, ip("192.0.2.1"))}),
         .malformed = true},
        {.what = "CNAME longer than its rdata",
         .packet = cat({answer_head(1), pointer(QNAME), u16(CNAME), u16(1), u16(0), u16(300),
                        u16(3), name("a.test")}),
         .malformed = true},
    };
}

// Each row is answered against a query for `db.test` with id 0x1234 and the row's own type, so the
// AAAA rows ask for AAAA.
TEST(DnsAnswerTest, PacketsAreReadOrRefusedSafely) {
    const auto wire = tt::detail::wire_name("db.test");
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.what);
        const auto answer = parse_answer(row.packet, ID, wire, row.type);
        ASSERT_EQ(answer.has_value(), row.is_answer);
        // A refused packet has no fields to check.
        if (!answer) continue;
        EXPECT_EQ(answer->malformed, row.malformed);
        EXPECT_EQ(answer->rcode, row.rcode);
        EXPECT_EQ(answer->truncated, row.truncated);
        std::vector<std::string> addresses;
        // Addresses are compared as text and in the order they were taken from the packet.
        for (const auto& a : answer->addresses)
            addresses.push_back(a.text());
        EXPECT_EQ(addresses, row.addresses);
    }
}

TEST(DnsAnswerTest, EveryCutOfAnAnswerIsSafe) {
    // Cut anywhere, a good answer is refused or malformed, and never read past its end (the
    // sanitizer builds see to that): each cut is a copy of exactly that size.
    const auto wire = tt::detail::wire_name("db.test");
    // A CNAME whose target is compressed into the question, then the A record of that target: it
    // needs both name pointers and record bounds to read.
    const Bytes whole = cat(
        {answer_head(2), record(pointer(QNAME), CNAME, cat({Bytes{1, 'a'}, pointer(QNAME + 3)})),
         record(name("a.test"), A, ip("192.0.2.9"))});
    // Every prefix from empty up to one byte short of the whole.
    for (std::size_t size = 0; size < whole.size(); ++size) {
        SCOPED_TRACE(size);
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        const auto answer = parse_answer(cut, ID, wire, A);
        EXPECT_TRUE(!answer || answer->malformed);
    }
    // The whole packet reads cleanly, so each failure above comes from the cut alone.
    ASSERT_TRUE(parse_answer(whole, ID, wire, A).has_value());
    EXPECT_FALSE(parse_answer(whole, ID, wire, A)->malformed);
}

}  // namespace
