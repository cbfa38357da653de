// The Deploy page's model without windows: deployment users and their
// hosts, the credential options and command chains of the deployment
// tools, the user file (import and export) and the status of a host.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vn_buffer.h"
#include "vn_json.h"
#include "vn_model.h"

struct hostObject {
    std::string status;  // "", then "started", "stopped" or "failed"
    std::string host;    // ssh: as entered, possibly with ":port"; windows: name or address alone
    bool installed = false;
    bool started = false;
    bool failed = false;  // the last status query failed
};

// The choices of the user dialog.
namespace vn_user_choice {
inline constexpr const char *sshUnix = "ssh";
inline constexpr const char *smbWindows = "windows";
inline constexpr const char *pwdAuth = "password";
inline constexpr const char *keyAuth = "key";
inline constexpr const char *rootAdmin = "root";
inline constexpr const char *sudoAdmin = "sudo";
inline constexpr const char *suAdmin = "su";
inline constexpr const char *domainAdmin = "domain";
inline constexpr const char *localAdmin = "local";
}  // namespace vn_user_choice

struct userObject : lockObject {
    std::string deployment;               // "deployment": "ssh" or "windows"
    std::string authentication;           // "authentication": "password" or "key"
    std::string administrator;            // "administrator": root, sudo, su / domain, local
    std::string key_path;                 // "key_path"
    std::string key_password;             // "key_password"
    std::string domain;                   // "domain"
    std::string username;                 // "username"
    std::string password;                 // "password"
    std::string root_password;            // "root_password"
    std::string infinite_subject = "no";  // "infinite_subject": "yes" or "no"
    std::map<std::string, std::unique_ptr<hostObject>> hosts;
    uint64_t serial = 0;  // names the user in status results (set when listed)

    userObject() = default;
    userObject(const userObject &) = delete;
    userObject &operator=(const userObject &) = delete;

    bool isWinDeployment() const { return deployment == vn_user_choice::smbWindows; }
    bool isInfinite() const { return infinite_subject == "yes"; }
    bool isDomainAdmin() const { return administrator == vn_user_choice::domainAdmin; }
    size_t getCount() const { return hosts.size(); }
    void getHosts(std::vector<hostObject *> &out) const;  // in host-text order
    hostObject *getHost(const std::string &text) const;   // or null
    // The new host, or null when the text is empty or already present.
    hostObject *addHost(const std::string &text);
    void removeHost(const std::string &text);
    // The credential options: the escaped words and their display form
    // (passwords masked), each ending as the deployment tool expects.
    vn_command getAuth() const;
    // The user name column: "DOMAIN\USER" for a domain administrator.
    std::string displayName() const;
    // The user file's object of this user; 0, or 1 after the diagnostic.
    int createObject(vn_json_obj **out) const;
    // Copies the ten fields (not the hosts or the lock).
    void copyFields(const userObject &from);
};

// The ten string keys of the user file, in field order.
std::vector<std::pair<const char *, std::string userObject::*>> vn_user_fields();

// The first validation failure of the user dialog's values, or null.
const char *vn_user_invalid(const userObject &typed);

// Host texts of the Add Host(s) dialog: its address lines; for a Windows
// user everything from the first colon on is removed.
std::vector<std::string> vn_host_list(const std::string &text, bool windows);
// A host without its ":port" part (and without the brackets of an IPv6
// address), for vn_ace.
std::string vn_host_address(const std::string &host);

// The tools a user's commands run with (escaped paths); a missing vn_win
// is named bare, so that its commands fail when they run.
struct vn_deploy_tools {
    std::string ssh, win, ace;
    std::string coordUsername, coordPassword;
    const std::string &tool(const userObject &user) const;
};

// One queued step of a chain.
struct vn_deploy_step {
    vn_command command;
    int dependent;  // VN_WORK_DEPENDENT or 0
    bool status;    // the status query (callback vn_deploy_status_cb)
};

namespace vn_cmd {
vn_command deploy_install(const vn_deploy_tools &t, const userObject &user, const hostObject &host);
vn_command deploy_start(const vn_deploy_tools &t, const userObject &user, const hostObject &host);
vn_command deploy_stop(const vn_deploy_tools &t, const userObject &user, const hostObject &host);
vn_command deploy_uninstall(const vn_deploy_tools &t, const userObject &user, const hostObject &host);
vn_command deploy_status(const vn_deploy_tools &t, const userObject &user, const hostObject &host);
vn_command deploy_register(const vn_deploy_tools &t, const hostObject &host);
vn_command deploy_unregister(const vn_deploy_tools &t, const hostObject &host);
}  // namespace vn_cmd

// Deploy: (install, then start dependent on it | start) unless started,
// the register command for an infinite user (dependent), then the status.
std::vector<vn_deploy_step> vn_deploy_plan(const vn_deploy_tools &t, const userObject &user, const hostObject &host);
// Undeploy: unregister (infinite user), stop (started), uninstall
// (installed), each independent, then the status.
std::vector<vn_deploy_step> vn_undeploy_plan(const vn_deploy_tools &t, const userObject &user, const hostObject &host);
// Hosts offered for deployment (neither failed nor started) and for
// undeployment (not failed, and started or installed).
std::vector<hostObject *> vn_deploy_candidates(const userObject &user, bool undeploy);

// A status result: the command's status and output into a host's flags.
struct vn_host_status {
    std::string status;
    bool installed = false, started = false, failed = true;
};
vn_host_status vn_host_status_parse(int status, vn_buffer *output);
void vn_host_status_apply(const vn_host_status &result, hostObject &host);

// The user file. Import: the users with their hosts, in file order (a
// broken element is skipped after its message); 0, or 1 when the file or
// its "users" array cannot be used.
int vn_users_import(const char *path, std::vector<std::unique_ptr<userObject>> &users);
// The file's object for the users.
int vn_users_object(const std::vector<userObject *> &users, vn_json_obj **out);
// Writes the object to path, created or replaced, mode 0600.
int vn_users_write(vn_json_obj *json, const char *path);
