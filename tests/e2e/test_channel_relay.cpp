// An on-path relay between the real vn_exa and the real vn_subject on
// loopback. With the first version (allowed, and the version offer stripped)
// it runs its own Diffie-Hellman with each side and reads the examiner's
// login: the test shows that weakness. With the second version it can
// neither complete the negotiation with its own key values nor change one
// byte of evidence without the read failing; with "minimum_protocol" 2,
// stripping the version offer or its answer is refused by both ends.
#include <lz4.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "test_exa_fixture.h"
#include "vn_crypt.h"
#include "vn_identity.h"
#include "vn_settings.h"
#include "wire_peer.h"

using namespace exa;
using wire::Bytes;
using wire::Relay;

namespace {

constexpr size_t TAG = vt::TAG_LENGTH;

void set_minimum(int minimum)
{
    std::string text = read_file(VN_SETTINGS_PATH);
    size_t at = text.find("\"minimum_protocol\": ");
    ASSERT_NE(at, std::string::npos) << text;
    text[at + strlen("\"minimum_protocol\": ")] = char('0' + minimum);
    ASSERT_TRUE(write_file(VN_SETTINGS_PATH, text, 0600));
}

std::string strip_protocol(const std::string &header)
{
    return wire::strip_header(header, "Sec-WebSocket-Protocol");
}

struct ChannelRelay : ExaTest {
    std::unique_ptr<Relay> relay;

    void start_behind_relay(int minimum)
    {
        set_minimum(minimum);
        make_image(1 << 20);
        start_agent({"-v"});
        relay = std::make_unique<Relay>(agent.port());
        ASSERT_TRUE(relay->start());
        struct stat st;
        ASSERT_EQ(stat(image.c_str(), &st), 0);
        write_cache(UUID, host, relay->port, {target_json("disk0", 1, 512, uint64_t(st.st_size) / 512)});
    }

    // vn_exa mount -d through the relay; true when the target was exported.
    bool mount(Result *r)
    {
        *r = run({"-v", "mount", "-s", host, "-t", "disk0", "-m", mount_base, "-d"});
        mount_points.push_back(mount_point());
        return r->status == 0 && is_mount_point(mount_point());
    }
};

// ---- the first version: a relay with a key agreement of its own per side --

struct FirstVersionIntruder {
    std::mutex m;
    vn_rng *rng = nullptr;
    vn_dh *toward_server = nullptr;
    vn_dh *toward_client = nullptr;
    vn_aes *server_key = nullptr;
    vn_aes *client_key = nullptr;
    std::string seen;  // every payload it decrypted from the examiner

    FirstVersionIntruder() { vn_rng_init(&rng); }
    ~FirstVersionIntruder()
    {
        vn_dh_deit(&toward_server);
        vn_dh_deit(&toward_client);
        vn_aes_deit(&server_key);
        vn_aes_deit(&client_key);
        vn_rng_deit(&rng);
    }

    static bool key_of(vn_dh *dh, const unsigned char *peer, uint64_t n, vn_aes **aes)
    {
        unsigned char *key = nullptr;
        uint64_t length = 0;
        return vn_dh_agree_(dh, peer, n) == 0 && vn_dh_aes_key_(dh, &key, &length) == 0 &&
               vn_aes_init_(aes, key, length) == 0;
    }

    static void put_public(vn_dh *dh, unsigned char *field, unsigned char *length_field)
    {
        unsigned char *pub = nullptr;
        uint64_t n = 0;
        vn_dh_public_key_(dh, &pub, &n);
        memset(field, 0, 513);
        memcpy(field, pub, n);
        for (int i = 0; i < 4; i++)
            length_field[i] = uint8_t(n >> (24 - 8 * i));
    }

    static uint32_t be32(const unsigned char *p) { return vt::get_be32(p); }

    // Message 4: both key pairs in the server's group; the client gets ours.
    bool on_group(Bytes &p)
    {
        unsigned char *m = p.data() + TAG;
        bool raw = m[1] == 2;
        for (vn_dh **dh : {&toward_server, &toward_client}) {
            if (raw) {
                uint32_t pl = be32(m + 657), bl = be32(m + 661);
                vn_string prime{reinterpret_cast<char *>(m + 665), pl};
                vn_string base{reinterpret_cast<char *>(m + 665 + pl), bl};
                if (vn_dh_init_raw(dh, &prime, &base, rng))
                    return false;
            } else if (vn_dh_init(dh, m + 2, 138, rng)) {
                return false;
            }
        }
        if (!key_of(toward_server, m + 140, be32(m + 653), &server_key))
            return false;
        put_public(toward_client, m + 140, m + 653);
        return true;
    }

    // Message 5: the client's key; the server gets ours.
    bool on_client_public(Bytes &p)
    {
        unsigned char *m = p.data() + TAG;
        if (!key_of(toward_client, m + 1, be32(m + 514), &client_key))
            return false;
        put_public(toward_server, m + 1, m + 514);
        return true;
    }

    // A protected message (or the verification block of message 6, after
    // its type byte): decrypted with one side's key, encrypted for the other.
    static bool translate(unsigned char *iv, unsigned char *body, uint64_t n, vn_aes *from, vn_aes *to)
    {
        return vn_aes_set_decrypt_iv_(from, iv) == 0 && vn_aes_decrypt(from, body, n, body, n) == 0 &&
               vn_aes_set_encrypt_iv_(to, iv) == 0 && vn_aes_encrypt(to, body, n, body, n) == 0;
    }

    void read_payload(const unsigned char *plain, uint64_t length)
    {
        if (length < 8)
            return;
        uint32_t n = be32(plain), c = be32(plain + 4);
        if (c > length - 8 || n > (1u << 24))
            return;
        std::string out(n, '\0');
        if (LZ4_decompress_safe(reinterpret_cast<const char *>(plain + 8), out.data(), int(c), int(n)) == int(n))
            seen += out;
    }

    bool hook(Relay::Direction d, Bytes &p)
    {
        std::lock_guard<std::mutex> hold(m);
        if (p.size() <= TAG)
            return false;
        unsigned char *m0 = p.data() + TAG;
        uint64_t n = p.size() - TAG;
        if (!server_key || !client_key) {
            if (d == Relay::ToClient && m0[0] == vt::nego::v1_group && n >= 665)
                return on_group(p);
            if (d == Relay::ToServer && m0[0] == vt::nego::v1_client_public && n == 518)
                return on_client_public(p);
            if (d == Relay::ToClient && m0[0] == vt::nego::v1_verification && n == 49)
                return false;
            return true;  // messages 1 to 3 pass unchanged
        }
        if (d == Relay::ToClient && m0[0] == vt::nego::v1_verification && n == 49)
            return translate(m0 + 1, m0 + 17, 32, server_key, client_key);
        if (n < 17 + 16 || (n - 17) % 16 != 0)
            return false;
        bool up = d == Relay::ToServer;
        if (up) {  // what the examiner sends, read on the way through
            Bytes copy(m0 + 17, m0 + n);
            if (vn_aes_set_decrypt_iv_(client_key, m0) == 0 &&
                vn_aes_decrypt(client_key, copy.data(), copy.size(), copy.data(), copy.size()) == 0)
                read_payload(copy.data(), copy.size() - m0[16]);
        }
        if (!translate(m0, m0 + 17, n - 17, up ? client_key : server_key, up ? server_key : client_key))
            return false;
        return true;
    }
};

TEST_F(ChannelRelay, FirstVersionRelayReadsTheExaminersLogin)
{
    start_behind_relay(1);
    FirstVersionIntruder intruder;
    Relay::Hooks hooks;
    hooks.request_filter = strip_protocol;  // the downgrade a minimum of 1 still allows
    hooks.frame_hook = [&](Relay::Direction d, Bytes &p) { return intruder.hook(d, p); };
    relay->set_hooks(hooks);
    Result r;
    EXPECT_TRUE(mount(&r)) << r.out << r.err << agent.output();
    relay->stop();
    std::lock_guard<std::mutex> hold(intruder.m);
    EXPECT_NE(intruder.seen.find("\"password\": \"" + PASSWORD + "\""), std::string::npos)
        << "the relay did not see the login; saw " << intruder.seen.size() << " bytes";
}

// ---- the second version --------------------------------------------------

TEST_F(ChannelRelay, SecondVersionRelayWithItsOwnKeyValuesCannotCompleteTheNegotiation)
{
    start_behind_relay(2);
    std::atomic<int> replaced{0};
    Relay::Hooks hooks;
    hooks.frame_hook = [&](Relay::Direction d, Bytes &p) {
        // The public values of messages A and B: its own X25519 value each way.
        if (d == Relay::ToServer && p.size() == TAG + 66 && p[TAG] == 0x11) {
            for (size_t i = TAG + 34; i < p.size(); i++)
                p[i] = uint8_t(i * 13 + 9);
            replaced++;
        }
        if (d == Relay::ToClient && p.size() == TAG + 97 && p[TAG] == 0x12) {
            for (size_t i = TAG + 33; i < TAG + 65; i++)
                p[i] = uint8_t(i * 5 + 1);
            replaced++;
        }
        return true;
    };
    relay->set_hooks(hooks);
    Result r;
    EXPECT_FALSE(mount(&r)) << r.out << r.err;
    EXPECT_GE(replaced.load(), 1);
    EXPECT_FALSE(is_mount_point(mount_point()));
}

TEST_F(ChannelRelay, SecondVersionRelayChangingOneByteOfEvidenceFailsTheRead)
{
    start_behind_relay(2);
    std::atomic<int> flipped{0};
    std::atomic<bool> armed{false};  // evidence only: the reads after the mount
    Relay::Hooks hooks;
    hooks.frame_hook = [&](Relay::Direction d, Bytes &p) {
        if (armed && d == Relay::ToClient && p.size() > 4096 && flipped.exchange(1) == 0)
            p[p.size() / 2] ^= 0x10;
        return true;
    };
    relay->set_hooks(hooks);
    Result r;
    ASSERT_TRUE(mount(&r)) << r.out << r.err << agent.output();
    armed = true;
    std::string expected = read_file(image);
    // Direct reads: each becomes one read of the subject, with no page the
    // kernel would ask for again after the mount has ended.
    int fd = open((mount_point() + "/disk0").c_str(), O_RDONLY | O_DIRECT);
    ASSERT_GE(fd, 0) << strerror(errno);
    constexpr size_t CHUNK = 128 * 1024;
    void *aligned = nullptr;
    ASSERT_EQ(posix_memalign(&aligned, 4096, CHUNK), 0);
    std::unique_ptr<void, decltype(&free)> hold(aligned, &free);
    std::string got;
    size_t done = 0;
    int error = 0;
    while (done < expected.size()) {
        ssize_t n = pread(fd, aligned, CHUNK, off_t(done));
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        got.append(static_cast<const char *>(aligned), size_t(n));
        done += size_t(n);
    }
    close(fd);
    EXPECT_EQ(flipped.load(), 1);
    EXPECT_EQ(error, EIO) << strerror(error) << " after " << done << " bytes";
    EXPECT_LT(done, expected.size());
    EXPECT_EQ(got, expected.substr(0, done)) << "altered bytes reached the reader";
}

// The examiner proves the workstation's key and the agent its own, each
// logged by the other end; an examiner's identity proof recorded on one
// connection and replayed on the next is refused by the agent.
TEST_F(ChannelRelay, SecondVersionIdentitiesAreProvedAndAReplayedProofIsRefused)
{
    start_behind_relay(2);
    // The relay's threads may still run the hook after the test's body has
    // ended, so what it keeps lives as long as the hook does.
    struct Recording {
        std::mutex m;
        Bytes recorded;
        std::atomic<bool> replay{false};
        std::atomic<int> replayed{0};
    };
    auto rec = std::make_shared<Recording>();
    Relay::Hooks hooks;
    hooks.frame_hook = [rec](Relay::Direction d, Bytes &p) {
        if (d != Relay::ToServer || p.size() != TAG + vt::nego::v2_e_length || p[TAG] != vt::nego::v2_e)
            return true;
        std::lock_guard<std::mutex> hold(rec->m);
        if (!rec->replay) {
            rec->recorded = p;
        } else {
            p = rec->recorded;
            rec->replayed++;
        }
        return true;
    };
    relay->set_hooks(hooks);
    Result r;
    ASSERT_TRUE(mount(&r)) << r.out << r.err << agent.output();
    std::string workstation = vt::fingerprint_at(VN_IDENTITY_PATH);
    std::string subject = vt::fingerprint_at(std::string("/var/lib/varnel/agent/") + VN_IDENTITY_FILE_NAME);
    ASSERT_EQ(workstation.size(), VN_FINGERPRINT_LENGTH);
    ASSERT_EQ(subject.size(), VN_FINGERPRINT_LENGTH);
    EXPECT_NE((r.out + r.err).find("Subject identity " + subject + ".\n"), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(agent.wait_output("Examiner identity " + workstation + ".\n")) << agent.output();
    Result unmounted = run({"umount", "-s", host, "-t", "disk0"});
    ASSERT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;

    rec->replay = true;
    Result again;
    EXPECT_FALSE(mount(&again)) << again.out << again.err;
    EXPECT_GE(rec->replayed.load(), 1);
    EXPECT_TRUE(agent.wait_output("the client identity signature does not verify")) << agent.output();
    EXPECT_FALSE(is_mount_point(mount_point()));
}

struct Stripping {
    const char *label;
    bool strip_offer;
    bool strip_answer;
    const char *refusing_side;  // "agent" or "examiner"
};

// clang-format off
const Stripping strippings[] = {
    {"OfferStrippedIsRefusedByTheAgent",      true,  false, "agent"},
    {"AnswerStrippedIsRefusedByTheExaminer",  false, true,  "examiner"},
};
// clang-format on

struct Strip : ChannelRelay, ::testing::WithParamInterface<Stripping> {};

TEST_P(Strip, UnderMinimumTwoNeitherEndFallsBack)
{
    const Stripping &s = GetParam();
    start_behind_relay(2);
    Relay::Hooks hooks;
    if (s.strip_offer)
        hooks.request_filter = strip_protocol;
    if (s.strip_answer)
        hooks.response_filter = strip_protocol;
    relay->set_hooks(hooks);
    // In the foreground, so the examiner's own diagnostics reach its output.
    Result r = run({"-v", "mount", "-s", host, "-t", "disk0", "-m", mount_base}, 60);
    mount_points.push_back(mount_point());
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(is_mount_point(mount_point()));
    if (std::string(s.refusing_side) == "agent") {
        EXPECT_TRUE(agent.wait_output("refusing first-version channel from 127.0.0.1")) << agent.output();
    } else {
        EXPECT_EQ(agent.output().find("refusing"), std::string::npos) << agent.output();
        EXPECT_NE((r.out + r.err).find("refusing first-version channel with"), std::string::npos) << r.out << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Strip, ::testing::ValuesIn(strippings),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace
