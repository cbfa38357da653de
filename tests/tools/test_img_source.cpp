// Source verification's comparison and the reading of what the source sent:
// "matches" only when everything of both sides is equal, and the chunk
// ranges that differ exactly those that do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vn_img_source.h"

namespace {

constexpr uint64_t MIB = 1 << 20;
const vn_img_hash_choice ALL{true, true, true};

std::string hex_of(char c, size_t n)
{
    return std::string(n, c);
}

// An acquisition of length bytes in 1 MiB chunks, chunk i's digest made of
// the digit i % 10.
vn_img_digests acquisition(uint64_t length)
{
    vn_img_digests d;
    d.md5 = hex_of('1', 32);
    d.sha1 = hex_of('2', 40);
    d.sha256 = hex_of('3', 64);
    d.chunk = MIB;
    for (uint64_t at = 0, i = 0; at < length; at += MIB, i++)
        d.chunks.push_back(hex_of(char('0' + i % 10), 64));
    return d;
}

vn_img_source_digests source_of(const vn_img_digests &d, uint64_t length)
{
    vn_img_source_digests s;
    s.offset = 0;
    s.length = length;
    s.digests = d;
    return s;
}

std::string ranges_text(const vn_img_source_result &r)
{
    std::string text;
    for (const auto &range : r.ranges)
        text += "[" + std::to_string(range.offset) + "+" + std::to_string(range.length) + "]";
    return text;
}

}  // namespace

TEST(SourceVerification, OnlyEqualDigestsAndChunksMatchAndTheDifferingChunksAreNamed)
{
    const uint64_t length = 5 * MIB + 300;  // the last chunk is short
    const vn_img_digests mine = acquisition(length);
    struct Case {
        const char *label;
        void (*change)(vn_img_source_digests *);
        const char *verdict;
        const char *ranges;
        uint64_t bytes;
    } cases[] = {
        {"everything equal", [](vn_img_source_digests *) {}, "matches", "", 0},
        {"one chunk", [](vn_img_source_digests *s) { s->digests.chunks[2] = hex_of('f', 64); }, "differs",
         "[2097152+1048576]", MIB},
        {"two adjacent chunks and the short last one",
         [](vn_img_source_digests *s) {
             s->digests.chunks[1] = s->digests.chunks[2] = s->digests.chunks[5] = hex_of('e', 64);
         },
         "differs", "[1048576+2097152][5242880+300]", 2 * MIB + 300},
        {"the MD5 alone", [](vn_img_source_digests *s) { s->digests.md5 = hex_of('9', 32); }, "differs", "", 0},
        {"a digest the source left out", [](vn_img_source_digests *s) { s->digests.sha256.clear(); }, "differs", "", 0},
        {"a shorter source",
         [](vn_img_source_digests *s) {
             s->length = 4 * MIB;
             s->digests.chunks.pop_back();
             s->digests.chunks.pop_back();
         },
         "differs", "[4194304+1048876]", MIB + 300},
        {"another range", [](vn_img_source_digests *s) { s->offset = 512; }, "differs", "[0+5243180]", length},
        {"another chunk size", [](vn_img_source_digests *s) { s->digests.chunk = 2 * MIB; }, "differs", "", 0},
    };
    for (const auto &c : cases) {
        vn_img_source_digests theirs = source_of(mine, length);
        c.change(&theirs);
        vn_img_source_result r = vn_img_source_compare(mine, length, ALL, theirs);
        EXPECT_EQ(r.verdict, c.verdict) << c.label << ": " << r.detail;
        EXPECT_EQ(ranges_text(r), c.ranges) << c.label;
        EXPECT_EQ(r.bytes, c.bytes) << c.label;
        EXPECT_FALSE(r.detail.empty()) << c.label;
    }

    // Digests not chosen are not compared; chosen ones missing on our side
    // never match.
    vn_img_digests md5_only = mine;
    md5_only.sha1.clear();
    md5_only.sha256.clear();
    vn_img_source_digests theirs = source_of(md5_only, length);
    EXPECT_EQ(vn_img_source_compare(md5_only, length, {true, false, false}, theirs).verdict, "matches");
    EXPECT_EQ(vn_img_source_compare(md5_only, length, ALL, theirs).verdict, "differs");
    // No digest chosen: the chunk lists alone, as the closing hash compares.
    theirs.digests.md5 = hex_of('7', 32);
    EXPECT_EQ(vn_img_source_compare(md5_only, length, {}, theirs).verdict, "matches");
    theirs.digests.chunks[0] = hex_of('7', 64);
    EXPECT_EQ(vn_img_source_compare(md5_only, length, {}, theirs).verdict, "differs");
}

TEST(SourceVerification, AChunkThatDiffersInEitherHashDiffers)
{
    auto result = [](const char *verdict, std::vector<vn_img_range> ranges) {
        vn_img_source_result r;
        r.verdict = verdict;
        r.detail = std::string(verdict) + " detail";
        r.ranges = ranges;
        for (const auto &range : ranges)
            r.bytes += range.length;
        return r;
    };
    const struct {
        const char *label;
        vn_img_source_result first, closing;
        const char *verdict;
        const char *ranges;
        uint64_t bytes;
    } cases[] = {
        {"both match", result("matches", {}), result("matches", {}), "matches", "", 0},
        {"changed after the job read it", result("matches", {}), result("differs", {{MIB, MIB}}), "differs",
         "[1048576+1048576]", MIB},
        {"changed before, and the next chunk after", result("differs", {{2 * MIB, MIB}}),
         result("differs", {{2 * MIB, 2 * MIB}, {5 * MIB, 300}}), "differs", "[2097152+2097152][5242880+300]",
         2 * MIB + 300},
        {"the closing hash failed", result("matches", {}), result("failed", {}), "matches", "", 0},
        {"the first could not compare", result("unavailable", {}), result("differs", {{0, MIB}}), "unavailable", "", 0},
    };
    for (const auto &c : cases) {
        vn_img_source_result r = vn_img_source_combine(c.first, c.closing);
        EXPECT_EQ(r.verdict, c.verdict) << c.label;
        EXPECT_EQ(ranges_text(r), c.ranges) << c.label;
        EXPECT_EQ(r.bytes, c.bytes) << c.label;
    }
    EXPECT_NE(
        vn_img_source_combine(result("matches", {}), result("failed", {})).detail.find("could not be hashed again"),
        std::string::npos);
}

TEST(SourceVerification, TheChunkSizeKeepsEveryTargetWithinOneAnswer)
{
    EXPECT_EQ(vn_img_source_chunk(0), MIB);
    EXPECT_EQ(vn_img_source_chunk(4096 * MIB), MIB);
    EXPECT_EQ(vn_img_source_chunk(4096 * MIB + 1), 2 * MIB);
    EXPECT_EQ(vn_img_source_chunk(uint64_t(4096) << 30), uint64_t(1) << 30);
    EXPECT_EQ(vn_img_source_chunk((uint64_t(4096) << 30) + 1), 0u) << "beyond 4 TiB";
    EXPECT_EQ(vn_img_source_algorithms({true, false, true}), "md5,sha256");
}

TEST(SourceVerification, WhatTheSourceSentIsReadOnlyWhenItIsWhatWasAskedFor)
{
    const std::string md5 = hex_of('a', 32), sha256 = hex_of('b', 64);
    const std::string json = "{\"length\": 1048876, \"md5\": \"" + md5 + "\", \"offset\": 0, \"seconds\": 0.5}";
    const std::string list =
        "0 1048576 " + hex_of('c', 64) + "\n1048576 300 " + hex_of('d', 64) + "\n";  // two chunks of 1048876 bytes
    const vn_img_hash_choice md5_only{true, false, false};
    vn_img_source_digests got;
    std::string why;
    ASSERT_EQ(vn_img_source_parse(json, list, md5_only, MIB, &got, &why), 0) << why;
    EXPECT_EQ(got.length, 1048876u);
    EXPECT_EQ(got.digests.md5, md5);
    EXPECT_EQ(got.digests.chunks, (std::vector<std::string>{hex_of('c', 64), hex_of('d', 64)}));

    // And the job's own list reads back the same.
    vn_img_digests mine;
    mine.chunk = MIB;
    mine.chunks = got.digests.chunks;
    EXPECT_EQ(vn_img_chunk_list_text(mine, 1048876), list);

    const struct {
        const char *label;
        std::string json, list;
        vn_img_hash_choice choice;
    } bad[] = {
        {"not JSON", "md5  " + md5, list, md5_only},
        {"no range", "{\"md5\": \"" + md5 + "\"}", list, md5_only},
        {"a digest not asked for", json, list, {true, false, true}},
        {"a digest of the wrong size", "{\"length\": 1048876, \"md5\": \"abc\", \"offset\": 0}", list, md5_only},
        {"upper-case hex", "{\"length\": 1048876, \"md5\": \"" + hex_of('A', 32) + "\", \"offset\": 0}", list,
         md5_only},
        {"a chunk missing", json, "0 1048576 " + hex_of('c', 64) + "\n", md5_only},
        {"a chunk too many", json, list + "1048876 0 " + hex_of('e', 64) + "\n", md5_only},
        {"a chunk out of place", json, "0 1048576 " + hex_of('c', 64) + "\n1048575 301 " + hex_of('d', 64) + "\n",
         md5_only},
        {"a chunk digest not hex", json, "0 1048576 " + hex_of('x', 64) + "\n1048576 300 " + hex_of('d', 64) + "\n",
         md5_only},
    };
    for (const auto &c : bad) {
        why.clear();
        EXPECT_NE(vn_img_source_parse(c.json, c.list, c.choice, MIB, &got, &why), 0) << c.label;
        EXPECT_FALSE(why.empty()) << c.label;
    }
}
