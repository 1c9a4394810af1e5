// DOS date and time words: conversion from and to a file's modification
// time, in local time with a resolution of two seconds.
//
//   date = (year - 1980) << 9 | month << 5 | day
//   time = hour << 11 | minute << 5 | second / 2

#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>

#include "program/archive/archive.h"

void get_file_stamp(std::FILE* file, std::uint16_t& date, std::uint16_t& time) {
    date = 0;
    time = 0;
    struct stat status {};
    if (::fstat(::fileno(file), &status) != 0) return;
    get_file_stamp(status, date, time);
}

void get_file_stamp(const struct stat& status, std::uint16_t& date, std::uint16_t& time) {
    date = 0;
    time = 0;
    // The words hold 1 January 1980 00:00:00 to 31 December 2107
    // 23:59:58; a time outside that range is clamped to its nearer end
    // rather than wrapped in the year field.
    constexpr std::uint16_t FIRST_DATE = (0 << 9) | (1 << 5) | 1;
    constexpr std::uint16_t FIRST_TIME = 0;
    constexpr std::uint16_t LAST_DATE = (127 << 9) | (12 << 5) | 31;
    constexpr std::uint16_t LAST_TIME = (23 << 11) | (59 << 5) | 29;
    std::tm local{};
    if (::localtime_r(&status.st_mtime, &local) == nullptr) {
        // Too far from the epoch to be converted at all.
        date = status.st_mtime < 0 ? FIRST_DATE : LAST_DATE;
        time = status.st_mtime < 0 ? FIRST_TIME : LAST_TIME;
        return;
    }
    if (local.tm_year < 80) {
        date = FIRST_DATE;
        time = FIRST_TIME;
        return;
    }
    if (local.tm_year > 207) {
        date = LAST_DATE;
        time = LAST_TIME;
        return;
    }
    date = static_cast<std::uint16_t>((local.tm_year - 80) * 512 + (local.tm_mon + 1) * 32 + local.tm_mday);
    time = static_cast<std::uint16_t>(local.tm_hour * 2048 + local.tm_min * 32 + local.tm_sec / 2);
}

namespace {

// The moment the DOS date and time words describe, in local time.
std::time_t stamp_moment(std::uint16_t date, std::uint16_t time) {
    std::tm local{};
    local.tm_sec = (time & 0x1F) * 2;
    local.tm_min = (time >> 5) & 0x3F;
    local.tm_hour = time >> 11;
    local.tm_mday = date & 0x1F;
    local.tm_mon = ((date >> 5) & 0x0F) - 1;
    local.tm_year = (date >> 9) + 80;
    local.tm_isdst = -1;  // let the system decide whether DST is in force
    return std::mktime(&local);
}

}  // namespace

int set_file_stamp(const std::string& path, std::uint16_t date, std::uint16_t time) {
    std::time_t moment = stamp_moment(date, time);
    struct utimbuf times {};
    times.actime = moment;
    times.modtime = moment;
    return ::utime(path.c_str(), &times);
}

int set_file_stamp(int fd, std::uint16_t date, std::uint16_t time) {
    struct timespec times[2] {};
    times[0].tv_sec = stamp_moment(date, time);
    times[1].tv_sec = times[0].tv_sec;
    return ::futimens(fd, times);
}
