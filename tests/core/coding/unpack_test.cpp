// The one member-decoding call and the one verdict: decode_entry_member
// applies its settings and ends whatever the decoder record did before,
// and member_verdict gives each combination of fault, CRC and length its
// value.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/archive/format.h"
#include "core/coding/unpack.h"
#include "support/archive_builder.h"

namespace {

struct Memory {
    std::string data;
    std::size_t position = 0;
};

long read_memory(void* context, std::uint8_t* bytes, std::size_t want) {
    auto* m = static_cast<Memory*>(context);
    const std::size_t n = std::min(want, m->data.size() - m->position);
    std::memcpy(bytes, m->data.data() + m->position, n);
    m->position += n;
    return static_cast<long>(n);
}

int append(void* context, const std::uint8_t* bytes, std::size_t count) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), count);
    return 0;
}

// Each damage report, with the count of bytes delivered before it.
struct Reports {
    const std::string* delivered = nullptr;
    std::vector<std::size_t> at;
};

void note_damage(void* context, const Fault&) {
    auto* reports = static_cast<Reports*>(context);
    reports->at.push_back(reports->delivered->size());
}

struct Decoding {
    MemberResult result;
    std::string bytes;
    std::vector<std::size_t> reports;
};

// Decodes coded as a member of this method and header with d, the bytes
// into a string, damage noted.
Decoding decode(MemberDecoder& d, const DecodeSettings& settings, std::uint8_t method, const std::string& coded,
                const EntryHeader& header) {
    Decoding decoding;
    Memory memory{coded};
    Reports reports{&decoding.bytes, {}};
    MemberEnds ends;
    ends.source = ByteSource{read_memory, &memory};
    ends.sink = ByteSink{append, &decoding.bytes};
    ends.on_damage = note_damage;
    ends.damage_context = &reports;
    decoding.result = decode_entry_member(d, settings, ends, method, header);
    decoding.reports = reports.at;
    return decoding;
}

EntryHeader header_of(const std::string& coded, const std::string& decoded) {
    EntryHeader header;
    std::snprintf(header.name, sizeof header.name, "M.TXT");
    header.size = static_cast<std::int32_t>(coded.size());
    header.length = static_cast<std::int32_t>(decoded.size());
    header.crc = crc_of(decoded);
    return header;
}

const std::string KEY = "KEY";

DecodeSettings settings(bool keyed, bool text_mode) {
    return DecodeSettings{keyed ? reinterpret_cast<const std::uint8_t*>(KEY.data()) : nullptr,
                          keyed ? KEY.size() : 0, text_mode};
}

// Each setting reaches the decoding, and only through the settings: one
// decoder record goes through every combination in turn, and each gives
// what a fresh record gives.
TEST(DecodeEntryMember, EachSettingTakesEffectWhateverTheRecordDidBefore) {
    const std::string plain = "line one\r\nline two\r\nlast\r";
    const std::string coded = scrambled(plain, KEY);
    const EntryHeader header = header_of(coded, plain);
    struct Case {
        bool keyed;
        bool text_mode;
        std::string bytes;
        MemberVerdict verdict;
    };
    const Case cases[] = {
        {true, true, "line one\nline two\nlast\r", MemberVerdict::WHOLE},
        {true, false, plain, MemberVerdict::WHOLE},
        {false, false, coded, MemberVerdict::CRC_FAILED},
        {true, true, "line one\nline two\nlast\r", MemberVerdict::WHOLE},
        {false, true, coded, MemberVerdict::CRC_FAILED},  // no CR LF among the scrambled bytes
        {true, false, plain, MemberVerdict::WHOLE},
    };
    ASSERT_EQ(coded.find("\r\n"), std::string::npos);
    auto reused = std::make_unique<MemberDecoder>();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.keyed ? "key" : "no key") + (c.text_mode ? ", text mode" : ""));
        auto fresh = std::make_unique<MemberDecoder>();
        const Decoding once = decode(*fresh, settings(c.keyed, c.text_mode), STORED, coded, header);
        const Decoding again = decode(*reused, settings(c.keyed, c.text_mode), STORED, coded, header);
        EXPECT_EQ(once.bytes, c.bytes);
        EXPECT_EQ(member_verdict(once.result, header), c.verdict);
        EXPECT_EQ(again.bytes, once.bytes);
        EXPECT_EQ(again.result.crc, once.result.crc);
        EXPECT_EQ(again.result.length, once.result.length);
        // The length counts the bytes before text mode.
        EXPECT_EQ(once.result.length, static_cast<std::int64_t>(plain.size()));
        EXPECT_EQ(once.result.coded_read, header.size);
    }
}

// The ends are the caller's: damage is told through the damage function
// before the bytes after it, none is told once the function is gone, and
// the coded bytes read stop where the decoder stopped.
TEST(DecodeEntryMember, DamageGoesToTheEndsOfThisDecodingOnly) {
    // A squashed member: 'A', then codes past the next free one, over
    // more than one block of coded bytes.
    const std::string coded = "\x41" + std::string(40000, '\xFF');
    const EntryHeader header = header_of(coded, "A");
    auto d = std::make_unique<MemberDecoder>();
    const Decoding damaged = decode(*d, settings(false, false), SQUASHED, coded, header);
    EXPECT_EQ(damaged.result.fault.status, Status::CORRUPT_CODE);
    EXPECT_EQ(member_verdict(damaged.result, header), MemberVerdict::CORRUPT_AFTER_WHOLE);
    EXPECT_EQ(damaged.bytes, "A");
    // Told before the bytes of the block it broke off go out.
    EXPECT_EQ(damaged.reports, std::vector<std::size_t>{0});
    EXPECT_EQ(damaged.result.coded_read, static_cast<std::int64_t>(BLOCK_SIZE));

    // The same record, ends without a damage function: nobody is told.
    Memory memory{coded};
    std::string bytes;
    MemberEnds quiet;
    quiet.source = ByteSource{read_memory, &memory};
    quiet.sink = ByteSink{append, &bytes};
    const MemberResult result = decode_entry_member(*d, settings(false, false), quiet, SQUASHED, header);
    EXPECT_EQ(result.fault.status, Status::CORRUPT_CODE);
    EXPECT_EQ(bytes, damaged.bytes);
}

// Every fault with each of the four CRC and length outcomes.
TEST(MemberVerdict, EachFaultCrcAndLengthHasItsValue) {
    using V = MemberVerdict;
    struct Row {
        Status status;
        // CRC holds and length holds, CRC holds and length differs, CRC
        // differs and length holds, both differ.
        V both_hold, length_differs, crc_differs, both_differ;
    };
    const Row rows[] = {
        {Status::OK, V::WHOLE, V::LENGTH_FAILED, V::CRC_FAILED, V::CRC_FAILED},
        {Status::CORRUPT_CODE, V::CORRUPT_AFTER_WHOLE, V::CORRUPT_LENGTH_FAILED, V::CORRUPT_CRC_FAILED,
         V::CORRUPT_CRC_FAILED},
        {Status::BAD_BIT_WIDTH, V::UNDECODABLE, V::UNDECODABLE, V::UNDECODABLE, V::UNDECODABLE},
        {Status::BAD_TREE, V::UNDECODABLE, V::UNDECODABLE, V::UNDECODABLE, V::UNDECODABLE},
        {Status::STACK_OVERFLOW, V::UNDECODABLE, V::UNDECODABLE, V::UNDECODABLE, V::UNDECODABLE},
        {Status::UNKNOWN_METHOD, V::UNKNOWN_METHOD, V::UNKNOWN_METHOD, V::UNKNOWN_METHOD, V::UNKNOWN_METHOD},
        {Status::READ_FAILED, V::READ_FAILED, V::READ_FAILED, V::READ_FAILED, V::READ_FAILED},
        {Status::WRITE_FAILED, V::WRITE_FAILED, V::WRITE_FAILED, V::WRITE_FAILED, V::WRITE_FAILED},
    };
    EntryHeader header;
    header.crc = 0xBEEF;
    header.length = 1000;
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.status));
        const V expected[4] = {row.both_hold, row.length_differs, row.crc_differs, row.both_differ};
        for (int i = 0; i < 4; ++i) {
            MemberResult result;
            result.fault.status = row.status;
            result.crc = (i & 2) != 0 ? 0xBEEE : 0xBEEF;
            result.length = (i & 1) != 0 ? 999 : 1000;
            EXPECT_EQ(member_verdict(result, header), expected[i]) << "case " << i;
        }
    }
    // A length past the header's, or the header's own negative length.
    MemberResult longer;
    longer.crc = 0xBEEF;
    longer.length = 1001;
    EXPECT_EQ(member_verdict(longer, header), V::LENGTH_FAILED);
    header.length = -1;
    longer.length = 0;
    EXPECT_EQ(member_verdict(longer, header), V::LENGTH_FAILED);
}

}  // namespace
