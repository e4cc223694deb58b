/*
 * Pins the exact text of record and voice ids, then checks which strings pass as an id and which
 * as a file name; dots and non-ASCII letters pass only as the latter.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/ids.h"

namespace quenlo {
namespace {

TEST(RecordIds, FormatAndValidation) {
    using namespace std::chrono;
    system_clock::time_point t{milliseconds(1700000000007)};
    // 1700000000007 ms is 1700000000 whole seconds and 7 ms left over, padded to three digits.
    EXPECT_EQ(make_record_id("h", t), "h1700000000-007");
    EXPECT_EQ(make_voice_id(1700000000, 0x0a1f), "v1700000000-0a1f");
    for (const char* good : {"h1700000000-007", "v1-abcd", "ABC-123"}) EXPECT_TRUE(valid_id(good));
    for (const char* bad : {"", "..", "a/b", "a\\b", "a b", "a.b", "\xC3\xA9"})
        EXPECT_FALSE(valid_id(bad)) << bad;
    EXPECT_FALSE(valid_id(std::string_view("a\0b", 3)));
}

TEST(RecordIds, SafeFileNames) {
    for (const char* good : {"a.mp3", "..a", "a..", "\xC3\xA9.m4a"})
        EXPECT_TRUE(safe_file_name(good)) << good;
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "/abs"})
        EXPECT_FALSE(safe_file_name(bad)) << bad;
    EXPECT_FALSE(safe_file_name(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace quenlo
