// Text: a text that a command writes, in wire form or plain.
#pragma once

#include <string>
#include <string_view>

namespace tt {

/// @addtogroup codec
/// @{

/// Plain text, as a person types it or a program holds it: a command escapes it as it writes
/// it (a double quote as `\"`, a backslash as `\\`, a line feed as `\n`, a carriage return as
/// `\r`). `server.channel_message(tt::Plain{"say \"hi\""})`.
struct Plain {
    /// The text, which the call's argument must outlive.
    std::string_view text;
};

/// A text argument of a command: in wire form (as the server sends texts, escapes kept, so a
/// text taken from a received line goes back unchanged), or Plain. A text in wire form must be
/// valid wire form (see is_wire_text()), or the command refuses it with ArgumentError and
/// writes nothing. It refers to its argument and lives only for the call.
class Text {
  public:
    /// The empty text; from text in wire form; from Plain text.
    ///@{
    constexpr Text() noexcept = default;
    constexpr Text(std::string_view wire) noexcept : text_(wire) {}
    Text(const std::string& wire) noexcept : text_(wire) {}
    constexpr Text(const char* wire) noexcept : text_(wire) {}
    constexpr Text(Plain plain) noexcept : text_(plain.text), plain_(true) {}
    ///@}

    /// The text as given: wire form, or plain when plain() is true.
    [[nodiscard]] constexpr std::string_view view() const noexcept { return text_; }
    /// True when the text was given as Plain.
    [[nodiscard]] constexpr bool plain() const noexcept { return plain_; }

  private:
    std::string_view text_;
    bool plain_ = false;
};

/// True when `text` is valid wire form: every double quote and backslash is escaped by a
/// backslash, every backslash escapes one of `\"` `\\` `\n` `\r`, and it holds no CR, LF or NUL.
/// Such a text stays one value between the double quotes that a line puts around it.
bool is_wire_text(std::string_view text) noexcept;

/// @}

}  // namespace tt
