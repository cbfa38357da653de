// Test side of the subject agent: the real vn_subject process, an examiner
// written from the examiner's side of the protocol, and a minimal
// coordinator, all on loopback.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "vn_cfg.h"
#include "vn_web.h"

// Creates /etc/varnel/settings.json (in the test's namespace) when missing.
bool install_settings();
const char *settings_path();

// The agent's copy of the installation's settings, written to path (0600):
// the installation's own, with "workstation_identity" (base64 of a raw
// public key) when given and "minimum_protocol" when not 0.
bool write_settings_copy(const std::string &path, const std::string &workstation_identity, int minimum_protocol = 0);
// Base64 of the raw public key of the workstation's identity
// (/etc/varnel/identity.key, created when missing), as deployment writes it.
std::string workstation_identity_b64();

// Random bytes for images and such.
std::string random_bytes(size_t n, unsigned seed);
bool write_file(const std::string &path, const std::string &content, mode_t mode = 0644);
std::string read_file(const std::string &path);
std::string sha256_file(const std::string &path);
// The 128-digit hex SHA-512 of text.
std::string sha512_hex(const std::string &text);
// The subject verifier of user:password salted with uuid (64 hex digits),
// and the login proof of it over a connection's 32-byte binding, computed
// here from their published definitions.
std::string verifier_hex(const std::string &user, const std::string &password, const std::string &uuid);
std::string login_proof_hex(const std::string &user, const std::string &password, const std::string &uuid,
                            const unsigned char *binding);
// A fresh directory under /tmp, removed by the destructor.
struct TempDir : vt::TempDir {
    TempDir() : vt::TempDir("vn-subject-test") {}
};

// Which agent a test starts: the shipped vn_subject, or its test build
// vn_subject_faulty (tests/agent), the same program with the --fault-*
// options.
enum class AgentBuild { shipped, faulty };

// The vn_subject program, started with arguments, its standard output and
// error collected by a reader thread.
class AgentProcess {
public:
    ~AgentProcess();
    // Starts the agent and waits for its "Serving ... on port P at PATH." line.
    bool start(const std::vector<std::string> &args, std::string *why, AgentBuild build = AgentBuild::shipped);
    // Sends sig and waits for the exit; the exit status, or -1.
    int stop(int sig = SIGTERM, int timeout_s = 30);
    // Waits for the process to end by itself; the exit status, or -1.
    int wait_exit(int timeout_s);
    bool running();
    // Waits until the output contains text.
    bool wait_output(const std::string &text, int timeout_s = 20);
    std::string output();
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int port_ = 0;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string out_;
    bool closed_ = false;
};

// One response, or the collected fragments of one read.
struct Reply {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    uint8_t opcode = 0;
    uint32_t error = 0;
    std::string json;        // JSON text of the body, without its NUL
    std::string error_text;  // "error" of a refusal
    std::string data;        // read data, concatenated
    std::vector<uint64_t> fragments;
    std::vector<uint32_t> flags;
};

// Whose identity key a test's coordinator or examiner proves: the
// workstation's (/etc/varnel/identity.key, which the coordinator and the
// examiner share, as on a real workstation), or a fresh one of its own (a
// peer posing as the workstation).
enum class PeerIdentity { workstation, other };

// An examiner's connection to an agent.
class Examiner {
public:
    PeerIdentity identity = PeerIdentity::workstation;
    int protocol = 0;  // 0: the settings' versions; 1 or 2: that version only

    Examiner();
    ~Examiner();
    // Connects to 127.0.0.1:port/path; key replaces the installation's
    // channel key (a peer of another installation).
    bool connect(int port, const std::string &path = "/subject", const unsigned char *key = nullptr);
    // Sends a request (header only when json is empty) and waits for its
    // response. done is false on time-out or a lost connection.
    void request(Reply &reply, uint8_t opcode, const std::string &json = "", int timeout_s = 30);
    void read(Reply &reply, uint32_t target, uint64_t offset, uint64_t size, uint64_t limit = 524288,
              int timeout_s = 30);
    // Subject login, the response's status: the password on a first-version
    // channel, the proof of the verifier salted with uuid on a second.
    uint32_t login(const std::string &user, const std::string &password, const std::string &uuid = "");
    bool connected() const;
    // The fingerprint of the identity this examiner proves ("" before connect).
    std::string fingerprint() const;
    // Sends one raw payload over the protected channel (no task).
    bool send_raw(const std::string &payload);
    vn_web *web() { return web_; }

private:
    vn_cfg *cfg_ = nullptr;
    vn_web *web_ = nullptr;
};

// Attack: an examiner proving another key than the workstation's logs into
// agent with user and password (and uuid on a second-version channel). ""
// when it got no login and the agent logged the refusal naming its key and
// the workstation's; otherwise what went wrong.
std::string posing_examiner_refused(AgentProcess &agent, const std::string &user, const std::string &password,
                                    const std::string &uuid = "");

// A minimal coordinator: the server side of the registration protocol.
struct CoordEvent {
    uint8_t opcode;
    std::string json;
};

class TestCoordinator {
public:
    TestCoordinator();
    ~TestCoordinator();
    // Listens on port (0: a free one; the same port again after stop()).
    bool start(int port = 0);
    void stop();
    int port() const { return port_; }
    // The fingerprint of the identity it proves ("" before start).
    std::string fingerprint() const;
    // The certificate the engine serves TLS with (PEM).
    std::string certificate() const;
    // Waits until at least count events with opcode were received.
    bool wait_for(uint8_t opcode, size_t count, int timeout_s = 30);
    std::vector<CoordEvent> events(uint8_t opcode);
    size_t count(uint8_t opcode);

    std::string assigned_uuid = "5b1d6f0e-2c43-4a8e-9f61-0c7d3e2b9a14";
    std::string username = "examiner";
    std::string password = "correct horse";
    bool answer_starts = true;  // false: start requests are recorded but never answered
    int secret_delay_ms = 0;    // how long a secret request waits for its answer
    // true: TLS with the certificate the installation's settings name (as
    // the real coordinator does); false: a fresh certificate of its own
    bool settings_certificate = false;
    PeerIdentity identity = PeerIdentity::workstation;
    int protocol = 0;  // 0: the settings' versions; 1 or 2: that version only

    // Handler internals.
    int handle(vn_web *web, unsigned char *data, uint64_t length);

private:
    vn_cfg *cfg_ = nullptr;
    vn_web *web_ = nullptr;
    int port_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<CoordEvent> events_;
};
