// Directory scans: expanding a wildcard path into directory entry names.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Expands a path whose last component may hold wildcards. The first call
// of a scan starts it with the given path and returns the first matching
// entry name (without the directory); each further call (path ignored,
// pass std::nullopt) returns the next one. When the names are used up the
// call returns std::nullopt and the next call starts a new scan. A
// directory that cannot be read, or no match, gives std::nullopt at once.
std::optional<std::string> scan_directory(const std::optional<std::string>& path);

// The errno of the last scan started, when its directory could not be
// read (its first call then gave std::nullopt); 0 when it could.
int scan_error();

// The current working directory, or an empty string when it cannot be read.
std::string current_directory();
