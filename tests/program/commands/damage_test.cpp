// Damaged archives, through the built binary: every entry whose bytes the
// damage left intact comes back byte for byte with X and is reported okay
// by T, no file is made that was not an entry, a run that met damage a
// reader can see never exits 0, and a change with W carries every intact
// entry into the new archive. The damage comes from tests/support/damage.h
// over archives holding every method, with and without a password.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/coding/old_crunch_encoder.h"
#include "support/archive_builder.h"
#include "support/damage.h"
#include "support/fault_run.h"
#include "support/sandbox.h"
#include "voq/voq.h"

namespace {

const std::string PASSWORD = "SECRET";

struct Sample {
    std::string bytes;
    std::vector<EntrySpan> spans;
    std::map<std::string, std::string> contents;  // by stored name
    std::string key;                               // the switch that gives the password, or ""
};

// Contents that make the program choose each of its methods in turn:
// random (stored), random with long runs (packed), few symbols (squeezed),
// text (crunched, or squashed with Q).
std::string sample_data(int kind, DamageRng& rng) {
    std::string bytes;
    const std::size_t size = 300 + static_cast<std::size_t>(rng.below(2500));
    while (bytes.size() < size) {
        switch (kind) {
            case 0: bytes.push_back(static_cast<char>(rng.next() & 0xFF)); break;
            case 1:
                for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(rng.next() & 0xFF));
                bytes.append(200, static_cast<char>(rng.next() & 0xFF));
                break;
            case 2: bytes.push_back(static_cast<char>('a' + rng.below(16))); break;
            default: bytes += rng.below(2) ? "archive entry " : "damaged disk\n"; break;
        }
    }
    return bytes;
}

// Text without the run-length marker 0x90, which the run-length decoder
// gives back unchanged: the old crunch methods 6 and 7 decode to it too.
std::string old_text(int n) {
    std::string text;
    for (int i = 0; text.size() < 900; ++i) text += "line " + std::to_string(i * n) + " of an old file\r\n";
    return text;
}

Sample make_sample(bool password) {
    Sample sample;
    sample.key = password ? "g" + PASSWORD : "";
    Sandbox box;
    DamageRng rng{password ? 77u : 11u};
    std::vector<std::string> plain, squashed;
    for (int i = 0; i < 10; ++i) {
        const std::string name = "F" + std::to_string(i) + (i % 5 >= 3 ? ".TXT" : ".BIN");
        sample.contents[name] = sample_data(i % 5, rng);
        box.write(name, sample.contents[name]);
        (i % 5 == 4 ? squashed : plain).push_back(name);
    }
    std::vector<std::string> args = {"a" + sample.key, "arc.voq"};
    args.insert(args.end(), plain.begin(), plain.end());
    EXPECT_EQ(box.run(args).status, 0);
    args = {"aq" + sample.key, "arc.voq"};
    args.insert(args.end(), squashed.begin(), squashed.end());
    EXPECT_EQ(box.run(args).status, 0);
    std::string bytes = box.read("arc.voq");
    bytes.resize(bytes.size() - 2);  // the end marker

    // Methods this program reads but no longer writes.
    auto coded = [&](const std::string& c) { return password ? scrambled(c, PASSWORD) : c; };
    EntryLayout old;
    old.method = 1;
    old.name = "OLD1.TXT";
    old.coded = coded(old_text(1));
    old.crc = crc_of(old_text(1));
    bytes += entry_bytes(old);
    sample.contents[old.name] = old_text(1);
    for (int method = 5; method <= 7; ++method) {
        const std::string name = "OLD" + std::to_string(method) + ".TXT";
        const std::string data = old_text(method);
        bytes += coded_entry(static_cast<std::uint8_t>(method), name,
                             coded(old_crunch_encode(data, method == 7).bytes), data);
        sample.contents[name] = data;
    }
    sample.bytes = bytes + end_marker();
    sample.spans = entry_spans(sample.bytes);
    EXPECT_EQ(sample.spans.size(), 14u);
    return sample;
}

const Sample& sample(bool password) {
    static const Sample plain = make_sample(false);
    static const Sample secret = make_sample(true);
    return password ? secret : plain;
}

std::string file_name_of(const std::string& stored) { return stored.substr(stored.find_last_of("\\/:") + 1); }

std::string test_line(const std::string& name) {
    char line[64];
    std::snprintf(line, sizeof line, "Testing file: %-12s  okay\n", name.c_str());
    return line;
}

TEST(DamagedArchives, EveryIntactEntryComesBackAndNothingIsInvented) {
    // Enough seeds that some damage leaves a member that cannot be decoded
    // before intact entries.
    constexpr int SEEDS = 24;
    int checked = 0;
    for (bool password : {false, true}) {
        const Sample& s = sample(password);
        ASSERT_EQ(s.spans.size(), 14u);
        for (int k = 0; k < DAMAGE_KIND_COUNT; ++k) {
            const auto kind = static_cast<DamageKind>(k);
            for (int seed = 0; seed < SEEDS; ++seed) {
                DamageRng rng{static_cast<std::uint64_t>(1000 * k + seed + (password ? 500 : 0))};
                const Damaged d = damage_archive(s.bytes, s.spans, kind, rng);
                SCOPED_TRACE(std::string(damage_name(kind)) + ": " + d.what + (password ? ", password" : ""));
                Sandbox box;
                box.write("arc.voq", d.bytes);
                const RunResult x = box.run({"xo" + s.key, "arc.voq"});
                const RunResult t = box.run({"t" + s.key, "arc.voq"});

                std::set<std::string> allowed = {"arc.voq"};
                for (const std::string& name : d.allowed_names) allowed.insert(file_name_of(name));
                for (const std::string& file : box.list()) EXPECT_TRUE(allowed.count(file)) << "invented: " << file;

                // A member that cannot be decoded, or of an unknown method,
                // costs only itself.
                for (std::size_t i = 0; i < s.spans.size(); ++i) {
                    if (!d.intact[i]) continue;
                    const std::string& name = s.spans[i].name;
                    EXPECT_TRUE(box.exists(name) && box.read(name) == s.contents.at(name)) << name;
                    EXPECT_NE(t.out.find(test_line(name)), std::string::npos) << name << "\n" << t.out;
                }
                if (d.harmless) {
                    EXPECT_EQ(x.status, 0) << x.out << x.err;
                    EXPECT_EQ(t.status, 0) << t.out << t.err;
                } else if (!d.undetectable) {
                    EXPECT_NE(x.status, 0) << x.out;
                    EXPECT_NE(t.status, 0) << t.out;
                }
                ++checked;
            }
        }
    }
    EXPECT_EQ(checked, 2 * DAMAGE_KIND_COUNT * SEEDS);
}

// A change with W carries every intact entry into the new archive, and
// keeps the old one as the backup when it left damaged bytes out.
TEST(DamagedArchives, ChangeWithoutWarningsCarriesEveryIntactEntry) {
    constexpr int SEEDS = 3;
    for (bool password : {false, true}) {
        const Sample& s = sample(password);
        for (int k = 0; k < DAMAGE_KIND_COUNT; ++k) {
            const auto kind = static_cast<DamageKind>(k);
            for (int seed = 0; seed < SEEDS; ++seed) {
                DamageRng rng{static_cast<std::uint64_t>(7000 + 100 * k + seed + (password ? 50 : 0))};
                const Damaged d = damage_archive(s.bytes, s.spans, kind, rng);
                SCOPED_TRACE(std::string(damage_name(kind)) + ": " + d.what + (password ? ", password" : ""));
                Sandbox box;
                box.write("arc.voq", d.bytes);
                const RunResult change = box.run({"dw", "arc.voq", "NO.SUCH"});
                ASSERT_TRUE(box.exists("arc.voq"));
                if (d.unknown_method) {
                    // An entry of an unknown method cannot be carried over:
                    // the change is refused and the archive stays as it was.
                    EXPECT_NE(change.status, 0);
                    EXPECT_EQ(box.read("arc.voq"), d.bytes);
                    EXPECT_FALSE(box.exists("arc.BAK"));
                    continue;
                }
                if (box.exists("arc.BAK")) {
                    EXPECT_EQ(box.read("arc.BAK"), d.bytes);
                }

                Sandbox out;
                out.write("new.voq", box.read("arc.voq"));
                const RunResult x = out.run({"xo" + s.key, "new.voq"});
                for (std::size_t i = 0; i < s.spans.size(); ++i) {
                    if (!d.intact[i]) continue;
                    const std::string& name = s.spans[i].name;
                    EXPECT_TRUE(out.exists(name) && out.read(name) == s.contents.at(name)) << name << "\n"
                                                                                             << change.out;
                }
            }
        }
    }
}

// The entries a reader meets, in order: "name okay" or "name bad" for an
// entry of a known method, "?name" for one of an unknown method. Names as
// the program shows them (control characters as '?').
std::string shown(const char* name) {
    std::string text(name);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}

// What T says of each entry.
std::string entries_tested(const std::string& out) {
    std::string seen;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        static const std::string testing = "Testing file: ";
        static const std::string unknown = "I don't know how to handle file ";
        static const std::string truncated = "Archive truncated in file ";
        if (line.starts_with(truncated)) {
            seen += line.substr(truncated.size()) + " bad|";
        } else if (line.starts_with(testing)) {
            std::string name = line.substr(testing.size(), 12);
            while (!name.empty() && name.back() == ' ') name.pop_back();
            seen += name + (line.ends_with("  okay") ? " okay|" : " bad|");
        } else if (line.starts_with(unknown)) {
            seen += "?" + line.substr(unknown.size(), line.find(" in archive ") - unknown.size()) + "|";
        }
    }
    return seen;
}

// What L lists, in order: "name|" per entry, "?name|" per unknown method.
std::string entries_listed(const std::string& out) {
    std::string seen;
    bool in_table = false;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        static const std::string unknown = "I don't know how to handle file ";
        if (line.starts_with("============")) {
            in_table = true;
        } else if (line.starts_with("        ====")) {
            in_table = false;
        } else if (line.starts_with(unknown)) {
            seen += "?" + line.substr(unknown.size(), line.find(" in archive ") - unknown.size()) + "|";
        } else if (in_table && line.size() > 12 && !line.starts_with("An entry in ") &&
                   !line.starts_with("hdrver: ") && !line.starts_with("  ") &&
                   !line.starts_with("Archive truncated in file ")) {
            std::string name = line.substr(0, 12);
            while (!name.empty() && name.back() == ' ') name.pop_back();
            seen += name + "|";
        }
    }
    return seen;
}

// The names alone of what entries_read found.
std::string names_of(const std::string& read) {
    std::string names;
    std::size_t at = 0;
    while (at < read.size()) {
        const std::size_t end = read.find('|', at);
        std::string entry = read.substr(at, end - at);
        if (entry.ends_with(" okay")) entry.resize(entry.size() - 5);
        if (entry.ends_with(" bad")) entry.resize(entry.size() - 4);
        while (!entry.empty() && entry.back() == ' ') entry.pop_back();
        names += entry + "|";
        at = end + 1;
    }
    return names;
}

int append_bytes(void* context, const void* bytes, size_t size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(bytes), size);
    return 0;
}

struct MemorySource {
    const std::string* bytes;
    std::size_t position = 0;
};

long read_in_pieces(void* context, void* buffer, size_t size) {
    auto* m = static_cast<MemorySource*>(context);
    // Odd short reads, as a pipe gives them.
    const std::size_t n = std::min({size, m->bytes->size() - m->position, std::size_t{1000}});
    std::memcpy(buffer, m->bytes->data() + m->position, n);
    m->position += n;
    return static_cast<long>(n);
}

// What the library finds in the same archive; intact entries' bytes are
// compared with the sound contents on the way.
std::string entries_read(voq_archive* archive, const Sample& s, const Damaged& d) {
    voq_set_password(archive, s.key.empty() ? nullptr : PASSWORD.c_str());
    std::string seen;
    voq_entry entry;
    int result;
    while ((result = voq_next_entry(archive, &entry)) == VOQ_OK) {
        if (entry.method > 9) {
            seen += "?" + shown(entry.name) + "|";
            continue;
        }
        std::string bytes;
        const int extracted = voq_extract(archive, append_bytes, &bytes);
        seen += shown(entry.name) + (extracted == VOQ_OK ? " okay|" : " bad|");
        for (std::size_t i = 0; i < s.spans.size(); ++i)
            if (d.intact[i] && s.spans[i].name == entry.name) {
                EXPECT_EQ(bytes, s.contents.at(entry.name)) << entry.name;
            }
    }
    EXPECT_TRUE(result == VOQ_END || result == VOQ_ERR_NOT_ARCHIVE || result == VOQ_ERR_HEADER)
        << voq_result_text(result);
    return seen;
}

// The library and the program use one scan: over every damaged archive
// the library meets the same entries as L and T, in the same order, with
// the same verdict as T, through a descriptor and through a read callback
// alike.
TEST(DamagedArchives, TheLibraryFindsWhatTheProgramFinds) {
    constexpr int SEEDS = 6;
    for (bool password : {false, true}) {
        const Sample& s = sample(password);
        for (int k = 0; k < DAMAGE_KIND_COUNT; ++k) {
            const auto kind = static_cast<DamageKind>(k);
            for (int seed = 0; seed < SEEDS; ++seed) {
                DamageRng rng{static_cast<std::uint64_t>(1000 * k + seed + (password ? 500 : 0))};
                const Damaged d = damage_archive(s.bytes, s.spans, kind, rng);
                SCOPED_TRACE(std::string(damage_name(kind)) + ": " + d.what + (password ? ", password" : ""));
                Sandbox box;
                box.write("arc.voq", d.bytes);
                const std::string tested = entries_tested(box.run({"t" + s.key, "arc.voq"}).out);
                const std::string listed = entries_listed(box.run({"l", "arc.voq"}).out);

                const int fd = ::open(box.path("arc.voq").c_str(), O_RDONLY);
                ASSERT_GE(fd, 0);
                voq_archive* archive = nullptr;
                ASSERT_EQ(voq_open_fd(&archive, fd), VOQ_OK);
                const std::string read = entries_read(archive, s, d);
                EXPECT_EQ(read, tested);
                EXPECT_EQ(names_of(read), listed);
                voq_close(archive);
                ::close(fd);

                MemorySource m{&d.bytes};
                ASSERT_EQ(voq_open_read(&archive, read_in_pieces, &m), VOQ_OK);
                EXPECT_EQ(entries_read(archive, s, d), tested);
                voq_close(archive);
            }
        }
    }
}

}  // namespace

// ============================================================================
// The damage that lost entries before, each with its exact output
// ============================================================================

namespace {

struct Step {
    std::vector<std::string> args;
    std::string out;
    std::string fatal;  // first line of standard error ("" for none)
    int status;
    std::vector<std::string> files;  // the sandbox's files afterwards
};

void run_steps(Sandbox& box, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        SCOPED_TRACE(step.args[0]);
        const RunResult r = box.run(step.args);
        EXPECT_EQ(r.out, step.out);
        if (step.fatal.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "VOQ: " + step.fatal + "\n") << r.err;
        }
        EXPECT_EQ(r.status, step.status);
        EXPECT_EQ(box.list(), step.files);
    }
}

const std::string HEAD = "Name          Length    Date     \n============  ========  =========\n";

}  // namespace

// A marker and a method number inside coded bytes, after damage that sets
// off a scan: it was taken for a header and made a file of a name that was
// never in the archive.
TEST(DamageRepro, FalseHeaderInCodedBytesIsNotTaken) {
    std::string a = stored_entry("A.TXT", "head\x1A\x03" + std::string(27, '\x7F') + "tail");
    a[0] = '\0';
    Sandbox box;
    box.write("r.voq", a + stored_entry("B.TXT", "bravo") + end_marker());
    const std::string bad = "An entry in r.voq has a bad header.\nhdrver: 0\n  66 bytes skipped.\n";
    run_steps(box, {
        {{"l", "r.voq"}, HEAD + bad + "B.TXT                5   4 Jul 95\n        ====  ========\nTotal      1         5\n",
         "", 1, {"r.voq"}},
        {{"t", "r.voq"}, bad + "Testing file: B.TXT         okay\nOne error detected\n", "", 1, {"r.voq"}},
        {{"x", "r.voq"}, bad + "Extracting file: B.TXT\n", "", 1, {"B.TXT", "r.voq"}},
    });
    EXPECT_EQ(box.read("B.TXT"), "bravo");
}

// Bytes lost from an entry made the reader land behind the next header;
// the scan started there and lost that entry too.
TEST(DamageRepro, ShortEntryCostsOnlyItself) {
    std::string a = stored_entry("A.TXT", std::string(20, 'a') + std::string(80, 'z'));
    a.erase(40, 30);
    Sandbox box;
    box.write("r.voq", a + stored_entry("B.TXT", "bravo") + end_marker());
    const std::string bad = "An entry in r.voq has a bad header.\nhdrver: 72\n  70 bytes skipped.\n";
    run_steps(box, {
        {{"l", "r.voq"}, HEAD + "A.TXT              100   4 Jul 95\n" + bad +
                             "B.TXT                5   4 Jul 95\n        ====  ========\nTotal      2       105\n",
         "", 1, {"r.voq"}},
        {{"t", "r.voq"},
         "Testing file: A.TXT         WARNING: File A.TXT fails CRC check\n" + bad +
             "Testing file: B.TXT         okay\n3 errors detected\n",
         "", 3, {"r.voq"}},
        {{"x", "r.voq"}, "Extracting file: A.TXT\nWARNING: File A.TXT fails CRC check\n" + bad + "Extracting file: B.TXT\n",
         "", 2, {"A.TXT", "B.TXT", "r.voq"}},
    });
    EXPECT_EQ(box.read("B.TXT"), "bravo");
}

// A zeroed method byte read as the end marker: T said "No errors
// detected" and the next change cut the archive there.
TEST(DamageRepro, ZeroedMethodHidesNothing) {
    Sandbox box;
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
        box.write(name, std::string(3, name[0]) + "\n");
        box.set_mtime(name, 1000000000);
    }
    ASSERT_EQ(box.run({"a", "arc", "a.txt", "b.txt", "c.txt"}).status, 0);
    std::string bytes = box.read("arc.voq");
    bytes[29 + 4 + 1] = '\0';  // the second entry's method byte
    box.write("arc.voq", bytes);
    const std::string bad = "An entry in arc.voq has a bad header.\nhdrver: 0\n";
    const std::vector<std::string> files = {"a.txt", "arc.voq", "b.txt", "c.txt", "d.txt"};
    run_steps(box, {
        {{"t", "arc"}, "Testing file: a.txt         okay\n" + bad + "  33 bytes skipped.\n"
                       "Testing file: c.txt         okay\nOne error detected\n", "", 1, files},
        {{"a", "arc", "d.txt"}, bad, "arc.voq is corrupted -- changes disallowed", 1, files},
        {{"l", "arc"}, HEAD + "a.txt                4   9 Sep 01\n" + bad + "  33 bytes skipped.\n" +
                           "c.txt                4   9 Sep 01\n        ====  ========\nTotal      2         8\n",
         "", 1, files},
    });
    EXPECT_EQ(box.read("arc.voq"), bytes);

    // With W the change carries both sound entries over and keeps the old
    // archive, damaged bytes and all, as the backup.
    const RunResult r = box.run({"aw", "arc", "d.txt"});
    EXPECT_EQ(r.out, "hdrver: 0\nAdding file:   d.txt          analyzing, storing, done. (0%)\n"
                     "Keeping backup archive: arc.BAK\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read("arc.BAK"), bytes);
    EXPECT_EQ(box.run({"l", "arc"}).out, HEAD + "a.txt                4   9 Sep 01\nc.txt                4   9 Sep 01\n"
                                               "d.txt                4   9 Sep 01\n        ====  ========\n"
                                               "Total      3        12\n");
}

// A length field that lies: a mebibyte of zeros whose header says 10
// bytes listed as 10, tested as sound and extracted whole.
TEST(DamageRepro, LengthThatLiesIsCaughtAndBoundsTheOutput) {
    Sandbox box;
    box.write("zeros.dat", std::string(1 << 20, '\0'));
    box.set_mtime("zeros.dat", 1000000000);
    ASSERT_EQ(box.run({"a", "arc", "zeros.dat"}).status, 0);
    std::string bytes = box.read("arc.voq");
    bytes.replace(25, 4, hex_bytes("0A 00 00 00"));
    box.write("arc.voq", bytes);
    box.write("zeros.dat", "old");
    const std::string fails = "WARNING: File zeros.dat fails length check\n";
    run_steps(box, {
        {{"l", "arc"}, HEAD + "zeros.dat           10   9 Sep 01\n        ====  ========\nTotal      1        10\n", "",
         0, {"arc.voq", "zeros.dat"}},
        {{"t", "arc"}, "Testing file: zeros.dat     " + fails + "2 errors detected\n", "", 2, {"arc.voq", "zeros.dat"}},
        {{"xo", "arc"}, "Extracting file: zeros.dat\n" + fails, "", 1, {"arc.voq", "zeros.dat"}},
    });
    EXPECT_EQ(box.read("zeros.dat"), std::string(10, '\0'));
    // P: the bytes alone on standard output, the warning on standard error.
    RunResult p = box.run({"p", "arc"});
    EXPECT_EQ(p.out, std::string(10, '\0') + "\f");
    EXPECT_EQ(p.err, fails);
    EXPECT_EQ(p.status, 1);

    // The same holds for E, and the warning is silenced (not the count)
    // like the CRC's with W.
    box.write("zeros.dat", "old");
    RunResult r = box.run({"eo", "arc"});
    EXPECT_EQ(r.out, "Extracting file: zeros.dat\n" + fails);
    EXPECT_EQ(r.status, 1);
    r = box.run({"tw", "arc"});
    EXPECT_EQ(r.out, "Testing file: zeros.dat     One error detected\n");
    EXPECT_EQ(r.status, 1);
}

// A size field that points past the end of the file: T reported the
// archive truncated and stopped; the entries behind it were never seen.
TEST(DamageRepro, SizePastTheEndHidesNothing) {
    EntryLayout b;
    b.method = 3;  // packed: a stored entry's size that is not its length is no entry's
    b.name = "B.TXT";
    b.coded = "bravo";
    b.size = 1000000;
    b.crc = crc_of(b.coded);
    b.length = 5;
    Sandbox box;
    box.write("r.voq", stored_entry("A.TXT", "alpha") + entry_bytes(b) + stored_entry("C.TXT", "charlie") + end_marker());
    const std::string bad = "An entry in r.voq has a bad header.\nhdrver: 62\n  5 bytes skipped.\n";
    run_steps(box, {
        {{"t", "r.voq"}, "Testing file: A.TXT         okay\nArchive truncated in file B.TXT\n" + bad +
                             "Testing file: C.TXT         okay\n2 errors detected\n",
         "", 2, {"r.voq"}},
        {{"x", "r.voq", "C.TXT"}, bad + "Extracting file: C.TXT\n", "", 1, {"C.TXT", "r.voq"}},
    });
    EXPECT_EQ(box.read("C.TXT"), "charlie");
}

// Entries whose ends never land on a plausible header (names with control
// bytes, which no scan takes) set off a scan after every entry. A scan
// remembers what it found, so the reads stay in proportion to the entries:
// without that, each scan would read the rest of the file again.
TEST(DamagedArchives, ScansNeverReadTheSameStretchAgain) {
    std::string strace;
    for (const char* path : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"})
        if (::access(path, X_OK) == 0) strace = path;
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    constexpr int ENTRIES = 2000;
    std::string bytes;
    for (int i = 0; i < ENTRIES; ++i) bytes += stored_entry("\x01N" + std::to_string(i), std::string(200, 'x'));
    Sandbox box;
    box.write("odd.voq", bytes + end_marker());
    const std::string trace = box.dir().string() + ".trace";
    FaultRun job;
    job.args = {"l", "odd.voq"};
    job.wrapper = {strace, "-o", trace, "-e", "trace=pread64"};
#ifdef VOQ_SANITIZED_BUILD
    job.env["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
    const FaultResult r = run_faulty(box, job);
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream in(trace);
    int reads = 0;
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("pread64(")) ++reads;
    std::remove(trace.c_str());
    EXPECT_GT(reads, ENTRIES);
    EXPECT_LT(reads, 3 * ENTRIES);
}
