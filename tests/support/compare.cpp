/*
 * Compares byte strings and sets of named files, and on failure describes the first difference in
 * readable form. Both comparisons return GoogleTest assertion results, so the description appears
 * only when a check fails. The text shows a short window of each side around the same offset, with
 * unprintable bytes escaped.
 */
#include "support/compare.h"

#include <algorithm>
#include <cstdio>

namespace {

// Bytes around the difference: some before it, some more after it.
constexpr std::size_t BEFORE = 24;
constexpr std::size_t AFTER = 40;

std::string shown(const std::string& bytes, std::size_t at) {
    // The test avoids unsigned wrap-around near the start. For a difference at 100 in a long
    // string the window is bytes 76 to 139; at 10 it starts at 0.
    const std::size_t from = at > BEFORE ? at - BEFORE : 0;
    const std::size_t to = std::min(bytes.size(), at + AFTER);
    std::string text;
    for (std::size_t i = from; i < to; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\n') {
            text += "\\n";
        } else if (c == '\\' || c == '"') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            // Room for the backslash, the x, two digits and the terminating zero; 0x1A is shown as
            // \x1A.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            text += escape;
        } else {
            text += static_cast<char>(c);
        }
    }
    // Dots mark a side only where the window leaves bytes out.
    return (from > 0 ? "..." : "") + ("\"" + text + "\"") + (to < bytes.size() ? "..." : "");
}

}  // namespace

std::string first_difference(const std::string& expected, const std::string& actual) {
    // If one string is a prefix of the other, this stops at the shorter size: "abc" and "abcd"
    // differ at byte 3.
    std::size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    return "sizes " + std::to_string(expected.size()) + " and " + std::to_string(actual.size()) +
           ", first difference at byte " + std::to_string(at) + ": " + shown(expected, at) + " against " +
           shown(actual, at);
}

::testing::AssertionResult same_bytes(const std::string& expected, const std::string& actual) {
    if (expected == actual) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << first_difference(expected, actual);
}

::testing::AssertionResult same_files(const std::map<std::string, std::string>& expected,
                                      const std::map<std::string, std::string>& actual) {
    for (const auto& [name, bytes] : expected) {
        const auto found = actual.find(name);
        if (found == actual.end()) return ::testing::AssertionFailure() << name << " is missing";
        if (found->second != bytes)
            return ::testing::AssertionFailure() << name << " differs: " << first_difference(bytes, found->second);
    }
    // All expected names have been found by now, so only surplus files remain to be looked for.
    for (const auto& [name, bytes] : actual)
        if (expected.count(name) == 0) return ::testing::AssertionFailure() << name << " is left over";
    return ::testing::AssertionSuccess();
}
