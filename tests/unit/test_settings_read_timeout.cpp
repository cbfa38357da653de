// The read limits in the installation's settings: the read deadline
// (absent means 60 s) and the memory of pending reads (absent means
// 256 MiB); a value the examiner could not honour is an error naming the
// member, never silently replaced.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "temp_dir.h"
#include "vn_error.h"
#include "vn_settings.h"

namespace {

struct ReadLimitCase {
    const char *label;
    const char *member;  // appended to a complete settings object; empty: none
    bool valid;
    uint64_t value;
};

std::string settings_text(const std::string &member)
{
    std::string text = "{\"channel_key\": \"" + std::string(32, 'A') + "\", \"verification_block\": \"" +
                       std::string(43, 'A') + "=\", \"obfuscation_secret\": \"" + std::string(22, 'A') +
                       "==\", \"tls_certificate\": \"/etc/varnel/tls/cert.pem\", \"tls_private_key\": "
                       "\"/etc/varnel/tls/key.pem\"";
    if (!member.empty())
        text += ", " + member;
    return text + "}\n";
}

// Loads each case's settings file and checks the field it sets.
template <size_t N> void expect_limits(const ReadLimitCase (&cases)[N], uint64_t vn_settings::*field)
{
    vt::TempDir tmp("vn-settings");
    ASSERT_FALSE(tmp.path.empty());
    const char *dir = tmp.path.c_str();
    std::string path = std::string(dir) + "/settings.json";
    for (const ReadLimitCase &c : cases) {
        {
            std::ofstream out(path, std::ios::trunc);
            out << settings_text(c.member);
        }
        vn_settings *settings = nullptr;
        int rc = vn_settings_load(&settings, path.c_str());
        EXPECT_EQ(rc == 0, c.valid) << c.label;
        if (rc == 0 && settings) {
            EXPECT_EQ(settings->*field, c.value) << c.label;
        }
        vn_settings_deit(&settings);
    }
}

TEST(SettingsReadTimeout, IsSixtySecondsByDefaultAndOnlyAWholeNumberOfSecondsWithinRange)
{
    const ReadLimitCase cases[] = {
        {"absent", "", true, 60},
        {"one second", "\"read_timeout\": 1", true, 1},
        {"an hour, the longest", "\"read_timeout\": 3600", true, 3600},
        {"zero", "\"read_timeout\": 0", false, 0},
        {"negative", "\"read_timeout\": -5", false, 0},
        {"over an hour", "\"read_timeout\": 3601", false, 0},
        {"a fraction", "\"read_timeout\": 1.5", false, 0},
        {"a text", "\"read_timeout\": \"60\"", false, 0},
        {"null", "\"read_timeout\": null", false, 0},
    };
    expect_limits(cases, &vn_settings::read_timeout);
}

TEST(SettingsReadMemory, Is256MiBByDefaultAndOnlyAWholeNumberOfMiBWithinRange)
{
    const ReadLimitCase cases[] = {
        {"absent", "", true, 256},
        {"16 MiB, the least", "\"read_memory\": 16", true, 16},
        {"64 GiB, the most", "\"read_memory\": 65536", true, 65536},
        {"below the least", "\"read_memory\": 15", false, 0},
        {"zero", "\"read_memory\": 0", false, 0},
        {"over the most", "\"read_memory\": 65537", false, 0},
        {"a fraction", "\"read_memory\": 32.5", false, 0},
        {"a text", "\"read_memory\": \"256\"", false, 0},
    };
    expect_limits(cases, &vn_settings::read_memory);
}

TEST(SettingsReadAhead, Is32MiBByDefaultAndOnlyAWholeNumberOfMiBWithinRange)
{
    const ReadLimitCase cases[] = {
        {"absent", "", true, 32},
        {"1 MiB, the least", "\"read_ahead\": 1", true, 1},
        {"1 GiB, the most", "\"read_ahead\": 1024", true, 1024},
        {"zero", "\"read_ahead\": 0", false, 0},
        {"over the most", "\"read_ahead\": 1025", false, 0},
        {"a fraction", "\"read_ahead\": 2.5", false, 0},
        {"a text", "\"read_ahead\": \"32\"", false, 0},
    };
    expect_limits(cases, &vn_settings::read_ahead);
}

}  // namespace

namespace {

TEST(SettingsReconnect, Is120SecondsByDefaultAndZeroTurnsItOff)
{
    const ReadLimitCase cases[] = {
        {"absent", "", true, 120},
        {"zero: off", "\"reconnect\": 0", true, 0},
        {"an hour, the longest", "\"reconnect\": 3600", true, 3600},
        {"negative", "\"reconnect\": -1", false, 0},
        {"over an hour", "\"reconnect\": 3601", false, 0},
        {"a fraction", "\"reconnect\": 1.5", false, 0},
        {"a text", "\"reconnect\": \"120\"", false, 0},
    };
    expect_limits(cases, &vn_settings::reconnect);
}

}  // namespace

namespace {

TEST(SettingsReadConnections, IsChosenByTheProcessorsWhenAbsentAndOtherwiseOneToSixteen)
{
    const ReadLimitCase cases[] = {
        {"absent: by processors", "", true, 0},
        {"one, the least", "\"read_connections\": 1", true, 1},
        {"sixteen, the most", "\"read_connections\": 16", true, 16},
        {"zero", "\"read_connections\": 0", false, 0},
        {"over the most", "\"read_connections\": 17", false, 0},
        {"a fraction", "\"read_connections\": 2.5", false, 0},
        {"a text", "\"read_connections\": \"4\"", false, 0},
    };
    expect_limits(cases, &vn_settings::read_connections);
}

}  // namespace
