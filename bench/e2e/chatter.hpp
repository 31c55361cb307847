// Channel chat for floods: lines of ordinary words, varied in length and wording, the same for
// the same number on every machine, so that every program in a run and every run get the same
// traffic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace e2e {

/// The shortest and longest chat text, in bytes of its wire form.
inline constexpr std::size_t CHAT_MIN_BYTES = 80;
inline constexpr std::size_t CHAT_MAX_BYTES = 120;

/// Chat text number `n` in wire form (a quoted word's quotes are escaped), CHAT_MIN_BYTES to
/// CHAT_MAX_BYTES long: a sentence or two of plain words with now and then a comma, a quoted
/// word or a number.
std::string chat_text(std::uint64_t n);

}  // namespace e2e
