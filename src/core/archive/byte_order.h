// Little-endian loads and stores of 16, 32 and 64 bits at any address.
//
// Every number in an archive (header fields, squeeze tree records) and
// every packed group of LZW codes is little-endian. These helpers read and
// write such numbers whatever the host's byte order and alignment: on a
// little-endian host each is one unaligned load or store (memcpy, which
// the compiler turns into a single move), elsewhere the bytes are put
// together one by one. The caller guarantees that all 2, 4 or 8 bytes lie
// inside its buffer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

inline std::uint16_t load_le16(const std::uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint16_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    } else {
        return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    }
}

inline std::uint32_t load_le32(const std::uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    } else {
        return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
}

inline std::uint64_t load_le64(const std::uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    } else {
        return static_cast<std::uint64_t>(load_le32(p + 4)) << 32 | load_le32(p);
    }
}

inline void store_le16(std::uint8_t* p, std::uint16_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, sizeof v);
    } else {
        p[0] = static_cast<std::uint8_t>(v);
        p[1] = static_cast<std::uint8_t>(v >> 8);
    }
}

inline void store_le32(std::uint8_t* p, std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, sizeof v);
    } else {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

inline void store_le64(std::uint8_t* p, std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, sizeof v);
    } else {
        store_le32(p, static_cast<std::uint32_t>(v));
        store_le32(p + 4, static_cast<std::uint32_t>(v >> 32));
    }
}
