// The core's header scan (used by the reading library) and the program's
// read_header, a wrapper over it that prints what it reports: on sound and
// damaged archives alike they find the same entries, report the same
// skipped counts and end the same way.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "program/archive/archive.h"
#include "core/archive/format.h"
#include "program/cli/run_state.h"
#include "support/archive_builder.h"
#include "support/unit.h"

namespace {

long read_memory_at(void* context, std::int64_t offset, std::uint8_t* out, std::size_t want) {
    const auto* bytes = static_cast<const std::string*>(context);
    if (offset >= static_cast<std::int64_t>(bytes->size())) return 0;
    const std::size_t n = std::min(want, bytes->size() - static_cast<std::size_t>(offset));
    std::memcpy(out, bytes->data() + offset, n);
    return static_cast<long>(n);
}

void note_skipped(void* context, ScanEvent event, std::int64_t value) {
    if (event == ScanEvent::SKIPPED) *static_cast<std::string*>(context) += "skipped " + std::to_string(value) + "|";
}

// What a walk found: each entry as "name:method:size", and separately the
// damage reports in order ("skipped N", "unknown"), and how it ended.
struct Found {
    std::string entries;
    std::string reports;
    std::string ending;
};

Found core_walk(const std::string& bytes) {
    auto scan = std::make_unique<HeaderScan>();
    ArchiveInput input;
    input_open_at(input, read_memory_at, const_cast<std::string*>(&bytes), static_cast<std::int64_t>(bytes.size()));
    scan->input = &input;
    Found found;
    scan->report = note_skipped;
    scan->report_context = &found.reports;
    EntryHeader header;
    for (;;) {
        const HeaderRead read = scan_next_header(*scan, header);
        switch (read.result) {
        case HeaderResult::ENTRY:
            found.entries += std::string(header.name) + ":" + std::to_string(read.method) + ":" +
                             std::to_string(header.size) + "|";
            continue;
        case HeaderResult::UNKNOWN_METHOD:
            found.reports += "unknown|";
            if (read.complete) continue;
            found.ending = read.name_read ? "end" : "invalid";
            return found;
        case HeaderResult::END: found.ending = "end"; return found;
        case HeaderResult::NOT_ARCHIVE: found.ending = "not an archive"; return found;
        case HeaderResult::INVALID: found.ending = "invalid"; return found;
        case HeaderResult::READ_FAILED: found.ending = "read failed"; return found;
        }
    }
}

Found program_walk(const std::string& bytes) {
    reset_run_state();
    TempFile file(bytes);
    archive.archive_name = "T.voq";
    archive.changing = false;
    archive.first_header_pending = true;
    Found found;
    found.ending = "end";
    StdoutCapture capture;
    try {
        EntryHeader header;
        while (read_header(header, file.stream())) {
            found.entries += std::string(header.name) + ":" + std::to_string(current_method) + ":" +
                             std::to_string(header.size) + "|";
            skip_bytes(file.stream(), header.size);
        }
    } catch (const FatalTrapped& trapped) {
        found.ending = trapped.message.find("not an archive") != std::string::npos ? "not an archive" : "invalid";
    }
    const std::string output = capture.finish();
    std::size_t at = 0;
    while (at < output.size()) {
        const std::size_t end = output.find('\n', at);
        const std::string line = output.substr(at, end - at);
        at = end == std::string::npos ? output.size() : end + 1;
        if (line.ends_with(" bytes skipped.")) found.reports += "skipped " + line.substr(2, line.size() - 17) + "|";
        if (line.starts_with("I think you need")) found.reports += "unknown|";
    }
    return found;
}

// The damaged archives of a small generator: flipped bytes, insertions,
// deletions, truncations and runs of garbage over archives of stored and
// coded entries, among them an unknown method.
std::string damaged(std::mt19937& random, const std::string& sound) {
    std::string bytes = sound;
    const int kind = static_cast<int>(random() % 6);
    const std::size_t at = bytes.empty() ? 0 : random() % bytes.size();
    switch (kind) {
    case 0: bytes[at] = static_cast<char>(random()); break;
    case 1: bytes.insert(at, std::string(1 + random() % 40, static_cast<char>(random()))); break;
    case 2: bytes.erase(at, 1 + random() % 40); break;
    case 3: bytes.resize(at); break;
    case 4: {
        // A false start of a header: a marker and a method byte around the
        // last known one, behind a byte that is no marker.
        static const char methods[] = {0x00, 0x02, 0x09, 0x0A, 0x0C, static_cast<char>(0x80)};
        // Where a header starts, so that the reader is scanning when it
        // meets them.
        std::size_t header = 0;
        for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
            if (bytes[i] == '\x1A' && bytes[i + 1] >= 2 && bytes[i + 1] <= 12 && random() % 3 == 0) header = i;
        bytes.insert(header, std::string{'\x55', '\x1A', methods[random() % sizeof methods]});
        break;
    }
    default:
        // Bytes that look like the start of a header: a marker and the
        // methods around the last known one.
        for (int i = 0; i < 8; ++i) {
            static const char near_header[] = {0x1A, 0x1A, 0x00, 0x02, 0x09, 0x0A, static_cast<char>(0x80), 0x41};
            bytes[random() % bytes.size()] = near_header[random() % sizeof near_header];
        }
        break;
    }
    return bytes;
}

TEST(HeaderScan, AgreesWithTheProgramsReader) {
    EntryLayout unknown;
    unknown.method = 12;
    unknown.name = "NEW.TXT";
    unknown.coded = "xyz";
    const std::string sound = stored_entry("A.TXT", "alpha\x1A\x02 junk") +
                              coded_entry(3, "B.TXT", hex_bytes("41 90 05 42"), "AAAAAB") + entry_bytes(unknown) +
                              stored_entry("C.TXT", std::string(300, '\x1A')) + end_marker();
    std::mt19937 random(21);
    for (int round = 0; round < 1000; ++round) {
        // Round 1: an unknown method first, then bytes without a marker.
        const std::string bytes = round == 0   ? sound
                                  : round == 1 ? entry_bytes(unknown) + "no marker here"
                                               : damaged(random, sound);
        const Found core = core_walk(bytes);
        Found program = program_walk(bytes);
        // The program prints an unknown method's lines before it finds its
        // header cut short; the scan reports the header as invalid only.
        if (program.ending == "invalid" && program.reports.ends_with("unknown|") &&
            program.reports.size() == core.reports.size() + 8)
            program.reports.resize(core.reports.size());
        ASSERT_EQ(core.entries, program.entries) << round << ": " << to_hex(bytes);
        ASSERT_EQ(core.reports, program.reports) << round << ": " << to_hex(bytes);
        ASSERT_EQ(core.ending, program.ending) << round << ": " << to_hex(bytes);
    }
}

// What the scan takes from damaged bytes: an intact entry between two
// damaged stretches, no entry from a header that no entry can have, and
// no archive where no entry is found.
TEST(HeaderScan, TakesWhatIsWholeAndNothingImpossible) {
    const std::string a = stored_entry("A.TXT", "alpha, the first entry\n");
    const std::string b = stored_entry("B.TXT", "beta\n");
    const std::string c = stored_entry("C.TXT", "gamma\n");
    const std::string text = "some text to crunch, some text to crunch, some text\n";
    // A crunched entry whose header is zeroed from its sixth byte on, with
    // the start of its coded bytes.
    std::string zeroed = coded_entry(8, "F02.TXT", hex_bytes("0C 41 42 43 44 45 46 47 48 49 50"), text);
    zeroed.replace(5, zeroed.size() - 5, std::string(zeroed.size() - 5, '\0'));
    // A stored header whose size (1) is not its length.
    EntryLayout odd;
    odd.name = "O24";
    odd.coded = "";
    odd.size = 1;
    odd.length = 3223097;
    std::string wrong_crc = stored_entry("W.TXT", "wrong crc\n");
    wrong_crc[23] = static_cast<char>(wrong_crc[23] ^ 0x55);
    std::mt19937 random(7);
    std::string noise;
    while (noise.size() < 100000) noise.push_back(static_cast<char>(random()));
    noise.replace(5000, 2, end_marker());
    struct Case {
        std::string what;
        std::string bytes;
        std::string entries;
        std::string ending;
    };
    const std::vector<Case> cases = {
        {"whole entry between damages", "XYZ" + a + "\x80\x81" + b + c + end_marker(),
         "A.TXT:2:23|B.TXT:2:5|C.TXT:2:6|", "end"},
        {"stored length not its size", a + entry_bytes(odd) + b + end_marker(), "A.TXT:2:23|B.TXT:2:5|", "end"},
        {"zeroed sector after a header's sixth byte", a + zeroed + c + end_marker(), "A.TXT:2:23|C.TXT:2:6|", "end"},
        {"twelve-character name after damage", "XY" + stored_entry("ABCDEFGH.TXT", "twelve\n") + end_marker(),
         "ABCDEFGH.TXT:2:7|", "end"},
        {"first entry decodes whole", "XY" + a + end_marker(), "A.TXT:2:23|", "end"},
        {"first entry of a chain of two", "XY" + wrong_crc + b + end_marker(), "W.TXT:2:10|B.TXT:2:5|", "end"},
        {"first entry and the end marker", "XY" + wrong_crc + end_marker(), "W.TXT:2:10|", "end"},
        {"first candidate neither", "XY" + wrong_crc + "Z", "", "not an archive"},
        {"first candidate neither, at the end", "XY" + wrong_crc, "", "not an archive"},
        {"bytes and an end marker", "no entry at all" + end_marker(), "", "not an archive"},
        {"noise with an end marker", noise, "", "not an archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Found found = core_walk(c.bytes);
        EXPECT_EQ(found.entries, c.entries);
        EXPECT_EQ(found.ending, c.ending);
        // The program's reader takes the same.
        const Found program = program_walk(c.bytes);
        EXPECT_EQ(program.entries, c.entries);
        EXPECT_EQ(program.ending, c.ending);
    }
}

}  // namespace
