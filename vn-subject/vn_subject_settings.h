// Reads the installation's settings file that a subject is deployed with.
#pragma once

#include <cstdint>

// Copies the channel key, the verification block and the minimum protocol
// version (1 when the file does not name one) of the settings file at path;
// the sizes must be 24 and 32.
int vn_subject_settings_load(const char *path, unsigned char *key, uint64_t key_size, unsigned char *block,
                             uint64_t block_size, int *minimum_protocol);
