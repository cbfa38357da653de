// Password obfuscation for JSON: the configuration file, the coordinator's
// status reply and the console's user files never hold a password as typed.
//
// The text is base64 of AES-256-CBC over the password zero-padded to whole
// blocks (no block added when it already is whole), with key SHA-256 of the
// installation's obfuscation secret and that secret as IV (vn_settings.h).
// A password of n bytes gives 16 * ceil(n / 16) cipher bytes. This hides
// passwords from a casual look; anyone with the settings file can read them.
// A zero byte ends the password on the way back.
#pragma once

#include "vn_json.h"
#include "vn_text.h"

// New heap text (caller frees) with its length into an empty text slot. An
// empty password gives an empty text.
int vn_pwd_obfuscate(const vn_string *password, vn_string *text);
// New NUL-terminated heap password with its length into an empty slot.
// Text that is not whole cipher blocks is refused; an empty text gives an
// empty password.
int vn_pwd_unobfuscate(const vn_string *text, vn_string *password);

// Stores the obfuscated password as the string member key.
int vn_json_obj_pwd(vn_json_obj *object, const char *key, const vn_string *password);
// Reads the string member key and de-obfuscates it into an empty slot.
int vn_json_obj_get_pwd(vn_json_obj *object, const char *key, vn_string *password);
