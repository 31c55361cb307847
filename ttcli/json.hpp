// JsonLine: one JSON object on one line, for ttcli's --json output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tt/param.hpp"

namespace ttcli {

/// `text` as a JSON string, quotes included: ", \ and every control character escaped (\n,
/// \t, ... or \u00XX), and each byte that is not part of well-formed UTF-8 as U+FFFD.
std::string json_string(std::string_view text);

/// Builds one JSON object, keys in the order added.
class JsonLine {
  public:
    JsonLine& text(std::string_view key, std::string_view value);
    JsonLine& number(std::string_view key, std::int64_t value);
    JsonLine& null(std::string_view key);
    JsonLine& boolean(std::string_view key, bool value);
    /// A value as received: a number, a text in wire form (written decoded) or a list.
    JsonLine& value(std::string_view key, const tt::ParamValue& value);
    JsonLine& numbers(std::string_view key, const std::vector<std::int64_t>& values);
    /// Another object as the value of `key`.
    JsonLine& object(std::string_view key, const JsonLine& value);
    /// The keys and values of `other` after these.
    JsonLine& append(const JsonLine& other);
    /// The object, without a line end.
    [[nodiscard]] std::string str() const { return body_ + "}"; }

  private:
    void key(std::string_view key);
    std::string body_ = "{";
};

}  // namespace ttcli
