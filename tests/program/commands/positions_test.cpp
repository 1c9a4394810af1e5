// File-position contracts that the archive's readers and writers rely on:
// the new archive ends right after its end marker, and a decoder that
// stops early in an entry leaves the archive at the next header.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/sandbox.h"

namespace {

// The LZW coder writes its output into the archive during the analysis
// pass, past where the stored member finally ends: none of it may stay
// after the end marker. One block and several, with and without a
// password, and a member followed by a smaller one.
TEST(FilePositions, NewArchiveEndsRightAfterItsEndMarker) {
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::size_t expected_size;
    };
    const std::vector<Case> cases = {
        {"one block", {"an", "arc", "one.bin"}, 29 + 32000 + 2},
        {"several blocks", {"an", "arc", "many.bin"}, 29 + 100000 + 2},
        {"with a password", {"angPW", "arc", "one.bin"}, 29 + 32000 + 2},
        {"then a small file", {"an", "arc", "one.bin", "tiny"}, 29 + 32000 + 29 + 1 + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.write("one.bin", incompressible(32000, 1));
        box.write("many.bin", incompressible(100000, 2));
        box.write("tiny", "t");
        RunResult r = box.run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string bytes = box.read("arc.voq");
        EXPECT_EQ(bytes.size(), c.expected_size);
        EXPECT_EQ(bytes.substr(bytes.size() - 2), end_marker());
    }
}

// A squeezed entry whose end symbol comes after one byte, followed by
// more than a block of coded bytes the decoder never reads: the next
// entry is found right after the entry's coded bytes, by every reader.
TEST(FilePositions, DecoderThatStopsEarlyIsFollowedByTheNextEntry) {
    // Decode tree of one node: bit 0 gives 'a', bit 1 the end symbol.
    // The first coded byte holds the bits 0, 1: "a", then the end.
    std::string coded = hex_bytes("01 00 9E FF FF FE 02");
    coded += std::string(40000, 'Z');  // never read, no marker among it
    Sandbox box;
    const std::string archive_bytes =
        coded_entry(4, "SQ.TXT", coded, "a") + stored_entry("NEXT.TXT", "next entry\n") + end_marker();
    box.write("arc.voq", archive_bytes);

    RunResult t = box.run({"t", "arc"});
    EXPECT_EQ(t.out, "Testing file: SQ.TXT        okay\nTesting file: NEXT.TXT      okay\nNo errors detected\n");
    EXPECT_EQ(t.status, 0);

    RunResult p = box.run({"p", "arc"});
    EXPECT_EQ(p.status, 0);
    EXPECT_NE(p.out.find("next entry\n"), std::string::npos) << p.out.substr(0, 200);

    // Converting decodes it, packs it again and goes on with the next.
    RunResult c = box.run({"cn", "arc"});
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    EXPECT_EQ(box.read("arc.voq"), stored_entry("SQ.TXT", "a") + stored_entry("NEXT.TXT", "next entry\n") +
                                       end_marker());
}

}  // namespace
