// The subject URL: parser and builder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "logged_test.h"
#include "vn_error.h"
#include "vn_url.h"

namespace {

// The messages of the syserr lines in lines.
using Url = vt::LoggedTest<vt::LogCapture::messages>;

struct Good {
    const char *text;
    const char *host;  // null: absent
    const char *port;
    const char *path;
};

TEST_F(Url, GoodTexts)
{
    const Good cases[] = {
        {"10.0.0.5:5682/x", "10.0.0.5", "5682", "/x"},
        {":5681/coord", nullptr, "5681", "/coord"},
        {"[fe80::1]:5682/x", "[fe80::1]", "5682", "/x"},
        {"a/b:c:0/p", "a/b:c", "0", "/p"},  // the host may hold ":" and "/"
        {"h:99999/x", "h", "99999", "/x"},  // no range check on the port
        {"h:00001/x", "h", "00001", "/x"},
        {"host.example:1/long-path.name", "host.example", "1", "/long-path.name"},
    };
    for (const auto &c : cases) {
        vn_url *url = nullptr;
        ASSERT_EQ(vn_url_init(&url, c.text, strlen(c.text)), 0) << c.text;
        if (c.host)
            EXPECT_STREQ(url->host, c.host) << c.text;
        else
            EXPECT_EQ(url->host, nullptr) << c.text;
        EXPECT_STREQ(url->port, c.port) << c.text;
        EXPECT_STREQ(url->path, c.path) << c.text;
        EXPECT_EQ(vn_url_deit(&url), 0);
        EXPECT_EQ(url, nullptr);
    }
    EXPECT_TRUE(lines.empty());
}

struct Bad {
    std::string text;
    std::vector<std::string> messages;
};

TEST_F(Url, BadTextsFailWithTheirMessagesAndLeaveTheSlotEmpty)
{
    const Bad cases[] = {
        {"host:5682", {"missing path in url host:5682"}},
        {"host/x", {"missing port in url host/x"}},
        {"/x", {"missing port in url /x"}},
        {"host", {"missing port in url host", "missing path in url host"}},
        {"host:5682/", {"empty path in 'host:5682/'"}},
        {"host:5682//x", {"empty path in 'host:5682//x'"}},
        {"host:/x", {"empty port in 'host:/x'"}},
        {":/x", {"empty port in ':/x'"}},
        {"host:123456/x", {"invalid port in 'host:123456/x'"}},
        {"host:56a2/x", {"invalid port in 'host:56a2/x'"}},
        {"host:-1/x", {"invalid port in 'host:-1/x'"}},
        {"host:5682/a:b", {"invalid port in 'host:5682/a:b'"}},  // the scan takes b for the port
        {"host:5682/a/b", {}},                                   // a second segment fails quietly
        {"", {"insufficient length"}},
    };
    for (const auto &c : cases) {
        lines.clear();
        vn_url *url = nullptr;
        EXPECT_EQ(vn_url_init(&url, c.text.data(), c.text.size()), 1) << c.text;
        EXPECT_EQ(url, nullptr) << c.text;
        EXPECT_EQ(lines, c.messages) << c.text;
    }
}

TEST_F(Url, ParsesExactlyTheGivenLength)
{
    const char text[] = "10.0.0.5:5682/xyz:9/q";
    vn_url *url = nullptr;
    ASSERT_EQ(vn_url_init(&url, text, 15), 0);
    EXPECT_STREQ(url->host, "10.0.0.5");
    EXPECT_STREQ(url->path, "/x");

    vn_url *held = url;
    EXPECT_EQ(vn_url_init(&url, text, 15), 1);  // occupied
    EXPECT_EQ(url, held);
    EXPECT_EQ(vn_url_parse(url, text, 15), 1);  // already filled
    EXPECT_EQ(vn_url_deit(&url), 0);
    EXPECT_EQ(vn_url_deit(&url), 1);
    EXPECT_EQ(vn_url_deit(nullptr), 1);
    EXPECT_EQ(vn_url_init(&url, nullptr, 3), 1);
    EXPECT_EQ(url, nullptr);
}

TEST_F(Url, MakeJoinsHostPortAndPath)
{
    auto str = [](const char *s) { return vn_string{const_cast<char *>(s), s ? strlen(s) : 0}; };
    struct Case {
        const char *host, *port, *path, *text;
    };
    const Case cases[] = {
        {"10.0.0.5", "5682", "/x", "10.0.0.5:5682/x"},
        {nullptr, "5681", "/coord", ":5681/coord"},
        {"[fe80::1]", "1", "/p", "[fe80::1]:1/p"},
    };
    for (const auto &c : cases) {
        vn_string host = str(c.host), port = str(c.port), path = str(c.path), out{};
        ASSERT_EQ(vn_url_make(&host, &port, &path, &out), 0);
        EXPECT_EQ(std::string(out.text, out.length), c.text);
        EXPECT_EQ(out.length, strlen(c.text));
        // What the builder makes, the parser takes apart again.
        vn_url *url = nullptr;
        ASSERT_EQ(vn_url_init(&url, out.text, out.length), 0) << out.text;
        EXPECT_STREQ(url->port, c.port);
        vn_url_deit(&url);
        vn_string_free(&out);
    }
    vn_string out{};
    vn_string host = str("10.0.0.5"), port = str("5682"), path = str("/x");
    ASSERT_EQ(vn_url_make(&host, &port, &path, &out), 0);
    EXPECT_EQ(out.length, 15u);
    vn_string_free(&out);

    // A length that does not match the text is refused.
    vn_string wrong{const_cast<char *>("5682"), 6};
    EXPECT_EQ(vn_url_make(&host, &wrong, &path, &out), 1);
    EXPECT_EQ(out.text, nullptr);
}

}  // namespace
