// Test side of the coordinator: running vn_coord commands, a coordinator in
// the foreground with its output collected, and a subject peer written from
// the subject's side of the registration protocol.
#pragma once

#include "examiner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "civetweb.h"
#include "peers.h"
#include "process.h"
#include "test_codec.h"
#include "vn_b64.h"
#include "vn_cfg.h"
#include "vn_db.h"
#include "vn_identity.h"
#include "vn_json.h"
#include "vn_misc.h"
#include "vn_settings.h"
#include "vn_web.h"
#include "vn_wire.h"

namespace coord {

using namespace std::chrono_literals;

inline const char *program()
{
    return VN_COORD_PATH;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool write_file(const std::string &path, const std::string &content, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = write(fd, content.data(), content.size()) == ssize_t(content.size());
    close(fd);
    return ok;
}

inline bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

inline bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds limit = 15s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

// A TCP port nobody listens on right now.
using vt::free_port;

using Result = vt::RunResult;

// Runs vn_coord with args; collects standard output and error until both
// are closed (a daemon it starts closes its copies at once).
inline Result run(const std::vector<std::string> &args, int timeout_s = 120)
{
    return vt::run_program(program(), args, timeout_s);
}

// The 1024-bit MODP group of RFC 2409 with generator 2 as PKCS #3 DER, so
// that a test does not wait for a prime to be generated.
inline std::string group_der()
{
    BIGNUM *p = BN_get_rfc2409_prime_1024(nullptr);
    std::string prime(size_t(BN_num_bytes(p)), '\0');
    BN_bn2bin(p, reinterpret_cast<unsigned char *>(prime.data()));
    BN_free(p);
    std::string der("\x30\x81\x87\x02\x81\x81\x00", 7);
    der += prime;
    der += std::string("\x02\x01\x02", 3);
    return der;
}

inline bool seed_dhparam()
{
    return write_file("/var/lib/varnel/dh.der", group_der());
}

constexpr const char *USERNAME = "admin";
constexpr const char *PASSWORD = "secret";

inline std::string hex_text(const unsigned char *bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; i++)
        out += std::string{digits[bytes[i] >> 4], digits[bytes[i] & 15]};
    return out;
}

// What a first-version agent learns: the hex SHA-512 of "user:password".
inline std::string credential_digest()
{
    std::string input = std::string(USERNAME) + ":" + PASSWORD;
    unsigned char d[64];
    unsigned int n = 0;
    EVP_Digest(input.data(), input.size(), d, &n, EVP_sha512(), nullptr);
    return hex_text(d, n);
}

// The installation's channel key, which salts the verifier master.
inline std::string channel_key()
{
    const vn_settings *settings = nullptr;
    if (vn_settings_get_(&settings))
        return "";
    return std::string(reinterpret_cast<const char *>(settings->channel_key), VN_CHANNEL_KEY_LENGTH);
}

// What a second-version agent learns: the HMAC of its uuid under the master
// of that digest (derived once per process: the credentials are fixed).
inline std::string subject_verifier(const std::string &uuid)
{
    static const std::string master = vt::subject_verifier_master(credential_digest(), channel_key());
    std::string v = vt::subject_verifier_of(master, uuid);
    return hex_text(reinterpret_cast<const unsigned char *>(v.data()), v.size());
}

// Configuration file and DH parameters for a coordinator on port.
inline void configure(int port, bool seed = true)
{
    Result r = run({"set", "-u", USERNAME, "-p", PASSWORD, "-t", std::to_string(port)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    if (seed) {
        ASSERT_TRUE(seed_dhparam());
    }
}

// A coordinator running in the foreground (vn_coord -v start), its output
// collected from a file each.
class Foreground {
public:
    // wrapper: a command line the coordinator's runs under (none by default).
    explicit Foreground(std::vector<std::string> wrapper = {}) : wrapper_(std::move(wrapper)) {}
    ~Foreground() { stop(); }
    bool start(const std::vector<std::string> &extra = {})
    {
        out_path_ = "/tmp/vn-coord-test-out-" + std::to_string(getpid());
        err_path_ = "/tmp/vn-coord-test-err-" + std::to_string(getpid());
        // A previous coordinator's output must not be mistaken for this one's.
        unlink(out_path_.c_str());
        unlink(err_path_.c_str());
        std::vector<std::string> argv = wrapper_;
        for (const char *word : {program(), "-v", "start"})
            argv.push_back(word);
        argv.insert(argv.end(), extra.begin(), extra.end());
        pid_ = vt::spawn_program(argv, out_path_, err_path_);
        return eventually([&] { return out().find("running in  the foreground") != std::string::npos || !alive(); },
                          60s) &&
               alive();
    }
    bool alive() { return pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == 0; }
    // SIGTERM and wait; the exit status.
    int stop()
    {
        if (pid_ <= 0)
            return exit_;
        kill(pid_, SIGTERM);
        waitpid(pid_, &status_, 0);
        pid_ = -1;
        exit_ = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
        return exit_;
    }
    std::string out() { return read_file(out_path_); }
    std::string err() { return read_file(err_path_); }
    bool wait_out(const std::string &text, std::chrono::milliseconds limit = 15s)
    {
        return eventually([&] { return out().find(text) != std::string::npos; }, limit);
    }
    bool wait_err(const std::string &text, std::chrono::milliseconds limit = 15s)
    {
        return eventually([&] { return err().find(text) != std::string::npos; }, limit);
    }
    pid_t pid() const { return pid_; }

private:
    std::vector<std::string> wrapper_;
    pid_t pid_ = -1;
    int status_ = 0;
    int exit_ = -1;
    std::string out_path_, err_path_;
};

inline size_t count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// ---- the subject peer ---------------------------------------------------

struct Response {
    bool received = false;
    uint8_t opcode = 0;
    uint32_t error = 0;
    std::string json;  // body text without its NUL ("" when none)
};

struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Response response;
};

// Json helpers over the runtime's JSON layer.
inline vn_json_obj *parse(const std::string &text)
{
    vn_json_obj *obj = nullptr;
    std::string t = text;
    t.push_back('\0');
    if (vn_json_obj_decode(&obj, t.data(), t.size()))
        return nullptr;
    return obj;
}

inline std::string get_string(const std::string &json, const char *key)
{
    vn_json_obj *obj = parse(json);
    if (!obj)
        return "<no json>";
    const char *text = nullptr;
    uint64_t length = 0;
    std::string r = vn_json_obj_get_string(obj, key, &text, &length) ? "<missing>" : std::string(text, length);
    vn_json_obj_deit(&obj);
    return r;
}

inline uint64_t now_units()
{
    uint64_t t = 0;
    vn_get_system_time(&t);
    return t;
}

using vt::subject_json;

inline std::string targets_json(const std::vector<std::pair<std::string, uint64_t>> &targets)
{
    std::string r = "{\"targets\": [";
    for (size_t i = 0; i < targets.size(); i++) {
        vn_db_target t{};
        t.name.text = const_cast<char *>(targets[i].first.c_str());
        t.name.length = targets[i].first.size();
        t.id = targets[i].second;
        t.type = 1;
        t.block_size = 512;
        t.block_count = 2048;
        vn_json_obj *obj = nullptr;
        vn_db_target_dump(&t, &obj);
        char *text = nullptr;
        uint64_t length = 0;
        vn_json_obj_encode_(obj, &text, &length);
        r += (i ? ", " : "") + std::string(text, length - 1);
        free(text);
        vn_json_obj_deit(&obj);
    }
    return r + "]}";
}

// One request message: the 48-byte header and the JSON text with its NUL.
inline std::string message(uint8_t opcode, const std::string &json)
{
    return vt::request_message(opcode, json);
}

// The subject's end of a channel to the coordinator.
class Peer {
public:
    // version: the only channel protocol version the peer speaks (0: what
    // the installation's settings allow).
    explicit Peer(bool wrong_key = false, int version = 0) : wrong_key_(wrong_key), version_(version) {}
    ~Peer()
    {
        close();
        vn_identity_deit(&identity_);
    }

    // The peer's identity key: made at its first connection and kept for
    // its later ones, as an agent keeps its key across restarts.
    bool make_identity() { return identity_ || vn_identity_generate(&identity_) == 0; }
    // From now on this peer proves the other's key: the same agent on
    // another connection (made before either connects).
    bool same_identity_as(Peer &other)
    {
        vn_identity_deit(&identity_);
        return other.make_identity() && vn_identity_copy(&identity_, other.identity_) == 0;
    }
    // The fingerprint of the key this peer proves.
    std::string fingerprint()
    {
        unsigned char key[VN_IDENTITY_PUBLIC_LENGTH];
        char text[VN_FINGERPRINT_SIZE] = {};
        if (!make_identity() || vn_identity_public_(identity_, key) || vn_identity_fingerprint(key, text))
            return "";
        return text;
    }

    bool connect(int port, const char *host = "127.0.0.1")
    {
        if (!make_identity() || vn_cfg_init(&cfg_) || vn_cfg_set_caller(cfg_, caller, VN_MESSAGE_SIZE) ||
            vn_cfg_set_settings(cfg_, 0) || vn_cfg_set_identity(cfg_, identity_, nullptr, nullptr))
            return false;
        cfg_->minimum_protocol = version_ ? version_ : cfg_->minimum_protocol;
        cfg_->maximum_protocol = version_ ? version_ : cfg_->maximum_protocol;
        if (wrong_key_)
            cfg_->channel_key[0] ^= 0x5a;
        std::string url = std::string(host) + ":" + std::to_string(port) + "/coord";
        return vn_web_init(&web_, VN_WEB_CLIENT, url.c_str(), cfg_, this) == 0;
    }
    void close()
    {
        vn_web_deit(&web_);
        vn_cfg_deit(&cfg_);
    }
    bool disconnected() const { return !web_ || __atomic_load_n(&web_->disconnected, __ATOMIC_ACQUIRE); }
    bool wait_disconnected(std::chrono::milliseconds limit = 10s)
    {
        return eventually([&] { return disconnected(); }, limit);
    }

    // Sends a raw message; with wait, waits for its response.
    Response send(const std::string &msg, bool wait = true, std::chrono::milliseconds limit = 10s)
    {
        Response r;
        if (!web_)
            return r;
        Outcome outcome;
        vn_task *task = nullptr;
        if (vn_web_send_base(web_, msg.data(), msg.size(), wait ? &task : nullptr, nullptr, 0, &outcome))
            return r;
        if (!wait)
            return r;
        {
            std::unique_lock<std::mutex> l(outcome.m);
            outcome.cv.wait_for(l, limit, [&] { return outcome.done || disconnected(); });
            if (outcome.done)
                r = outcome.response;
        }
        vn_web_task_free(web_, &task);
        return r;
    }
    Response request(uint8_t opcode, const std::string &json) { return send(message(opcode, json)); }
    Response start(const std::string &subject, const std::string &targets)
    {
        return request(vt::op::start, "{\"subject\": " + subject + ", \"targets\": " + targets + "}");
    }
    Response secret(const std::string &subject) { return request(vt::op::secret, "{\"subject\": " + subject + "}"); }

private:
    static int caller(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
    {
        vn_task *task = nullptr;
        if (vn_web_task(web, &task))
            return VN_CORE_DONE;
        void *user = nullptr;
        vn_task_get_user_data_(task, &user);
        auto *outcome = static_cast<Outcome *>(user);
        Response r;
        r.received = true;
        vt::Header h;
        if (vt::parse_header(data, length, &h)) {
            r.opcode = h.opcode;
            r.error = h.status;
            r.json = vt::body_text(data, length);
        }
        if (outcome) {
            std::lock_guard<std::mutex> g(outcome->m);
            outcome->response = r;
            outcome->done = true;
            outcome->cv.notify_all();
        }
        vn_cond_signal(vn_task_cond(task));
        return VN_CORE_DONE;
    }

    bool wrong_key_;
    int version_;
    vn_identity *identity_ = nullptr;
    vn_cfg *cfg_ = nullptr;
    vn_web *web_ = nullptr;
};

// A websocket connection with no channel on top.
struct RawWs {
    mg_client client{};
    mg_connection *conn = nullptr;
    static int data(mg_connection *, int, char *, size_t, void *) { return 0; }
    static void closing(mg_connection *, void *) {}
    bool connect(int port)
    {
        client.data_handler = data;
        client.close_handler = closing;
        client.protocol_offer = "varnel-2, varnel-1";  // a first-version upgrade is refused by default
        conn = mg_connect_websocket_client("127.0.0.1", std::to_string(port).c_str(), "/coord", &client);
        return conn != nullptr;
    }
    ~RawWs()
    {
        if (conn)
            mg_close_connection(conn);
    }
};

// The installation's settings with "minimum_protocol" set.
inline void set_minimum(int minimum)
{
    std::string text = read_file(VN_SETTINGS_PATH);
    size_t at = text.find("\"minimum_protocol\": ");
    ASSERT_NE(at, std::string::npos) << text;
    text[at + strlen("\"minimum_protocol\": ")] = char('0' + minimum);
    ASSERT_TRUE(write_file(VN_SETTINGS_PATH, text, 0600));
}

inline std::string subject_dir(const std::string &uuid)
{
    return "/var/lib/varnel/subject/" + uuid;
}

// The files of a subject are written after its response went out: waits
// until the file's member has the value.
inline bool wait_member(const std::string &path, const char *key, const std::string &value)
{
    return eventually([&] { return get_string(read_file(path), key) == value; });
}

inline bool wait_gone(const std::string &path)
{
    return eventually([&] { return !exists(path); });
}

inline bool wait_contains(const std::string &path, const std::string &part)
{
    return eventually([&] { return read_file(path).find(part) != std::string::npos; });
}

// An examiner process serving a mount, as its records name it.
using Worker = vt::ExaminerStandIn;

// A target directory of a subject with the records of worker's mount.
inline bool mount_record(const std::string &uuid, uint64_t id, pid_t pid)
{
    mkdir("/var/lib/varnel/subject", 0755);
    mkdir(subject_dir(uuid).c_str(), 0755);
    return vt::write_mount_records(subject_dir(uuid) + "/" + std::to_string(id), pid, "/mnt/x");
}

}  // namespace coord
