// Selecting entries by name arguments, shared by the commands that take
// names: each entry is claimed by the first name that fits it, and the
// names that claimed nothing are reported at the end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "program/archive/archive.h"

// The name held in a header's name field, never read past its 13 bytes.
std::string_view entry_name(const EntryHeader& header);

// Index of the first pattern that fits the entry name, or patterns.size()
// when none does. An empty pattern fits nothing.
template <typename Pattern>
std::size_t claiming_name(std::string_view entry, const std::vector<Pattern>& patterns);

// Prints "File not found: %s" for every name whose flag is clear, in
// order, and counts each as an error.
void report_names_not_found(const std::vector<std::string>& names, const std::vector<bool>& found);
