// The test build's --fault-* options: what they take out of a command line,
// and what the filter they make tells the agent about each fragment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faults.h"

namespace {

struct Parsed {
    int rc;
    vn_faults faults;
    std::vector<std::string> rest;  // what vn_subject is given, after its name
};

Parsed take(std::vector<std::string> words)
{
    words.insert(words.begin(), "vn_subject_faulty");
    std::vector<char *> args;
    for (auto &w : words)
        args.push_back(w.data());
    Parsed p{};
    testing::internal::CaptureStderr();
    p.rc = vn_faults_take(&p.faults, &args);
    testing::internal::GetCapturedStderr();
    if (p.rc == 0) {
        EXPECT_EQ(std::string(args.at(0)), "vn_subject_faulty");
        for (size_t i = 1; i < args.size(); i++)
            p.rest.emplace_back(args[i]);
    }
    return p;
}

TEST(SubjectFaults, OptionsAreTakenOutAndTheRestIsLeftInOrder)
{
    Parsed p = take({"-t", "/x", "--fault-read-error", "0", "--fragment", "524288", "--fault-delay-ms=5",
                     "--fault-drop-after", "10000", "-v"});
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.rest, (std::vector<std::string>{"-t", "/x", "--fragment", "524288", "-v"}));
    EXPECT_TRUE(p.faults.read_error);
    EXPECT_EQ(p.faults.read_error_offset, 0u);
    EXPECT_EQ(p.faults.delay_ms, 5u);
    EXPECT_EQ(p.faults.drop_after, 10000u);

    // Without fault options nothing changes; an unknown one is vn_subject's to refuse.
    p = take({"-t", "/x", "--fault-other", "1"});
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.rest, (std::vector<std::string>{"-t", "/x", "--fault-other", "1"}));
    EXPECT_FALSE(p.faults.read_error);
    EXPECT_EQ(p.faults.drop_after, 0u);
    EXPECT_EQ(p.faults.delay_ms, 0u);
}

TEST(SubjectFaults, BadValuesAreRefused)
{
    const std::vector<std::vector<std::string>> bad = {
        {"-t", "/x", "--fault-drop-after", "0"},  // a drop needs at least one byte
        {"-t", "/x", "--fault-drop-after", "-1"}, {"-t", "/x", "--fault-read-error", "x"},
        {"-t", "/x", "--fault-read-error="},      {"-t", "/x", "--fault-delay-ms", "600001"},
        {"-t", "/x", "--fault-delay-ms"},  // no value
    };
    for (const auto &words : bad)
        EXPECT_EQ(take(words).rc, 1) << words[2];
}

TEST(SubjectFaults, FilterCutsTheFragmentAtTheDropAndFailsReadsOverTheBadOffset)
{
    vn_faults faults;
    faults.drop_after = 10000;
    faults.read_error = true;
    faults.read_error_offset = 1 << 20;
    vn_agent_fault f = vn_faults_filter(&faults);
    ASSERT_NE(f.fragment, nullptr);
    struct Case {
        uint64_t offset, sent, n;
        int fault;
        uint64_t served;  // *n afterwards
    } cases[] = {
        {0, 0, 4096, VN_AGENT_FAULT_NONE, 4096},
        {0, 8192, 4096, VN_AGENT_FAULT_DROP, 1808},  // cut to the budget left
        {0, 5904, 4096, VN_AGENT_FAULT_DROP, 4096},  // exactly the budget: dropped after it
        {0, 20000, 4096, VN_AGENT_FAULT_DROP, 0},    // nothing left
        {(1 << 20) - 100, 0, 4096, VN_AGENT_FAULT_FAIL, 4096},
        {1 << 20, 0, 1, VN_AGENT_FAULT_FAIL, 1},
        {(1 << 20) + 1, 0, 4096, VN_AGENT_FAULT_NONE, 4096},
        {(1 << 20) - 4096, 0, 4096, VN_AGENT_FAULT_NONE, 4096},     // ends just before it
        {(1 << 20) - 2000, 8192, 4096, VN_AGENT_FAULT_DROP, 1808},  // the cut fragment misses it
    };
    for (const auto &c : cases) {
        uint64_t n = c.n;
        EXPECT_EQ(f.fragment(f.user, c.offset, c.sent, &n), c.fault) << c.offset << " " << c.sent;
        EXPECT_EQ(n, c.served) << c.offset << " " << c.sent;
    }

    vn_faults none;
    f = vn_faults_filter(&none);
    uint64_t n = 4096;
    EXPECT_EQ(f.fragment(f.user, 1 << 20, 1u << 30, &n), VN_AGENT_FAULT_NONE);
    EXPECT_EQ(n, 4096u);
}

}  // namespace
