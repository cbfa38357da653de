// Subject URL: the one short text that names every websocket endpoint,
// host ":" port path, e.g. "10.0.0.5:5682/x" for a subject or ":5681/coord"
// for the coordinator's listening side.
//
// The text is scanned from the end, so the host may hold any character,
// including ":" and "/" (an IPv6 literal such as "[fe80::1]"). The port is 1
// to 5 ASCII digits with no range check; the path is "/" plus at least one
// character, none of them "/" or ":".
#pragma once

#include <cstdint>

#include "vn_text.h"

struct vn_url {
    char *host;  // absent (null) when the text before the port's colon is empty
    char *port;  // the digits, without the colon
    char *path;  // including its leading "/"
};

// Parses text into a new object; on any failure the slot stays empty.
int vn_url_init(vn_url **url, const char *text, uint64_t length);
// Fills an empty object from text; on failure the object may hold the parts
// already stored (vn_url_deit frees them).
int vn_url_parse(vn_url *url, const char *text, uint64_t length);
// Frees the three texts and the object, clears the slot; 1 for an empty slot.
int vn_url_deit(vn_url **url);
// New text host ":" port path into the empty string out. An empty host (null
// text) gives ":port/path".
int vn_url_make(const vn_string *host, const vn_string *port, const vn_string *path, vn_string *out);
