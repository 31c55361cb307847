/*
 * Reads a command's words against its table entry. A word that starts with "--" and is longer than
 * two characters is looked up among the entry's options: a flag goes into the set, and a valued
 * option takes the next word. Every other word is positional, and so is every word after a bare
 * "--". The positional count is then checked against the entry's least and most.
 */
#include "args.hpp"

#include <algorithm>

#include "commands.hpp"
#include "common/visible.hpp"
#include "options.hpp"

namespace ttcli {

const std::string* Args::value(std::string_view name) const {
    const auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
}

Args read_args(const Command& command, const std::vector<std::string>& words) {
    Args out;
    bool options_end = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // A lone "-" or a short form such as "-x" is positional: only the long "--name" form is
        // matched against options here.
        if (options_end || word.size() < 2 || word.rfind("--", 0) != 0) {
            out.positional.push_back(word);
            continue;
        }
        if (word == "--") {
            options_end = true;
            continue;
        }
        const auto option = std::find_if(command.options.begin(), command.options.end(),
                                         [&](const CommandOption& o) { return o.name == word; });
        if (option == command.options.end()) {
            // A password on the command line gets its own message, naming the two ways to give it
            // that are accepted instead.
            if (word == "--password" || word.rfind("--password=", 0) == 0) {
                throw UsageError{
                    "no password on the command line: --password-env VAR or --ask-password"};
            }
            throw UsageError{"unknown option " + common::visible(word)};
        }
        if (option->value.empty()) {
            out.flags.insert(word);
        } else {
            if (i + 1 >= words.size()) throw UsageError{word + " needs a value"};
            // A repeated option keeps its last value; "--ip" as the final word throws instead of
            // reading past the end.
            out.values[word] = words[++i];
        }
    }
    // The counts are checked only after every word is read, so an unknown option is reported
    // before a wrong count.
    if (out.positional.size() < command.least) throw UsageError{"too few arguments"};
    if (out.positional.size() > command.most) throw UsageError{"too many arguments"};
    return out;
}

}  // namespace ttcli
