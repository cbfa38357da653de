#include "subject_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <jansson.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "peers.h"
#include "test_codec.h"
#include "vn_b64.h"
#include "vn_core.h"
#include "vn_error.h"
#include "vn_identity.h"
#include "vn_settings.h"
#include "vn_subject_keys.h"
#include "vn_task.h"
#include "vn_web_key2.h"
#include "vn_wire.h"

namespace {

std::string hex(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string digest(const EVP_MD *md, const std::string &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    return hex(out, n);
}

// A received message as the programs' own decoder accepts it: an opcode of
// the protocol, a body within the message that is JSON, and with a failure
// status an "error" text, which goes to error_text.
bool decode_message(const unsigned char *data, uint64_t length, vt::Header *h, std::string *json,
                    std::string *error_text)
{
    if (!vt::parse_header(data, length, h) || h->opcode == 0 || h->opcode > vt::op::highest ||
        h->body_length > length - vt::HEADER_LENGTH)
        return false;
    *json = vt::body_text(data, length);
    json_t *body = nullptr;
    if (h->body_length > 0 && !(body = json_loadb(json->data(), json->size(), 0, nullptr)))
        return false;
    json_t *error = h->status ? json_object_get(body, "error") : nullptr;
    bool explained = error && json_is_string(error);
    if (explained)
        error_text->assign(json_string_value(error), json_string_length(error));
    json_decref(body);
    return h->status == 0 || explained;
}

// Messages from the agent to the test examiner.
int examiner_protocol(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
{
    vn_task *task = nullptr;
    void *user = nullptr;
    if (length < vt::HEADER_LENGTH || vn_web_task(web, &task) || vn_task_get_user_data_(task, &user) || !user)
        return VN_CORE_DONE;
    auto *r = static_cast<Reply *>(user);
    std::lock_guard<std::mutex> hold(r->m);
    r->opcode = data[0];
    if (data[0] == vt::op::read_response) {
        vt::ReadHeader h;
        vt::parse_read(data, length, &h);
        if (h.count != length - vt::HEADER_LENGTH)
            return VN_CORE_FAIL;
        const char *after = reinterpret_cast<char *>(data + vt::HEADER_LENGTH);
        r->error = h.status;
        if (h.status == 0)
            r->data.append(after, h.count);
        else if (h.count > 0)
            r->json.assign(after, strnlen(after, h.count));
        r->fragments.push_back(h.count);
        r->flags.push_back(h.flags);
        if ((h.flags & vt::READ_LAST) || h.status != 0)
            r->done = true;
    } else {
        vt::Header h;
        std::string json, error_text;
        if (!decode_message(data, length, &h, &json, &error_text)) {
            r->error = 0xffffffff;
        } else {
            r->error = h.status;
            r->json = json;
            r->error_text = error_text;
        }
        r->done = true;
    }
    r->cv.notify_all();
    return VN_CORE_DONE;
}

int coordinator_protocol(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
{
    void *user = nullptr;
    if (vn_web_user_data_(web, &user) || !user)
        return VN_CORE_FAIL;
    return static_cast<TestCoordinator *>(user)->handle(web, data, length);
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937_64 gen(seed);
    std::string out(n, '\0');
    for (size_t i = 0; i < n; i++)
        out[i] = char(gen() & 0xff);
    return out;
}

bool write_file(const std::string &path, const std::string &content, mode_t mode)
{
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = write(fd, content.data(), content.size()) == ssize_t(content.size());
    ok = fchmod(fd, mode) == 0 && ok;
    return close(fd) == 0 && ok;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string sha256_file(const std::string &path)
{
    return digest(EVP_sha256(), read_file(path));
}

std::string sha512_hex(const std::string &text)
{
    return digest(EVP_sha512(), text);
}

namespace {

std::string hex_of(const unsigned char *bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; i++) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string verifier_bytes(const std::string &user, const std::string &password, const std::string &uuid)
{
    const vn_settings *settings = nullptr;
    if (vn_settings_get_(&settings))
        return "";
    std::string key(reinterpret_cast<const char *>(settings->channel_key), VN_CHANNEL_KEY_LENGTH);
    return vt::subject_verifier_bytes(sha512_hex(user + ":" + password), key, uuid);
}

}  // namespace

std::string verifier_hex(const std::string &user, const std::string &password, const std::string &uuid)
{
    std::string v = verifier_bytes(user, password, uuid);
    return hex_of(reinterpret_cast<const unsigned char *>(v.data()), v.size());
}

std::string login_proof_hex(const std::string &user, const std::string &password, const std::string &uuid,
                            const unsigned char *binding)
{
    std::string v = verifier_bytes(user, password, uuid);
    std::string input =
        std::string("varnel-2 examiner login") + std::string(reinterpret_cast<const char *>(binding), 32);
    unsigned char out[32];
    unsigned int written = 0;
    if (v.size() != 32 || !HMAC(EVP_sha256(), v.data(), int(v.size()),
                                reinterpret_cast<const unsigned char *>(input.data()), input.size(), out, &written))
        return "";
    return hex_of(out, written);
}

// ---------------------------------------------------------------- agent process

AgentProcess::~AgentProcess()
{
    if (running()) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (reader_.joinable())
        reader_.join();
    if (fd_ >= 0)
        close(fd_);
}

bool AgentProcess::start(const std::vector<std::string> &args, std::string *why, AgentBuild build)
{
    const char *program = build == AgentBuild::faulty ? VN_SUBJECT_FAULTY_PATH : VN_SUBJECT_PATH;
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        *why = "pipe failed";
        return false;
    }
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(program, argv.data());
        _exit(127);
    }
    close(pipefd[1]);
    fd_ = pipefd[0];
    reader_ = std::thread([this] {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            std::lock_guard<std::mutex> hold(m_);
            if (n <= 0) {
                closed_ = true;
                cv_.notify_all();
                return;
            }
            out_.append(buffer, size_t(n));
            cv_.notify_all();
        }
    });
    std::unique_lock<std::mutex> hold(m_);
    bool seen = cv_.wait_for(hold, std::chrono::seconds(30),
                             [&] { return closed_ || out_.find(" on port ") != std::string::npos; });
    size_t at = out_.find(" on port ");
    if (!seen || at == std::string::npos) {
        *why = "agent did not start: " + out_;
        return false;
    }
    port_ = atoi(out_.c_str() + at + 9);
    return port_ > 0;
}

bool AgentProcess::running()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        pid_ = -1;
        return false;
    }
    return r == 0;
}

int AgentProcess::wait_exit(int timeout_s)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        usleep(20000);
    }
    return -1;
}

int AgentProcess::stop(int sig, int timeout_s)
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, sig);
    return wait_exit(timeout_s);
}

bool AgentProcess::wait_output(const std::string &text, int timeout_s)
{
    std::unique_lock<std::mutex> hold(m_);
    return cv_.wait_for(hold, std::chrono::seconds(timeout_s), [&] { return out_.find(text) != std::string::npos; });
}

std::string AgentProcess::output()
{
    std::lock_guard<std::mutex> hold(m_);
    return out_;
}

// ---------------------------------------------------------------- examiner

namespace {

// The identity and protocol versions a test's workstation peer speaks with.
int speak_for(vn_cfg *cfg, PeerIdentity identity, int protocol)
{
    int rc = identity == PeerIdentity::workstation ? vn_cfg_load_identity(cfg, VN_IDENTITY_PATH, nullptr, nullptr)
                                                   : vt::give_identity(cfg);
    return rc || (protocol && vn_cfg_set_protocols(cfg, protocol, protocol));
}

std::string identity_fingerprint(const vn_cfg *cfg)
{
    unsigned char key[VN_IDENTITY_PUBLIC_LENGTH];
    char text[VN_FINGERPRINT_SIZE] = {};
    if (!cfg || !cfg->identity || vn_identity_public_(cfg->identity, key) || vn_identity_fingerprint(key, text))
        return "";
    return text;
}

}  // namespace

bool write_settings_copy(const std::string &path, const std::string &workstation_identity, int minimum_protocol)
{
    json_t *settings = json_load_file(settings_path(), 0, nullptr);
    if (!settings)
        return false;
    if (!workstation_identity.empty())
        json_object_set_new(settings, "workstation_identity", json_string(workstation_identity.c_str()));
    if (minimum_protocol)
        json_object_set_new(settings, "minimum_protocol", json_integer(minimum_protocol));
    char *text = json_dumps(settings, JSON_INDENT(4));
    json_decref(settings);
    bool ok = text && write_file(path, text, 0600);
    free(text);
    return ok;
}

std::string workstation_identity_b64()
{
    vn_identity *identity = nullptr;
    unsigned char key[VN_IDENTITY_PUBLIC_LENGTH];
    char *text = nullptr;
    uint64_t length = 0;
    bool ok = vn_identity_load(&identity, VN_IDENTITY_PATH) == 0 && vn_identity_public_(identity, key) == 0 &&
              vn_b64_encode_new_(key, sizeof key, &text, &length) == 0;
    if (identity)
        vn_identity_deit(&identity);
    std::string out = ok ? std::string(text, length) : "";
    free(text);
    return out;
}

Examiner::Examiner() = default;

Examiner::~Examiner()
{
    vn_web_deit(&web_);
    vn_cfg_deit(&cfg_);
}

bool Examiner::connect(int port, const std::string &path, const unsigned char *key)
{
    if (vn_cfg_init(&cfg_) || vn_subject_cfg_settings(cfg_, settings_path()) ||
        vn_cfg_set_caller(cfg_, examiner_protocol, VN_MESSAGE_SIZE) || speak_for(cfg_, identity, protocol))
        return false;
    if (key && vn_cfg_set_channel_key(cfg_, key, 24))
        return false;
    std::string url = "127.0.0.1:" + std::to_string(port) + path;
    return vn_web_init(&web_, VN_WEB_CLIENT, url.c_str(), cfg_, this) == 0;
}

static void wait_reply(vn_web *web, vn_task *task, Reply &reply, int timeout_s)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    std::unique_lock<std::mutex> hold(reply.m);
    while (!reply.done && std::chrono::steady_clock::now() < deadline &&
           !__atomic_load_n(&web->disconnected, __ATOMIC_ACQUIRE))
        reply.cv.wait_for(hold, std::chrono::milliseconds(100));
    hold.unlock();
    vn_web_task_free(web, &task);
}

void Examiner::request(Reply &reply, uint8_t opcode, const std::string &json, int timeout_s)
{
    if (!web_)
        return;
    std::string m = vt::message(opcode, vt::status::ok, json);
    vn_task *task = nullptr;
    if (vn_web_send_base(web_, m.data(), m.size(), &task, nullptr, 0, &reply) == 0)
        wait_reply(web_, task, reply, timeout_s);
}

void Examiner::read(Reply &reply, uint32_t target, uint64_t offset, uint64_t size, uint64_t limit, int timeout_s)
{
    if (!web_)
        return;
    vt::ReadHeader h;
    h.opcode = vt::op::read_request;
    h.target = target;
    h.offset = offset;
    h.count = size;
    h.limit = limit;
    std::string m = vt::read_message(h);
    vn_task *task = nullptr;
    if (vn_web_send_base(web_, m.data(), m.size(), &task, nullptr, 0, &reply) == 0)
        wait_reply(web_, task, reply, timeout_s);
}

uint32_t Examiner::login(const std::string &user, const std::string &password, const std::string &uuid)
{
    Reply r;
    json_t *body = nullptr;
    if (web_ && web_->unique && web_->unique->version == 2) {
        unsigned char binding[32];
        std::string proof;
        if (vn_key2_binding_(web_, binding) == 0)
            proof = login_proof_hex(user, password, uuid, binding);
        body = json_pack("{s:s, s:s, s:s}", "username", user.c_str(), "uuid", uuid.c_str(), "proof", proof.c_str());
    } else {
        body = json_pack("{s:s, s:s}", "username", user.c_str(), "password", password.c_str());
    }
    char *text = json_dumps(body, 0);
    request(r, vt::op::subject_login, text);
    free(text);
    json_decref(body);
    return r.done ? r.error : 0xffffffff;
}

std::string Examiner::fingerprint() const
{
    return identity_fingerprint(cfg_);
}

std::string posing_examiner_refused(AgentProcess &agent, const std::string &user, const std::string &password,
                                    const std::string &uuid)
{
    Examiner posing;
    posing.identity = PeerIdentity::other;
    posing.connect(agent.port());  // the refusal may end the connection here already
    if (posing.login(user, password, uuid) == 0)
        return "the examiner with another key logged in";
    std::string line = "Refusing the examiner: its identity " + posing.fingerprint() +
                       " does not match the workstation's recorded " + vt::fingerprint_at(VN_IDENTITY_PATH) + ".\n";
    if (!agent.wait_output(line))
        return "no line \"" + line + "\" in:\n" + agent.output();
    return "";
}

bool Examiner::connected() const
{
    return web_ && !__atomic_load_n(&web_->disconnected, __ATOMIC_ACQUIRE);
}

bool Examiner::send_raw(const std::string &payload)
{
    return web_ && vn_web_send_base(web_, payload.data(), payload.size(), nullptr, nullptr, 0, nullptr) == 0;
}

// ---------------------------------------------------------------- coordinator

TestCoordinator::TestCoordinator() = default;

std::string TestCoordinator::fingerprint() const
{
    return identity_fingerprint(cfg_);
}

TestCoordinator::~TestCoordinator()
{
    stop();
    vn_cfg_deit(&cfg_);
}

bool TestCoordinator::start(int port)
{
    if (!cfg_ && (vn_cfg_init(&cfg_) || vn_subject_cfg_settings(cfg_, settings_path()) ||
                  (settings_certificate ? vn_cfg_set_settings(cfg_, 1) : vn_subject_cfg_ephemeral_tls(cfg_)) ||
                  vn_subject_cfg_modp2048(cfg_) || speak_for(cfg_, identity, protocol) ||
                  vn_cfg_set_caller(cfg_, coordinator_protocol, VN_MESSAGE_SIZE)))
        return false;
    std::string url = ":" + std::to_string(port) + "/coord";
    for (int attempt = 0; attempt < 50; attempt++) {
        if (vn_web_init(&web_, VN_WEB_SERVER, url.c_str(), cfg_, this) == 0)
            return vn_web_port_(web_, &port_) == 0;
        usleep(100000);  // the old listener's port may still be held briefly
    }
    return false;
}

void TestCoordinator::stop()
{
    vn_web_deit(&web_);
}

std::string TestCoordinator::certificate() const
{
    return cfg_ && cfg_->certificate ? cfg_->certificate : "";
}

int TestCoordinator::handle(vn_web *web, unsigned char *data, uint64_t length)
{
    vt::Header h;
    std::string json, error_text;
    if (!decode_message(data, length, &h, &json, &error_text))
        return VN_CORE_FAIL;
    uint8_t opcode = h.opcode;
    {
        std::lock_guard<std::mutex> hold(m_);
        events_.push_back({opcode, json});
        cv_.notify_all();
    }
    uint32_t tag = 0;
    vn_web_tag_(web, &tag);
    std::string body;
    uint8_t response = 0;
    switch (opcode) {
    case vt::op::start:
        if (!answer_starts)
            return VN_CORE_DONE;
        response = vt::op::start_response;
        body = "{\"uuid\": \"" + assigned_uuid + "\"}";
        break;
    case vt::op::stop: response = vt::op::stop_response; break;
    case vt::op::secret:
        // The verifier on a second-version channel, the digest on a first.
        response = vt::op::secret_response;
        if (secret_delay_ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(secret_delay_ms));
        if (web->unique && web->unique->version == 2)
            body = "{\"verifier\": \"" + verifier_hex(username, password, assigned_uuid) + "\", \"uuid\": \"" +
                   assigned_uuid + "\"}";
        else
            body = "{\"hash\": \"" + sha512_hex(username + ":" + password) + "\", \"uuid\": \"" + assigned_uuid + "\"}";
        break;
    default: return VN_CORE_DONE;  // notifications and the rest get no response
    }
    std::string m = vt::message(response, vt::status::ok, body);
    return vn_web_send_base(web, m.data(), m.size(), nullptr, nullptr, tag, nullptr) == 0 ? VN_CORE_DONE : VN_CORE_FAIL;
}

bool TestCoordinator::wait_for(uint8_t opcode, size_t count, int timeout_s)
{
    std::unique_lock<std::mutex> hold(m_);
    return cv_.wait_for(hold, std::chrono::seconds(timeout_s), [&] {
        size_t n = 0;
        for (auto &e : events_)
            n += e.opcode == opcode;
        return n >= count;
    });
}

std::vector<CoordEvent> TestCoordinator::events(uint8_t opcode)
{
    std::lock_guard<std::mutex> hold(m_);
    std::vector<CoordEvent> out;
    for (auto &e : events_)
        if (e.opcode == opcode)
            out.push_back(e);
    return out;
}

size_t TestCoordinator::count(uint8_t opcode)
{
    return events(opcode).size();
}
