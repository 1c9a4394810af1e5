// Comparisons whose failure messages stay small whatever the size of what
// is compared: both sizes and the first difference with a little context
// around it, never two whole outputs.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

// "sizes A and B, first difference at byte N: "..." against "..."", the
// bytes around the difference shown with escapes for anything unprintable.
std::string first_difference(const std::string& expected, const std::string& actual);

// Success when the two are equal; else a failure that shows
// first_difference. Use as EXPECT_TRUE(same_bytes(expected, actual)).
::testing::AssertionResult same_bytes(const std::string& expected, const std::string& actual);

// The same for two sets of named contents (files of a directory): the
// first name missing, left over or different, with first_difference.
::testing::AssertionResult same_files(const std::map<std::string, std::string>& expected,
                                      const std::map<std::string, std::string>& actual);
