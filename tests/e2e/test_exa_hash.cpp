// vn_exa hash end to end: the real vn_subject agent hashes its own image
// (not a whole number of blocks) and vn_exa prints what it computed; the
// digests must be those of the system's own md5sum, sha1sum and sha256sum.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "test_exa_fixture.h"

using namespace exa;

namespace {

// Three 4 MiB blocks of the agent's and 257 bytes: every block boundary,
// and an end that is not one of the 512-byte blocks.
constexpr uint64_t ODD_SIZE = 3 * (4u << 20) + 257;

// The first word of `tool FILE`.
std::string tool_digest(const std::string &tool, const std::string &file)
{
    std::string command = tool + " '" + file + "'";
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return "";
    char line[256] = {0};
    std::string word = fgets(line, sizeof line, p) ? std::string(line).substr(0, std::string(line).find(' ')) : "";
    pclose(p);
    return word;
}

std::string sha256_hex(const std::string &data)
{
    unsigned char digest[32];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < n; i++)
        hex += {digits[digest[i] >> 4], digits[digest[i] & 15]};
    return hex;
}

class ExaHash : public ExaTest {
protected:
    std::string content;

    void start(const std::vector<std::string> &extra = {}, AgentBuild build = AgentBuild::shipped)
    {
        content = random_bytes(ODD_SIZE, 41);
        ASSERT_TRUE(write_file(image, content));
        ASSERT_NO_FATAL_FAILURE(start_agent(extra, build));
        ASSERT_NO_FATAL_FAILURE(register_agent());
    }

    Result hash(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"hash", "-s", host, "-t", "disk0"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args);
    }

    // What the system's tools say of the bytes of the range.
    std::string expected(uint64_t offset, uint64_t length)
    {
        std::string file = dir.file("range-" + std::to_string(offset) + "-" + std::to_string(length));
        EXPECT_TRUE(write_file(file, content.substr(offset, length)));
        std::string out;
        for (const char *tool : {"md5", "sha1", "sha256"})
            out += std::string(tool) + "  " + tool_digest(std::string(tool) + "sum", file) + "\n";
        return out;
    }
};

}  // namespace

TEST_F(ExaHash, DigestsAreThoseOfTheImageForTheWholeTargetAndForRanges)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const uint64_t block = 4u << 20;
    const struct {
        const char *label;
        std::vector<std::string> args;
        uint64_t offset, length;
    } cases[] = {
        {"the whole target", {}, 0, ODD_SIZE},
        {"from an offset to the end", {"--offset", "1000"}, 1000, ODD_SIZE - 1000},
        {"one byte", {"--offset", "0", "--length", "1"}, 0, 1},
        {"across a block boundary", {"--offset", std::to_string(block - 3), "--length", "4M"}, block - 3, block},
        {"the odd end", {"--offset", std::to_string(ODD_SIZE - 257), "--length", "257"}, ODD_SIZE - 257, 257},
        {"nothing at the end", {"--offset", std::to_string(ODD_SIZE), "--length", "0"}, ODD_SIZE, 0},
    };
    for (const auto &c : cases) {
        Result r = hash(c.args);
        EXPECT_EQ(r.status, 0) << c.label << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, expected(c.offset, c.length)) << c.label << "\n" << r.err;
    }
    EXPECT_EQ(tool_digest("sha256sum", image), sha256_file(image)) << "the tools read the image itself";
}

TEST_F(ExaHash, JsonHoldsTheAskedAlgorithmsAndTheRange)
{
    ASSERT_NO_FATAL_FAILURE(start());
    Result r = hash({"-a", "sha1,md5", "--offset", "512", "--length", "1M", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string want = expected(512, 1 << 20);
    std::string md5 = want.substr(5, 32), sha1 = want.substr(want.find("sha1  ") + 6, 40);
    EXPECT_NE(r.out.find("\"md5\": \"" + md5 + "\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"sha1\": \"" + sha1 + "\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("sha256"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"offset\": 512,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"length\": 1048576,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"seconds\": "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.front(), '{') << "nothing but the object on standard output: " << r.out;
    EXPECT_TRUE(r.err.empty()) << "no progress when standard error is no terminal: " << r.err;
}

TEST_F(ExaHash, TheChunkListHoldsEveryChunksOwnDigest)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const uint64_t chunk = 1 << 20, offset = 100;
    std::string list = dir.file("chunks.txt");
    Result r = hash({"--offset", std::to_string(offset), "--chunks", "1M", list});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, expected(offset, ODD_SIZE - offset));
    std::string want;
    for (uint64_t at = offset; at < ODD_SIZE; at += chunk) {
        uint64_t n = std::min(chunk, ODD_SIZE - at);
        want += std::to_string(at) + " " + std::to_string(n) + " " + sha256_hex(content.substr(at, n)) + "\n";
    }
    EXPECT_EQ(read_file(list), want);
    struct stat st;
    ASSERT_EQ(stat(list.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Never over an existing file.
    Result again = hash({"--chunks", "1M", list});
    EXPECT_NE(again.status, 0);
    EXPECT_NE(again.err.find("must not exist yet.\n"), std::string::npos) << again.err;
    EXPECT_EQ(read_file(list), want);
}

TEST_F(ExaHash, RequestsOutOfBoundsAreRefusedWithTheReason)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::string list = dir.file("never.txt");
    const struct {
        const char *label;
        std::vector<std::string> args;
        const char *reason;
    } cases[] = {
        {"unknown algorithm", {"-a", "md5,crc32"}, "Unknown hash algorithm -- 'crc32'"},
        {"empty algorithm list", {"-a", ","}, "Unknown hash algorithm -- ''"},
        {"chunk below the minimum", {"--chunks", "4K", list}, "Chunk size must be from 64 KiB to 1 GiB"},
        {"chunk above the maximum", {"--chunks", "2G", list}, "Chunk size must be from 64 KiB to 1 GiB"},
        {"chunks without a file", {"--chunks", "1M"}, "Missing the file of --chunks SIZE FILE."},
        {"offset past the end", {"--offset", std::to_string(ODD_SIZE + 1)}, "Range is beyond the target."},
        {"length past the end",
         {"--offset", "10", "--length", std::to_string(ODD_SIZE)},
         "Range is beyond the target."},
    };
    for (const auto &c : cases) {
        Result r = hash(c.args);
        EXPECT_NE(r.status, 0) << c.label;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.label << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.label;
        EXPECT_FALSE(exists(list)) << c.label;
    }
}

TEST_F(ExaHash, AReadErrorAtTheSourceIsReportedWithItsOffset)
{
    const uint64_t bad = 5000000;  // inside the agent's second block
    ASSERT_NO_FATAL_FAILURE(start({"--fault-read-error", std::to_string(bad)}, AgentBuild::faulty));
    std::string list = dir.file("chunks.txt");
    Result r = hash({"--chunks", "1M", list});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("at offset " + std::to_string(bad / 512 * 512) + ";"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(list)) << "a failed hash leaves no chunk list";
    // A range before the bad block still hashes.
    Result before = hash({"--length", "4M"});
    EXPECT_EQ(before.status, 0) << before.err;
    EXPECT_EQ(before.out, expected(0, 4u << 20));
}

TEST_F(ExaHash, ClosingTheConnectionCancelsTheHashAndTheAgentServesOn)
{
    // Every 4 MiB block waits half a second: the hash takes two seconds.
    ASSERT_NO_FATAL_FAILURE(start({"--fault-delay-ms", "500"}, AgentBuild::faulty));
    std::string out = dir.file("slow.out");
    pid_t pid = vt::spawn_program({VN_EXA_PATH, "hash", "-s", host, "-t", "disk0"}, out);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(agent.wait_output("hashed (" + std::to_string(ODD_SIZE) + " bytes")) << agent.output();
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(agent.wait_output("cancelled (connection closed)")) << agent.output();
    EXPECT_EQ(read_file(out).find("md5  "), std::string::npos) << read_file(out);

    // The agent serves on: a read through a mount, and another hash.
    std::string point = mount_background();
    int fd = open((point + "/disk0").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string got(4096, '\0');
    EXPECT_EQ(pread(fd, got.data(), got.size(), 0), 4096);
    close(fd);
    EXPECT_EQ(got, content.substr(0, 4096));
    Result r = hash({"--length", "1000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected(0, 1000));
}

TEST_F(ExaHash, AFirstVersionChannelCannotHash)
{
    std::string settings = read_file("/etc/varnel/settings.json");
    size_t at = settings.find("\"minimum_protocol\": 2");
    ASSERT_NE(at, std::string::npos) << settings;
    settings.replace(at, 21, "\"minimum_protocol\": 1");
    ASSERT_TRUE(write_file("/etc/varnel/settings.json", settings));
    ASSERT_NO_FATAL_FAILURE(start());
    setenv("VN_CHANNEL_VERSION", "1", 1);
    Result r = hash();
    unsetenv("VN_CHANNEL_VERSION");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("over the first channel version, which cannot hash at the source.\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
}
