#include "vn_pin.h"

#include <mutex>
#include <new>
#include <string>

#include "vn_error.h"
#include "vn_identity.h"
#include "vn_state.h"
#include "vn_subject_settings.h"
#include "vn_web.h"
#include "vn_web_key2.h"

struct vn_pin {
    std::mutex lock;  // guards key
    std::string key;  // raw 32 bytes; empty until pinned
    std::string state_path;
    vn_syslog *log = nullptr;
};

namespace {

std::string fingerprint(const std::string &key)
{
    char text[VN_FINGERPRINT_SIZE] = {};
    if (key.size() != VN_IDENTITY_PUBLIC_LENGTH ||
        vn_identity_fingerprint(reinterpret_cast<const unsigned char *>(key.data()), text))
        return "(unknown)";
    return text;
}

std::string pinned(vn_pin *pin)
{
    std::lock_guard<std::mutex> hold(pin->lock);
    return pin->key;
}

// 0 when key is the pinned one or nothing is pinned; logs the refusal.
int compare(vn_pin *pin, const std::string &key, const char *peer)
{
    std::string known = pinned(pin);
    if (known.empty() || known == key)
        return 0;
    vn_syslog_log(pin->log, VN_LOG_DIAGNOSTIC,
                  "Refusing the %s: its identity %s does not match the workstation's recorded %s.\n", peer,
                  fingerprint(key).c_str(), fingerprint(known).c_str());
    return 1;
}

// First contact: the key is pinned in memory and in the state file.
int record(vn_pin *pin, const std::string &key, const char *peer)
{
    {
        std::lock_guard<std::mutex> hold(pin->lock);
        if (!pin->key.empty())
            return pin->key == key ? 0 : 1;
        pin->key = key;
    }
    vn_syslog_log(pin->log, VN_LOG_PROGRESS, "First contact with the workstation (%s): recorded its identity %s.\n",
                  peer, fingerprint(key).c_str());
    if (vn_state_save_workstation(pin->state_path.c_str(), key))
        vn_syslog_log(pin->log, VN_LOG_DIAGNOSTIC, "Failed to keep the workstation identity in %s.\n",
                      pin->state_path.c_str());
    return 0;
}

}  // namespace

int vn_pin_init(vn_pin **pin, const char *settings_path, const char *state_path, vn_syslog *log)
{
    if (!pin || *pin || !settings_path || !state_path)
        return syserr("invalid pin slot, settings or state path");
    std::string key;
    if (vn_subject_settings_workstation(settings_path, &key) ||
        (key.empty() && vn_state_load_workstation(state_path, &key)))
        return 1;
    auto *p = new (std::nothrow) vn_pin;
    if (!p)
        return syserr("out of memory");
    p->key = key;
    p->state_path = state_path;
    p->log = log;
    if (!key.empty())
        vn_syslog_log(log, VN_LOG_PROGRESS, "Workstation identity %s.\n", fingerprint(key).c_str());
    *pin = p;
    return 0;
}

int vn_pin_deit(vn_pin **pin)
{
    if (!pin || !*pin)
        return 1;
    delete *pin;
    *pin = nullptr;
    return 0;
}

int vn_pin_check(vn_web *, const unsigned char *peer_public, void *user)
{
    auto *who = static_cast<vn_pin_peer *>(user);
    if (!who || !who->pin || !peer_public)
        return 1;
    std::string key(reinterpret_cast<const char *>(peer_public), VN_IDENTITY_PUBLIC_LENGTH);
    vn_syslog_log(who->pin->log, VN_LOG_PROGRESS, "%s identity %s.\n", who->label, fingerprint(key).c_str());
    return compare(who->pin, key, who->peer);
}

int vn_pin_contact(vn_pin *pin, vn_web *web, const char *peer, bool first_contact)
{
    if (!pin || !web || !web->unique)
        return 1;
    if (web->unique->version != 2) {
        std::string known = pinned(pin);
        if (known.empty())
            return 0;
        vn_syslog_log(pin->log, VN_LOG_DIAGNOSTIC,
                      "Refusing the %s on a first-version channel, which proves no identity: the workstation's "
                      "%s is recorded.\n",
                      peer, fingerprint(known).c_str());
        return 1;
    }
    unsigned char key[VN_IDENTITY_PUBLIC_LENGTH];
    char text[VN_FINGERPRINT_SIZE];
    if (vn_web_peer_identity_(web, key, text))
        return 1;
    std::string given(reinterpret_cast<const char *>(key), sizeof key);
    if (compare(pin, given, peer))
        return 1;
    return first_contact ? record(pin, given, peer) : 0;
}
