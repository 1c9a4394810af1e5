// DOS date and time words against file modification times.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "program/archive/archive.h"
#include "support/unit.h"

namespace {

// Runs the test body under a time zone, restoring the old one after.
class TimeZone {
public:
    // The value that getenv points to is copied into old_ before setenv runs, since setenv may
    // change or invalidate that string. had_ tells an unset TZ from one set to an empty string, so
    // the destructor can unset it again.
    explicit TimeZone(const char* zone) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone() {
        if (had_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

// Reads the fields as local time in the zone then in force, so a TimeZone must already be alive
// when this is called.
std::time_t local_moment(int year, int month, int day, int hour, int minute, int second) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // A negative value makes mktime work out from the zone's rules whether summer time applies at
    // that date.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

struct Stamp {
    std::uint16_t date, time;
};

// Sets the file's times through its path, then reads the stamp back through the open stream of the
// same file.
Stamp stamp_of(const TempFile& file, std::time_t moment) {
    struct timespec times[2] = {{moment, 0}, {moment, 0}};
    ::utimensat(AT_FDCWD, file.path().c_str(), times, 0);
    Stamp stamp{};
    get_file_stamp(file.stream(), stamp.date, stamp.time);
    return stamp;
}

std::time_t mtime_of(const TempFile& file) {
    struct stat status {};
    ::stat(file.path().c_str(), &status);
    return status.st_mtime;
}

TEST(FileStamp, BothDirectionsInZonesWithAndWithoutDst) {
    // These POSIX strings carry their own offsets and changeover rules, so the test needs no
    // installed time zone database.
    for (const char* zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
        TimeZone tz(zone);
        TempFile file("x");
        // 13:45:31 on 4 July 1995 (summer time where there is one).
        Stamp summer = stamp_of(file, local_moment(1995, 7, 4, 13, 45, 31));
        // The date packs years since 1980, month and day: (15 << 9) | (7 << 5) | 4 = 0x1EE4. The
        // time packs hour, minute and half the seconds: (13 << 11) | (45 << 5) | 15 = 0x6DAF.
        EXPECT_EQ(summer.date, 0x1EE4) << zone;
        EXPECT_EQ(summer.time, 0x6DAF) << zone;
        set_file_stamp(file.path(), summer.date, summer.time);
        // Seconds are held in steps of two, so 31 is stored as 15 and comes back as 30.
        EXPECT_EQ(mtime_of(file), local_moment(1995, 7, 4, 13, 45, 30)) << zone;

        Stamp winter = stamp_of(file, local_moment(2024, 1, 15, 8, 0, 0));
        set_file_stamp(file.path(), winter.date, winter.time);
        EXPECT_EQ(mtime_of(file), local_moment(2024, 1, 15, 8, 0, 0)) << zone;
    }
}

// Times the words cannot hold are clamped to the first or last moment
// they can, never wrapped in the year field (1975 would read as 2103).
TEST(FileStamp, YearsOutsideTheRangeAreClampedAndFieldsCarry) {
    TimeZone tz("UTC0");
    TempFile file("x");
    struct Case {
        std::time_t moment;
        std::uint16_t date, time;
    };
    // 0x0021 is year 0, month 1, day 1, the first date the word can hold; 0xFF9F is year 127,
    // month 12, day 31, the last. In 0xBF7D the low five bits are 29, meaning 58 seconds, so
    // 23:59:58 and 23:59:59 share it.
    const Case cases[] = {
        {local_moment(1975, 6, 1, 0, 0, 0), 0x0021, 0x0000},
        {0, 0x0021, 0x0000},                                     // 1970
        {-86400LL * 365 * 100, 0x0021, 0x0000},                  // 1870
        {local_moment(1979, 12, 31, 23, 59, 59), 0x0021, 0x0000},
        {local_moment(1980, 1, 1, 0, 0, 0), 0x0021, 0x0000},
        {local_moment(1980, 1, 1, 0, 0, 3), 0x0021, 0x0001},
        {local_moment(2107, 12, 31, 23, 59, 56), 0xFF9F, 0xBF7C},  // not yet the last moment
        {local_moment(2107, 12, 31, 23, 59, 57), 0xFF9F, 0xBF7C},
        {local_moment(2107, 12, 31, 23, 59, 58), 0xFF9F, 0xBF7D},
        {local_moment(2107, 12, 31, 23, 59, 59), 0xFF9F, 0xBF7D},
        {local_moment(2108, 1, 1, 0, 0, 0), 0xFF9F, 0xBF7D},
        {local_moment(2150, 3, 4, 5, 6, 7), 0xFF9F, 0xBF7D},
        {local_moment(2022, 3, 4, 5, 6, 7), (42 << 9) | (3 << 5) | 4, (5 << 11) | (6 << 5) | 3},
    };
    for (const Case& c : cases) {
        Stamp stamp = stamp_of(file, c.moment);
        EXPECT_EQ(stamp.date, c.date) << c.moment;
        EXPECT_EQ(stamp.time, c.time) << c.moment;
    }

    // Month field 0: December of the year before.
    set_file_stamp(file.path(), static_cast<std::uint16_t>((20 << 9) | (0 << 5) | 10), 0);
    // Year field 20 is 2000, so month 0 steps back into December 1999, with day 10 kept.
    EXPECT_EQ(mtime_of(file), local_moment(1999, 12, 10, 0, 0, 0));
}

}  // namespace
