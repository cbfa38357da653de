// vn_exa hash: the digests of a target computed by its subject, so that
// none of the target's bytes cross the network.
//
//   vn_exa hash -s SUBJECT -t TARGET [-a md5,sha1,sha256] [--offset N]
//               [--length N] [--chunks SIZE FILE] [--json]
//
// The subject is resolved and logged into as for a mount. Standard output
// gets one "ALG  HEX" line per algorithm (md5, sha1, sha256 in that order),
// or with --json one object: the algorithms as members with their hex
// digests, "offset", "length" and "seconds". Progress goes to standard
// error only when it is a terminal. --chunks writes the SHA-256 of every
// SIZE-byte chunk to FILE, a new file of mode 0600 (never an existing one),
// one "OFFSET LENGTH SHA256" line per chunk; it is removed again when the
// hash fails. Needs a second-version channel.
#pragma once

#include "vn_fcache.h"
#include "vn_fuse.h"

int vn_exa_hash(vn_option *options, vn_fcache *cache);
