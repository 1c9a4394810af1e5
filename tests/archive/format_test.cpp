// The core's header scan (used by the reading library) and the program's
// read_header, a wrapper over it that prints what it reports: on sound and
// damaged archives alike they find the same entries, report the same
// skipped counts and end the same way.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "archive/archive.h"
#include "archive/format.h"
#include "cli/run_state.h"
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

}  // namespace
