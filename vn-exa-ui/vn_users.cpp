#include "vn_users.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "vn_aux.h"
#include "vn_error.h"
#include "vn_secret.h"
#include "vn_work.h"

namespace c = vn_user_choice;

void userObject::getHosts(std::vector<hostObject *> &out) const
{
    for (const auto &[text, host] : hosts)
        out.push_back(host.get());
}

hostObject *userObject::getHost(const std::string &text) const
{
    auto it = hosts.find(text);
    return it == hosts.end() ? nullptr : it->second.get();
}

hostObject *userObject::addHost(const std::string &text)
{
    if (text.empty() || hosts.count(text))
        return nullptr;
    auto host = std::make_unique<hostObject>();
    host->host = text;
    hostObject *added = host.get();
    hosts[text] = std::move(host);
    return added;
}

void userObject::removeHost(const std::string &text)
{
    hosts.erase(text);
}

namespace {

// Options as (flag, value, secret) triples.
struct option {
    const char *flag;
    std::string value;
    bool secret;
};

vn_command join(const std::vector<option> &options)
{
    vn_command out;
    for (const auto &o : options) {
        out.line += std::string(o.flag) + " " + (o.secret ? std::string(VN_SECRET_STDIN) : vn_escape(o.value)) + " ";
        out.display += std::string(o.flag) + " " + (o.secret ? VN_PASSWORD_MASK : o.value) + " ";
        if (o.secret)
            out.input += o.value + "\n";
    }
    if (!out.line.empty()) {
        out.line.pop_back();
        out.display.pop_back();
    }
    return out;
}

}  // namespace

vn_command userObject::getAuth() const
{
    std::vector<option> o;
    if (isWinDeployment()) {
        o.push_back({"-u", isDomainAdmin() ? domain + "\\" + username : username, false});
        o.push_back({"-p", password, true});
    } else if (authentication == c::keyAuth) {
        o.push_back({"-k", key_path, false});
        if (!key_password.empty())
            o.push_back({"-w", key_password, true});
        o.push_back({"-u", username, false});
        if (administrator == c::sudoAdmin)
            o.push_back({"-p", password, true});
        else if (administrator == c::suAdmin)
            o.push_back({"-r", root_password, true});
    } else {
        if (administrator == c::suAdmin)
            o.push_back({"-r", root_password, true});
        o.push_back({"-u", username, false});
        o.push_back({"-p", password, true});
    }
    return join(o);
}

std::string userObject::displayName() const
{
    return isDomainAdmin() ? domain + "\\" + username : username;
}

std::vector<std::pair<const char *, std::string userObject::*>> vn_user_fields()
{
    return {{"deployment", &userObject::deployment},       {"authentication", &userObject::authentication},
            {"administrator", &userObject::administrator}, {"key_path", &userObject::key_path},
            {"key_password", &userObject::key_password},   {"domain", &userObject::domain},
            {"username", &userObject::username},           {"password", &userObject::password},
            {"root_password", &userObject::root_password}, {"infinite_subject", &userObject::infinite_subject}};
}

void userObject::copyFields(const userObject &from)
{
    for (const auto &[key, field] : vn_user_fields())
        this->*field = from.*field;
}

int userObject::createObject(vn_json_obj **out) const
{
    vn_json_obj *json = nullptr;
    vn_json_arr *array = nullptr;
    if (vn_json_obj_init(&json))
        return syserr("failed to create object");
    for (const auto &[key, field] : vn_user_fields()) {
        const std::string &v = this->*field;
        if (v.empty() ? vn_json_obj_null(json, key) : vn_json_obj_string(json, key, v.data(), v.size())) {
            vn_json_obj_deit(&json);
            return syserr("failed to write object");
        }
    }
    if (vn_json_arr_init(&array)) {
        vn_json_obj_deit(&json);
        return syserr("failed to create array");
    }
    for (const auto &[text, host] : hosts)
        if (!text.empty() && vn_json_arr_string(array, text.data(), text.size())) {
            vn_json_arr_deit(&array);
            vn_json_obj_deit(&json);
            return syserr("failed to write array");
        }
    int rc = vn_json_obj_array(json, "hosts", array);
    vn_json_arr_deit(&array);
    if (rc) {
        vn_json_obj_deit(&json);
        return syserr("failed to write array into object");
    }
    *out = json;
    return 0;
}

const char *vn_user_invalid(const userObject &u)
{
    if (u.deployment.empty())
        return "invalid deployment type";
    if (u.authentication.empty())
        return "invalid authentication type";
    if (u.administrator.empty())
        return "invalid administrator type";
    bool key = u.authentication == c::keyAuth;
    if (key && u.key_path.empty())
        return "invalid private key path";
    if (u.username.empty())
        return "invalid username";
    if (u.password.empty() && !(key && (u.administrator == c::rootAdmin || u.administrator == c::suAdmin)))
        return "invalid password";
    if (u.administrator == c::suAdmin && u.root_password.empty())
        return "invalid root password";
    if (u.administrator == c::domainAdmin && u.domain.empty())
        return "invalid domain";
    return nullptr;
}

std::vector<std::string> vn_host_list(const std::string &text, bool windows)
{
    std::vector<std::string> out;
    for (std::string line : vn_address_lines(text)) {
        if (windows)
            line = line.substr(0, line.find(':'));
        if (!line.empty())
            out.push_back(line);
    }
    return out;
}

std::string vn_host_address(const std::string &host)
{
    std::string address = host;
    size_t colon = address.rfind(':');
    if (colon != std::string::npos)
        address.erase(colon);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    return address;
}

const std::string &vn_deploy_tools::tool(const userObject &user) const
{
    return user.isWinDeployment() ? win : ssh;
}

namespace vn_cmd {

namespace {
vn_command with_auth(const std::string &head, const userObject &user, const char *tail = "")
{
    vn_command auth = user.getAuth();
    return {head + auth.line + tail, vn_unescape(head) + auth.display + tail, auth.input};
}
std::string head(const vn_deploy_tools &t, const userObject &user, const char *verb, const hostObject &host)
{
    return t.tool(user) + " " + verb + " -s " + vn_escape(host.host) + " ";
}
}  // namespace

vn_command deploy_install(const vn_deploy_tools &t, const userObject &user, const hostObject &host)
{
    return with_auth(head(t, user, "install", host), user);
}
vn_command deploy_start(const vn_deploy_tools &t, const userObject &user, const hostObject &host)
{
    return with_auth(head(t, user, "start", host), user, user.isInfinite() ? " -i" : "");
}
vn_command deploy_stop(const vn_deploy_tools &t, const userObject &user, const hostObject &host)
{
    return with_auth(head(t, user, "stop", host), user);
}
vn_command deploy_uninstall(const vn_deploy_tools &t, const userObject &user, const hostObject &host)
{
    return with_auth(head(t, user, "uninstall", host), user);
}
vn_command deploy_status(const vn_deploy_tools &t, const userObject &user, const hostObject &host)
{
    return with_auth(t.tool(user) + " status --json -s " + vn_escape(host.host) + " ", user);
}
vn_command deploy_register(const vn_deploy_tools &t, const hostObject &host)
{
    std::string h =
        t.ace + " add -s " + vn_escape(vn_host_address(host.host)) + " -u " + vn_escape(t.coordUsername) + " -p ";
    return vn_command_secret(h, t.coordPassword, " -v");
}
vn_command deploy_unregister(const vn_deploy_tools &t, const hostObject &host)
{
    return vn_command_plain(t.ace + " remove -s " + vn_escape(vn_host_address(host.host)) + " -v");
}

}  // namespace vn_cmd

std::vector<vn_deploy_step> vn_deploy_plan(const vn_deploy_tools &t, const userObject &user, const hostObject &host)
{
    std::vector<vn_deploy_step> steps;
    if (!host.started) {
        if (host.installed) {
            steps.push_back({vn_cmd::deploy_start(t, user, host), 0, false});
        } else {
            steps.push_back({vn_cmd::deploy_install(t, user, host), 0, false});
            steps.push_back({vn_cmd::deploy_start(t, user, host), VN_WORK_DEPENDENT, false});
        }
        if (user.isInfinite())
            steps.push_back({vn_cmd::deploy_register(t, host), VN_WORK_DEPENDENT, false});
    }
    steps.push_back({vn_cmd::deploy_status(t, user, host), 0, true});
    return steps;
}

std::vector<vn_deploy_step> vn_undeploy_plan(const vn_deploy_tools &t, const userObject &user, const hostObject &host)
{
    std::vector<vn_deploy_step> steps;
    if (user.isInfinite())
        steps.push_back({vn_cmd::deploy_unregister(t, host), 0, false});
    if (host.started)
        steps.push_back({vn_cmd::deploy_stop(t, user, host), 0, false});
    if (host.installed)
        steps.push_back({vn_cmd::deploy_uninstall(t, user, host), 0, false});
    steps.push_back({vn_cmd::deploy_status(t, user, host), 0, true});
    return steps;
}

std::vector<hostObject *> vn_deploy_candidates(const userObject &user, bool undeploy)
{
    std::vector<hostObject *> all, out;
    user.getHosts(all);
    for (hostObject *h : all) {
        bool offered = undeploy ? !h->failed && (h->started || h->installed) : !h->failed && !h->started;
        if (offered)
            out.push_back(h);
    }
    return out;
}

vn_host_status vn_host_status_parse(int status, vn_buffer *output)
{
    vn_host_status r;
    r.status = "failed";
    if (status != 0)
        return r;
    vn_json_obj *json = vn_json_result(status, output, "failed to decode object");
    if (!json)
        return r;
    int64_t installed = 0, started = 0;
    if (vn_json_obj_get_number(json, "is_executable_installed", &installed) ||
        vn_json_obj_get_number(json, "is_executable_started", &started)) {
        syserr("failed to read object");
    } else {
        r.installed = installed != 0;
        r.started = started != 0;
        r.failed = false;
        r.status = r.started ? "started" : "stopped";
    }
    vn_json_obj_deit(&json);
    return r;
}

void vn_host_status_apply(const vn_host_status &result, hostObject &host)
{
    host.status = result.status;
    host.installed = result.installed;
    host.started = result.started;
    host.failed = result.failed;
}

namespace {

// Array `key` of json with its size; empty arrays refused.
vn_json_arr *user_array(vn_json_obj *json, const char *key, const char *missing, uint64_t *size)
{
    vn_json_arr *array = nullptr;
    if (vn_json_obj_get_array(json, key, &array)) {
        syserr("%s", missing);
        return nullptr;
    }
    if (vn_json_arr_size(array, size)) {
        syserr("failed to get array size");
        vn_json_arr_deit(&array);
        return nullptr;
    }
    if (*size == 0) {
        syserr("failed to empty array");
        vn_json_arr_deit(&array);
        return nullptr;
    }
    return array;
}

}  // namespace

int vn_users_import(const char *path, std::vector<std::unique_ptr<userObject>> &users)
{
    vn_json_obj *json = nullptr;
    if (vn_json_obj_decode_file(&json, path))
        return syserr("failed to load user file");
    uint64_t size = 0;
    vn_json_arr *array = user_array(json, "users", "failed to get the user array", &size);
    if (!array) {
        vn_json_obj_deit(&json);
        return 1;
    }
    for (uint64_t i = 0; i < size; i++) {
        vn_json_obj *element = nullptr;
        if (vn_json_arr_get_object(array, &element, i)) {
            syserr("failed to get user object -- %zu", size_t(i));
            continue;
        }
        auto user = std::make_unique<userObject>();
        for (const auto &[key, field] : vn_user_fields()) {
            const char *text = nullptr;
            uint64_t length = 0;
            if (vn_json_obj_is_null(element, key) == 0)
                (*user).*field = std::string();
            else if (vn_json_obj_get_string(element, key, &text, &length) == 0)
                (*user).*field = std::string(text ? text : "", text ? length : 0);
            else {
                (*user).*field = std::string();
                syserr("failed to load value -- %s", key);
            }
        }
        uint64_t count = 0;
        vn_json_arr *hosts = user_array(element, "hosts", "failed to get the host array", &count);
        for (uint64_t j = 0; hosts && j < count; j++) {
            const char *text = nullptr;
            uint64_t length = 0;
            if (vn_json_arr_get_string(hosts, &text, &length, j)) {
                syserr("failed to get host object -- %zu", size_t(j));
                continue;
            }
            user->addHost(std::string(text ? text : "", text ? length : 0));
        }
        vn_json_arr_deit(&hosts);
        vn_json_obj_deit(&element);
        users.push_back(std::move(user));
    }
    vn_json_arr_deit(&array);
    vn_json_obj_deit(&json);
    return 0;
}

int vn_users_object(const std::vector<userObject *> &users, vn_json_obj **out)
{
    if (users.empty())
        return syserr("failed on empty user list");
    vn_json_obj *json = nullptr;
    vn_json_arr *array = nullptr;
    if (vn_json_obj_init(&json))
        return syserr("failed to create object");
    if (vn_json_arr_init(&array)) {
        vn_json_obj_deit(&json);
        return syserr("failed to create array");
    }
    int rc = 0;
    for (const userObject *user : users) {
        vn_json_obj *object = nullptr;
        if (user->createObject(&object)) {
            rc = 1;
            break;
        }
        rc = vn_json_arr_object(array, object);
        vn_json_obj_deit(&object);
        if (rc) {
            syserr("failed to write user into array");
            break;
        }
    }
    if (!rc && vn_json_obj_array(json, "users", array))
        rc = syserr("failed to write array");
    vn_json_arr_deit(&array);
    if (rc) {
        vn_json_obj_deit(&json);
        return 1;
    }
    *out = json;
    return 0;
}

int vn_users_write(vn_json_obj *json, const char *path)
{
    char *text = nullptr;
    uint64_t length = 0;
    if (!json || !path || vn_json_obj_encode_(json, &text, &length))
        return syserr("failed to export user list -- %s", path ? path : "");
    // The file holds passwords: owner only, also when it existed before.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && fchmod(fd, 0600) == 0;
    uint64_t size = length ? length - 1 : 0;  // without the final NUL
    for (uint64_t done = 0; ok && done < size;) {
        ssize_t n = write(fd, text + done, size - done);
        if (n <= 0)
            ok = false;
        else
            done += uint64_t(n);
    }
    if (fd >= 0 && close(fd))
        ok = false;
    free(text);
    if (!ok)
        return syserr("failed to export user list -- %s", path);
    return 0;
}
