#include <gtest/gtest.h>


#include "pelvaro/admin/identity.hpp"
#include "temp_dir.hpp"

namespace pelvaro::admin {
namespace {

using testing::TempDir;
using testing::write_file;

std::uint64_t hash_of(const std::string& bytes) {
    return siphash13(0, 0, std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::string hex(std::uint64_t v) {
    char out[20];
    std::snprintf(out, sizeof out, "HW-%016llX", static_cast<unsigned long long>(v));
    return out;
}

TEST(DeviceIdentity, SipHash13Vectors) {
    std::string seq15, seq64;
    for (int i = 0; i < 64; ++i) seq64 += static_cast<char>(i);
    seq15 = seq64.substr(0, 15);
    struct Case {
        std::string bytes;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {std::string("linux\xFF" "aarch64\xFF"), 0xCD60264570130D42u},
        {std::string("linux\xFF" "x86_64\xFF"), 0xD0425920DEC18047u},
        {seq15, 0xF30EB725BB91C9EAu},
        {seq64, 0x75E05FD5BBC870C6u},
        {std::string("linux\xFF" "aarch64\xFF" "0123456789abcdef0123456789abcdef\xFF"), 0x48FC3AACD3067CB8u},
    };
    for (const auto& c : cases) EXPECT_EQ(hash_of(c.bytes), c.expected) << c.bytes.size();
}

TEST(DeviceIdentity, MachineIdFilesAndTheirWhiteSpace) {
    TempDir tmp;
    const auto a = tmp.path() / "a", b = tmp.path() / "b", missing = tmp.path() / "none";
    const std::string prefix = std::string("linux\xFF") + std::string(architecture_name()) + "\xFF";
    const std::string id = "0123456789abcdef0123456789abcdef";
    const std::string with_id = hex(hash_of(prefix + id + "\xFF"));
    struct Case {
        std::string a_content;  // "<missing>": no file a
        std::string b_content;
        std::string expected;
    };
    const Case cases[] = {
        {id + "\n", "other", with_id},
        {id, "other", with_id},
        {"  " + id + " \t\n\n", "other", with_id},
        {"\xC2\xA0" + id + "\xE3\x80\x80", "other", with_id},
        {"<missing>", id + "\n", with_id},
        {"\xFF\xFE", id, with_id},  // not UTF-8: the second file counts
        {"", id, hex(hash_of(prefix + "\xFF"))},
        {"\n", id, hex(hash_of(prefix + "\xFF"))},
        {"<missing>", "<missing>", hex(hash_of(prefix))},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(a);
        std::filesystem::remove(b);
        if (c.a_content != "<missing>") write_file(a, c.a_content);
        if (c.b_content != "<missing>") write_file(b, c.b_content);
        EXPECT_EQ(device_identity_from({a, b}), c.expected) << c.a_content;
    }
    EXPECT_EQ(device_identity_from({missing}), hex(hash_of(prefix)));
}

TEST(DeviceIdentity, IsHwAndSixteenUpperHexDigitsEvenForSmallValues) {
    const std::string id = device_identity();
    ASSERT_EQ(id.size(), 19u);
    EXPECT_EQ(id.substr(0, 3), "HW-");
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF", 3), std::string::npos) << id;
    EXPECT_EQ(hex(0x0123u), "HW-0000000000000123");
}

}  // namespace
}  // namespace pelvaro::admin
