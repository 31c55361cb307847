// The line codec: protocol lines to and from an event name and a ParamMap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tt/limits.hpp"
#include "tt/param.hpp"
#include "tt/text.hpp"

namespace tt {

/// @addtogroup codec
/// @{

/// Parses one received line (with or without its CR LF) into its event name, exactly as on
/// the wire, and its parameters. Texts keep their wire form; no input makes it fail.
std::pair<std::string, ParamMap> parse_tt_message(std::string_view line);

/// The same, into `event` and `params`, whose storage it reuses: the event loop parses every
/// line into the same two, so that lines of one shape take no allocation.
void parse_tt_message(std::string_view line, std::string& event, ParamMap& params);

/// A received line cut into slices of itself: its event and the key and raw value of each
/// parameter, as they stand on the wire. Nothing is decoded until asked for, and a view that is
/// used again allocates nothing for a line with no more parameters than it has seen. The line
/// must outlive the use of the view. A key that stands twice counts with its last value, as in
/// parse_tt_message.
class LineView {
  public:
    /// One parameter: its key and its value as on the wire, quotes and escapes included.
    struct Field {
        std::string_view key;  ///< the key, as on the wire
        std::string_view raw;  ///< the value, as on the wire
    };

    /// An empty view, or the view of `line` (see parse()).
    ///@{
    LineView() = default;
    explicit LineView(std::string_view line) { parse(line); }
    ///@}

    /// Cuts `line` as parse_tt_message reads it: white space and a line end around it are no
    /// part of it, and a token without an equals sign is no parameter.
    void parse(std::string_view line);

    /// The event name, exactly as on the wire.
    [[nodiscard]] std::string_view event() const noexcept { return event_; }
    /// Every parameter, in the order of the line, a repeated key as often as it stands.
    [[nodiscard]] const std::vector<Field>& fields() const noexcept { return fields_; }

    /// The raw value that counts for `key`, or nullptr when the key is absent.
    [[nodiscard]] const std::string_view* find(std::string_view key) const noexcept;
    /// True when the line has `key`.
    [[nodiscard]] bool contains(std::string_view key) const noexcept {
        return find(key) != nullptr;
    }
    /// The key's value when it is a whole number; nothing when it is absent or of another kind.
    [[nodiscard]] std::optional<std::int64_t> get_int(std::string_view key) const noexcept;
    /// The key's value read as a text, in wire form: a quoted value without its quotes, a bare
    /// one (all digits, say) as it stands; nothing when absent or a list. This is how every
    /// value that the protocol defines as a text is read (see is_text_key()).
    [[nodiscard]] std::optional<std::string_view> get_text(std::string_view key) const noexcept;
    /// The key's value, typed as in a ParamMap; throws MissingKeyError when the key is absent.
    [[nodiscard]] ParamValue at(std::string_view key) const;

    /// The value that a raw value stands for, typed as in a ParamMap.
    [[nodiscard]] static ParamValue decode(std::string_view raw);
    /// A raw value as a whole number, or nothing when it is of another kind.
    [[nodiscard]] static std::optional<std::int64_t> decode_int(std::string_view raw) noexcept;
    /// A raw value read as a text in wire form (as get_text() reads it), or nothing for a list.
    [[nodiscard]] static std::optional<std::string_view> decode_text(std::string_view raw) noexcept;
    /// The value that a raw value under `key` stands for, by the protocol's rule: a text for a
    /// key whose value is a text (is_text_key()), however it was written; typed as in a
    /// ParamMap otherwise.
    [[nodiscard]] static ParamValue decode(std::string_view key, std::string_view raw);

    /// The parameters as parse_tt_message gives them, written into `params`, whose storage is
    /// reused.
    void to_params(ParamMap& params) const;

  private:
    // An event built from parameters alone names its line itself.
    friend class Event;

    std::string_view event_;
    std::vector<Field> fields_;
};

/// One event as a dispatch hands it out: the line as received, and its parameters as a
/// ParamMap, built only when a subscriber first asks for them. A subscriber that takes the
/// line reads it as it arrived, even after one that takes the ParamMap has changed that.
/// An event without a name stands for a line that is no event: a pong, or a line that is not
/// UTF-8.
class Event {
  public:
    /// A received line; its parameters are built into `params` on the first demand.
    Event(std::string_view name, const LineView& line, ParamMap& params) noexcept
        : name_(name), line_(&line), params_(&params) {}
    /// Parameters already built; the line is built from them on the first demand.
    Event(std::string_view name, ParamMap& params) noexcept
        : name_(name), params_(&params), built_(true) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() = default;

    /// The lower-cased event name.
    [[nodiscard]] std::string_view name() const noexcept { return name_; }
    /// The line as received (or built from the parameters).
    [[nodiscard]] const LineView& line();
    /// The parameters, built from the line on the first call; a subscriber may change them
    /// for those after it.
    [[nodiscard]] ParamMap& params();

  private:
    std::string_view name_;
    const LineView* line_ = nullptr;
    ParamMap* params_;
    bool built_ = false;
    // A line built from parameters, for the rare subscriber of a line that has none.
    std::string own_text_;
    LineView own_line_;
};

/// True for a key whose value the protocol defines as a text: a nickname, a user, channel or
/// file name, a topic, a message, a password, a note, an address and the like. Such a value is
/// a text however it came, quoted or bare: the cache, the views, the lookups, the typed events
/// and the typed answers read it so, and a user whose nickname is all digits is found by it.
/// (parse_tt_message() and ParamMap keep values as parsed.)
bool is_text_key(std::string_view key) noexcept;

/// Builds the line for `event` and `params`, without a line end. Texts go out exactly as held,
/// in wire form; a text that is not valid wire form (is_wire_text()), a key or event that is no
/// single word, or a list text that holds a comma throws ArgumentError.
std::string build_tt_message(std::string_view event, const ParamMap& params);

/// Splits a line at every space outside double quotes; a backslash escapes the character
/// after it. Always gives at least one token; tokens keep every character but the separators.
std::vector<std::string_view> split_quoted(std::string_view text);

/// Splits one parameter token at its first equals sign into key and raw value. A token
/// without an equals sign gives the whole token as key and an empty value.
std::pair<std::string_view, std::string_view> split_parts(std::string_view token);

/// Converts plain text to wire form: a double quote becomes `\"`, a backslash `\\`, a line
/// feed `\n` and a carriage return `\r`. Use it for text that did not come from the server.
std::string to_wire(std::string_view plain);

/// Converts wire form back to plain text: the reverse of to_wire. Other escapes are kept.
std::string from_wire(std::string_view wire);

/// How many bytes the plain text that `wire` stands for takes: each escape `\"` `\\` `\n` `\r` is
/// one.
std::size_t plain_size(std::string_view wire) noexcept;

/// The longest start of `wire` whose plain text takes at most `bytes` bytes. It ends at a
/// character boundary and never inside an escape, so it is itself a text in wire form.
std::string_view cut_text(std::string_view wire, std::size_t bytes) noexcept;

/// The length in bytes of the well-formed UTF-8 sequence that starts `text` (1 for ASCII), or
/// 0 when `text` is empty or starts with none: no overlong forms, no surrogates, nothing past
/// U+10FFFF. The one UTF-8 decoder of the library and of the programs on it.
std::size_t utf8_sequence_length(std::string_view text) noexcept;

/// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

/// @}

}  // namespace tt
