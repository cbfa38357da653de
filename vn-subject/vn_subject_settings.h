// Reads the installation's settings file that a subject is deployed with.
#pragma once

#include <cstdint>
#include <string>

// Copies the channel key, the verification block and the minimum protocol
// version (1 when the file does not name one) of the settings file at path;
// the sizes must be 24 and 32.
int vn_subject_settings_load(const char *path, unsigned char *key, uint64_t key_size, unsigned char *block,
                             uint64_t block_size, int *minimum_protocol);
// The workstation key written into the agent's copy at deployment, member
// "workstation_identity" (base64 of the raw 32-byte Ed25519 public key): raw
// into key, empty when the member is absent; 1 when it is not such a key.
int vn_subject_settings_workstation(const char *path, std::string *key);
