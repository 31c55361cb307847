#include "chatter.hpp"

#include <array>
#include <string_view>

namespace e2e {

namespace {

constexpr std::array<std::string_view, 160> WORDS = {
    "the",     "a",        "and",     "to",       "of",      "it",      "is",      "that",
    "you",     "i",        "we",      "they",     "he",      "she",     "this",    "was",
    "for",     "on",       "in",      "with",     "at",      "but",     "not",     "so",
    "just",    "really",   "maybe",   "still",    "again",   "never",   "always",  "today",
    "tonight", "tomorrow", "later",   "now",      "here",    "there",   "anyone",  "someone",
    "server",  "channel",  "sound",   "mic",      "volume",  "headset", "laptop",  "keyboard",
    "update",  "version",  "song",    "music",    "game",    "match",   "room",    "friend",
    "people",  "guys",     "time",    "minute",   "hour",    "week",    "weekend", "morning",
    "evening", "coffee",   "tea",     "dinner",   "lunch",   "weather", "rain",    "snow",
    "train",   "bus",      "work",    "school",   "meeting", "phone",   "screen",  "reader",
    "file",    "link",     "message", "question", "answer",  "problem", "idea",    "thing",
    "can",     "could",    "would",   "should",   "will",    "did",     "does",    "do",
    "have",    "had",      "get",     "got",      "go",      "going",   "went",    "come",
    "coming",  "see",      "saw",     "hear",     "heard",   "say",     "said",    "think",
    "know",    "want",     "need",    "try",      "tried",   "play",    "playing", "listen",
    "talk",    "talking",  "send",    "check",    "fix",     "fixed",   "broke",   "works",
    "good",    "bad",      "great",   "nice",     "weird",   "funny",   "loud",    "quiet",
    "slow",    "fast",     "new",     "old",      "same",    "other",   "whole",   "little",
    "don't",   "can't",    "it's",    "i'm",      "that's",  "what",    "why",     "how",
    "when",    "where",    "who",     "lol",      "yeah",    "okay",    "thanks",  "please",
};

// splitmix64: a fixed sequence for a fixed seed on every platform, unlike the standard
// library's distributions.
class Draw {
  public:
    explicit Draw(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

  private:
    std::uint64_t state_;
};

// Appends one word (a number, now and then a quoted word) with what goes before it: a space,
// and a capital when it opens a sentence.
void append_word(std::string& text, Draw& draw, bool opens) {
    if (!text.empty()) text += ' ';
    // About one line in nine quotes a word, and one in five has a number.
    const std::size_t kind = draw.below(160);
    if (kind < 2) {
        text += std::to_string(draw.below(2000));
        return;
    }
    const std::size_t at = text.size();
    const bool quoted = kind == 2;
    if (quoted) text += "\\\"";
    text += WORDS[draw.below(WORDS.size())];
    if (quoted) text += "\\\"";
    const std::size_t first = at + (quoted ? 2 : 0);
    if (opens && text[first] >= 'a' && text[first] <= 'z') {
        text[first] = static_cast<char>(text[first] - 'a' + 'A');
    }
}

}  // namespace

std::string chat_text(std::uint64_t n) {
    Draw draw(n);
    const std::size_t length = CHAT_MIN_BYTES + draw.below(CHAT_MAX_BYTES - CHAT_MIN_BYTES + 1);
    std::string text;
    text.reserve(CHAT_MAX_BYTES + 32);
    std::size_t before = 0;
    std::size_t words_left = 0;  // in the sentence under way
    while (text.size() < length) {
        before = text.size();
        const bool opens = words_left == 0;
        if (opens) words_left = 5 + draw.below(10);
        append_word(text, draw, opens);
        if (--words_left == 0) {
            text += "..?!."[draw.below(5)];
        } else if (draw.below(12) == 0) {
            text += ',';
        }
    }
    // A word adds at most 14 bytes, so the text without the last one is still long enough.
    if (text.size() > CHAT_MAX_BYTES) text.resize(before);
    if (text.back() == ',' && text.size() > CHAT_MIN_BYTES) text.pop_back();
    return text;
}

}  // namespace e2e
