// Selecting entries by name arguments: the first name that fits claims
// an entry; names that claimed nothing are reported.

#include "program/commands/select.h"

#include <cstdio>
#include <cstring>

#include "program/cli/names.h"
#include "program/cli/run_state.h"

std::string_view entry_name(const EntryHeader& header) {
    return {header.name, ::strnlen(header.name, sizeof header.name)};
}

template <typename Pattern>
std::size_t claiming_name(std::string_view entry, const std::vector<Pattern>& patterns) {
    std::size_t i = 0;
    // An empty name (an unset shell variable, say) matches nothing, not
    // even an entry whose stored name is empty.
    while (i < patterns.size() && (patterns[i].empty() || match_name(entry, patterns[i]) == 0)) ++i;
    return i;
}

template std::size_t claiming_name(std::string_view, const std::vector<std::string>&);
template std::size_t claiming_name(std::string_view, const std::vector<std::string_view>&);

void report_names_not_found(const std::vector<std::string>& names, const std::vector<bool>& found) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (found[i]) continue;
        std::printf("File not found: %s\n", names[i].c_str());
        ++error_count;
    }
}
