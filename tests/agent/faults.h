// The --fault-* options of the agent's test build (vn_subject_faulty) and
// the read filter they make (vn_agent_fault, vn_agent.h). They let the
// tests of the examiner tool meet a misbehaving subject in the real agent;
// the shipped programs have neither.
//
//   --fault-drop-after BYTES   drop an examiner connection once it was sent
//                              this many bytes of read data (the last
//                              fragment is cut to fit); 1 or more
//   --fault-read-error OFFSET  every read covering this byte offset fails
//                              with status 768
//   --fault-delay-ms N         wait N ms (at most 600000) before answering
//                              each read
//   --fault-empty-after BYTES  once a connection was sent this many bytes of
//                              read data, answer with empty non-final
//                              fragments without end; 1 or more
#pragma once

#include <cstdint>
#include <vector>

#include "vn_agent.h"

struct vn_faults {
    uint64_t drop_after = 0;  // 0: off
    bool read_error = false;
    uint64_t read_error_offset = 0;
    uint64_t delay_ms = 0;
    uint64_t empty_after = 0;  // 0: off
};

// Takes every --fault-* option above out of args (args[0], the program name,
// stays), its value the next word or after "="; the other words stay, in
// order, for vn_subject. 1 after a line on standard error (a bad or missing
// value).
int vn_faults_take(vn_faults *faults, std::vector<char *> *args);
// The agent's filter for faults, which must outlive it.
vn_agent_fault vn_faults_filter(const vn_faults *faults);
