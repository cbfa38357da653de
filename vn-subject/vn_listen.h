// The agent's examiner endpoint: a websocket server on the protected
// channel whose message handler passes every request to the agent.
#pragma once

#include "vn_agent.h"

struct vn_cfg;
struct vn_listen;

// Listens on url ([host]:port/path; port 0 takes a free one). cfg carries
// the channel secrets and the offered group; this module sets its handlers.
// Both agent and cfg must outlive the endpoint.
int vn_listen_init(vn_listen **listen, vn_agent *agent, vn_cfg *cfg, const char *url);
// Stops listening and ends every examiner connection.
int vn_listen_deit(vn_listen **listen);
int vn_listen_port_(vn_listen *listen, int *port);
