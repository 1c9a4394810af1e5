// Placeholder until this module is written.
#include "cli/scan.h"

std::optional<std::string> scan_directory(const std::optional<std::string>&) { return std::nullopt; }
std::string current_directory() { return {}; }
