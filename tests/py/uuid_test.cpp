/*
 * Tests the UUID helpers: the text of the namespace constants, name-based version 3 ids and random
 * version 4 ids. rfc_version3 builds the expected version 3 value from a given MD5 digest by
 * setting the version and variant bits itself. uuid3 is thus checked against that procedure over
 * several names, the empty one among them, and not only against one known value.
 */
#include "tevik/py/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using tevik::py::Uuid;

// RFC 4122 section 4.3 from a given MD5 digest: version 3 in the high nibble of octet 6,
// variant 10 in the high bits of octet 8. The digests were taken with md5sum over the
// namespace's bytes followed by the name.
Uuid rfc_version3(const std::string& md5_hex) {
    Uuid id;
    for (std::size_t i = 0; i < 16; ++i)
        id.bytes[i] = static_cast<std::uint8_t>(std::stoul(md5_hex.substr(2 * i, 2), nullptr, 16));
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x30);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
    return id;
}

TEST(Uuid, NamespaceConstantsHaveTheirRfcText) {
    EXPECT_EQ(tevik::py::NAMESPACE_DNS.str(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    EXPECT_EQ(tevik::py::NAMESPACE_URL.str(), "6ba7b811-9dad-11d1-80b4-00c04fd430c8");
    EXPECT_EQ(tevik::py::NAMESPACE_X500.str(), "6ba7b814-9dad-11d1-80b4-00c04fd430c8");
}

TEST(Uuid, Version3MatchesKnownValue) {
    const Uuid id = tevik::py::uuid3(tevik::py::NAMESPACE_DNS, "python.org");
    EXPECT_EQ(id.str(), "6fa459ea-ee8a-3ca4-894e-db77e160355e");
    EXPECT_EQ(id.version(), 3);
}

TEST(Uuid, Version3FollowsTheRfcProcedure) {
    struct Case {
        Uuid ns;
        std::string name, md5;
    } cases[] = {
        {tevik::py::NAMESPACE_X500, "/tmp/tevik.logviewer.x/TaskLog.Task-142", "6f74a4f97ff96e97d41be772afb342f6"},
        {tevik::py::NAMESPACE_DNS, "python.org", "6fa459eaee8a1ca4494edb77e160355e"},
        {tevik::py::NAMESPACE_DNS, "", "c87ee6744ddc3efe274edfe25da5d7b3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tevik::py::uuid3(c.ns, c.name), rfc_version3(c.md5)) << c.name;
    }
    // The same id in text form, where the third group leads with the version digit 3.
    EXPECT_EQ(tevik::py::uuid3(tevik::py::NAMESPACE_X500, "/tmp/tevik.logviewer.x/TaskLog.Task-142").str(),
              "6f74a4f9-7ff9-3e97-941b-e772afb342f6");
}

TEST(Uuid, Version4IsRandomWithVersionAndVariantBits) {
    const Uuid a = tevik::py::uuid4(), b = tevik::py::uuid4();
    // Two draws that differ are the only check of randomness here.
    EXPECT_NE(a, b);
    for (const Uuid& id : {a, b}) {
        EXPECT_EQ(id.version(), 4);
        // The top two bits of octet 8 must be 10; the pattern checks the same through the fourth
        // group's first digit being 8, 9, a or b, and the version through the 4 that opens the
        // third group.
        EXPECT_EQ(id.bytes[8] & 0xc0, 0x80);
        EXPECT_TRUE(std::regex_match(id.str(),
                                     std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << id.str();
    }
}

} // namespace
