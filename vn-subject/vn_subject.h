// The agent program: options, start-up (in the background with -d), serving
// until a signal or an examiner's shutdown request.
#pragma once

#include "vn_agent.h"

// Runs vn_subject with its command line; the exit status. fault (borrowed,
// outliving the call) goes to the agent: null in every shipped program,
// set only by the test build (tests/agent).
int vn_subject_main(int argc, char **argv, const vn_agent_fault *fault);
