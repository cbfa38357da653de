// What the tests' and benchmarks' own peers send: request messages and
// subject objects in the forms the programs read.
#pragma once

#include <cstdint>
#include <string>

struct vn_cfg;

namespace vt {

// A fresh identity key, held in memory, for the configuration of a test's
// own peer (every second-version channel proves one); 0 on success.
int give_identity(vn_cfg *cfg);
// The fingerprint of the identity key at path ("" when it does not load).
std::string fingerprint_at(const std::string &path);

// A TCP port free on every address right now (the programs listen
// dual-stack), for a server a test starts.
int free_port();

// One request message: the 48-byte header (opcode, JSON length counting the
// NUL) and the JSON text with its NUL; header only when json is empty.
std::string request_message(uint8_t opcode, const std::string &json = "");

// A subject object in the subject-file form (platform "6.1.0:Linux-x86_64",
// version "1.0", port "5682", type 6); an empty uuid gives null.
std::string subject_json(const std::string &uuid, const std::string &address, uint64_t seconds,
                         const std::string &hostname = "host1", const std::string &path = "/x");

}  // namespace vt
