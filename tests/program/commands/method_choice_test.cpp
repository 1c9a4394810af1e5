// The method the packer chooses for the sizes of its analysis pass.

#include <gtest/gtest.h>

#include <cstdint>

#include "program/archive/archive.h"
#include "program/commands/pack.h"
#include "support/coding_adapters.h"

namespace {

// Storing wins every tie with the length; among the coded methods a tie
// goes to squeezing over packing and to LZW over both.
TEST(MethodChoice, TiesGoTheWayTheFormatFixes) {
    struct Case {
        std::int64_t length, packed, squeezed, crunched;
        bool squash;
        std::uint8_t method;
    };
    const Case cases[] = {
        {100, 100, 100, 100, false, STORED},   // nothing strictly smaller
        {100, 99, 100, 100, false, PACKED},
        {100, 90, 90, 95, false, SQUEEZED},    // packed = squeezed
        {100, 95, 90, 90, false, CRUNCHED_8},  // squeezed = crunched
        {100, 90, 95, 90, false, CRUNCHED_8},  // packed = crunched
        {100, 90, 90, 90, false, CRUNCHED_8},  // all three equal
        {100, 90, 90, 90, true, SQUASHED},
        {100, 80, 90, 90, false, PACKED},
        {100, 90, 80, 90, false, SQUEEZED},
        {100, 100, 101, 99, false, CRUNCHED_8},
        {0, 0, 0, 0, false, STORED},  // an empty file
        {1, 1, 1, 1, false, STORED},
        {50, 40, 60, 30, true, SQUASHED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_method(c.length, c.packed, c.squeezed, c.crunched, c.squash), c.method)
            << c.length << " " << c.packed << " " << c.squeezed << " " << c.crunched;
    }
}

}  // namespace
