// ttcli_docs: writes ttcli's manual and its bash completion from the table of commands, so
// that neither lists a command that ttcli lacks or misses one that it has.
//
//     ttcli_docs manual TEMPLATE OUTPUT    the template with @COMMANDS@ replaced
//     ttcli_docs completion OUTPUT
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "commands.hpp"

namespace {

int write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::cerr << "ttcli_docs: cannot write " << path << '\n';
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "manual" && argc == 4) {
        std::ifstream in(argv[2], std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::string manual = text.str();
        const std::string mark = "@COMMANDS@\n";
        const std::size_t at = manual.find(mark);
        if (!in || at == std::string::npos) {
            std::cerr << "ttcli_docs: " << argv[2] << " has no line @COMMANDS@\n";
            return 1;
        }
        manual.replace(at, mark.size(), ttcli::manual_commands());
        return write(argv[3], manual);
    }
    if (what == "completion" && argc == 3) return write(argv[2], ttcli::bash_completion());
    std::cerr << "usage: ttcli_docs manual TEMPLATE OUTPUT | ttcli_docs completion OUTPUT\n";
    return 2;
}
