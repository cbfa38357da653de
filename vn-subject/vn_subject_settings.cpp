#include "vn_subject_settings.h"

#include <cstring>

#include "vn_error.h"
#include "vn_json.h"
#include "vn_settings.h"
#include "vn_state.h"

int vn_subject_settings_load(const char *path, unsigned char *key, uint64_t key_size, unsigned char *block,
                             uint64_t block_size, int *minimum_protocol)
{
    if (!path || !key || !block || !minimum_protocol || key_size != VN_CHANNEL_KEY_LENGTH ||
        block_size != VN_VERIFICATION_BLOCK_LENGTH)
        return syserr("invalid settings path or buffers");
    vn_settings *settings = nullptr;
    if (vn_settings_load(&settings, path))
        return 1;
    memcpy(key, settings->channel_key, key_size);
    memcpy(block, settings->verification_block, block_size);
    *minimum_protocol = settings->minimum_protocol;
    vn_settings_deit(&settings);
    return 0;
}

int vn_subject_settings_workstation(const char *path, std::string *key)
{
    if (!path || !key)
        return syserr("invalid settings path or key");
    key->clear();
    vn_json_obj *obj = nullptr;
    if (vn_json_obj_decode_file(&obj, path))
        return syserr("failed to read the settings file -- %s", path);
    const char *text = nullptr;
    uint64_t length = 0;
    int rc = 0;
    if (vn_json_obj_get_string(obj, "workstation_identity", &text, &length) == 0 &&
        vn_state_decode_key(text, length, key))
        rc = syserr("\"workstation_identity\" is no base64 Ed25519 public key -- %s", path);
    vn_json_obj_deit(&obj);
    return rc;
}
