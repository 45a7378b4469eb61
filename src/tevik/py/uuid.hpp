#pragma once
// Name-based (version 3, MD5) and random (version 4) identifiers, in canonical text form.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tevik::py {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower-case hexadecimal.
    std::string str() const;
    int version() const { return bytes[6] >> 4; }
    bool operator==(const Uuid&) const = default;
};

inline constexpr Uuid NAMESPACE_DNS{
    {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
inline constexpr Uuid NAMESPACE_URL{
    {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
inline constexpr Uuid NAMESPACE_X500{
    {0x6b, 0xa7, 0xb8, 0x14, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};

// MD5 of the namespace's 16 bytes followed by the name's bytes (UTF-8), as RFC 4122 says.
Uuid uuid3(const Uuid& namespace_, std::string_view name);
// Random, from the operating system's entropy source.
Uuid uuid4();

} // namespace tevik::py
