// Two ends of a second-version channel in memory, without sockets: what one
// side sends is captured (after its tag) in its outbox, and the harness
// hands it, changed or not, to the other side's receive core.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "vn_error.h"
#include "vn_identity.h"
#include "vn_web.h"
#include "vn_web_key2.h"
#include "vn_wire.h"

namespace fz {

using Bytes = std::vector<unsigned char>;

// Room for the largest payload the harnesses send (64 KiB) and its header.
constexpr uint64_t kStack = 65536 + 1024;

struct End;
// What an end's owner got delivered (payloads that passed every check).
inline std::deque<Bytes> *delivered_to(vn_web *web);

struct End {
    vn_cfg *cfg = nullptr;
    vn_web web{};
    std::deque<Bytes> outbox;     // whole frames: tag and message
    std::deque<Bytes> delivered;  // payloads that reached the owner

    static int capture(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
    {
        static_cast<End *>(web->user_data)->outbox.emplace_back(data, data + length);
        return VN_CORE_DONE;
    }

    static int owner(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
    {
        static_cast<End *>(web->user_data)->delivered.emplace_back(data, data + length);
        return VN_CORE_DONE;
    }

    // Each side's identity key, one per process: a fresh pair per input
    // would cost more than the negotiation.
    static const vn_identity *identity_of(int kind)
    {
        static vn_identity *keys[2] = {};
        vn_identity *&key = keys[kind == VN_WEB_CLIENT ? 0 : 1];
        if (!key && vn_identity_generate(&key))
            abort();
        return key;
    }

    // The raw public key of this side's identity.
    Bytes public_key() const
    {
        Bytes key(VN_IDENTITY_PUBLIC_LENGTH);
        if (vn_identity_public_(identity_of(web.kind), key.data()))
            abort();
        return key;
    }

    End(int kind, uint64_t stack)
    {
        static const unsigned char key[VN_CHANNEL_KEY_LENGTH] = {7,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                                 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};
        static const unsigned char block[VN_VERIFICATION_BLOCK_LENGTH] = {1};
        if (vn_cfg_init(&cfg) || vn_cfg_set_caller(cfg, owner, stack) || vn_cfg_set_channel_key(cfg, key, sizeof key) ||
            vn_cfg_set_verification(cfg, block, sizeof block) ||
            vn_cfg_set_identity(cfg, identity_of(kind), nullptr, nullptr))
            abort();
        web.cfg = cfg;
        web.kind = kind;
        web.role = kind == VN_WEB_CLIENT ? "client" : "server";
        web.user_data = this;
        if (vn_lock_init(&web.lock) || vn_cond_init(&web.cond) || vn_unique_init(&web.unique, &web, nullptr) ||
            vn_web_cores_init(&web) || vn_channel_choose(&web, VN_PROTOCOL_2, VN_PROTOCOL_OFFER, VN_PROTOCOL_TOKEN_2))
            abort();
        web.unique->send->base->handler = capture;
    }

    ~End()
    {
        vn_unique_deit(&web.unique);
        vn_cond_deit(&web.cond);
        vn_lock_deit(&web.lock);
        vn_cfg_deit(&cfg);
    }

    // 0 when the receive core took the frame.
    int receive(Bytes frame) { return vn_web_recv(&web, nullptr, frame.data(), frame.size()); }

    bool agreed() const { return vn_channel_agreed(web.unique); }

    // The identity the peer proved (empty before the keys).
    Bytes peer_key()
    {
        Bytes key(VN_IDENTITY_PUBLIC_LENGTH);
        if (!agreed() || vn_web_peer_identity_(&web, key.data(), nullptr))
            return {};
        return key;
    }
};

struct Pair {
    End client{VN_WEB_CLIENT, kStack};
    End server{VN_WEB_SERVER, kStack};

    Pair()
    {
        if (vn_channel_start(&client.web))
            abort();
    }

    // Runs the genuine negotiation to its end; false when it failed.
    bool negotiate()
    {
        for (int round = 0; round < 6; round++) {  // A to F
            End &from = round % 2 == 0 ? client : server;
            End &to = round % 2 == 0 ? server : client;
            if (from.outbox.empty())
                return false;
            Bytes frame = from.outbox.front();
            from.outbox.pop_front();
            if (to.receive(frame))
                return false;
        }
        return client.agreed() && server.agreed();
    }
};

inline void quiet_log()
{
    vn_syslog_deit(&syserr);
    vn_syslog_init_cb(&syserr, vn_syslog_empty_cb, nullptr);
}

}  // namespace fz
