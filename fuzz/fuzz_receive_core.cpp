// Feeds arbitrary frames to a connection's receive core as it runs once the
// keys are agreed: tag, decrypt, decompress, then the owner's handler, with a
// fixed key and no socket.
//
// Input: byte 0 chooses the role (bit 0: client or server) and the mode
// (bit 1). In raw mode the rest is the frame as received (tag, IV, pad count,
// ciphertext). In plaintext mode byte 1 is the pad count (bit 7 set: use bits
// 0-4 as given, else the correct count) and the rest is the plaintext (n, c,
// LZ4 block), which the harness encrypts under the fixed key, so the length
// checks and the decompression see chosen values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vn_error.h"
#include "vn_web.h"
#include "vn_web_key.h"
#include "vn_wire.h"

namespace {

constexpr uint64_t kStack = VN_MESSAGE_SIZE;  // the programs' stack size
constexpr size_t kMaxInput = 1 << 20;
const unsigned char kKey[32] = {0x5a, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                                0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                                0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

int owner(mg_connection *, int, unsigned char *data, uint64_t length, vn_web *web)
{
    if (length > web->unique->recv->size || (length > 0 && !data))
        abort();
    unsigned sum = 0;
    for (uint64_t i = 0; i < length; i++)  // every delivered byte must be readable
        sum += data[i];
    return sum == 0xffffffffu ? VN_CORE_FAIL : VN_CORE_DONE;
}

struct Side {
    vn_cfg *cfg = nullptr;
    vn_web web{};

    explicit Side(int kind)
    {
        if (vn_cfg_init(&cfg) || vn_cfg_set_caller(cfg, owner, kStack))
            abort();
        web.cfg = cfg;
        web.kind = kind;
        web.role = kind == VN_WEB_CLIENT ? "client" : "server";
        if (vn_lock_init(&web.lock) || vn_cond_init(&web.cond) || vn_unique_init(&web.unique, &web, nullptr) ||
            vn_web_cores_init(&web) || vn_channel_choose(&web, VN_PROTOCOL_1, nullptr, nullptr) ||
            vn_key_set_session(&web, kKey, sizeof kKey) || vn_channel_switch(&web))
            abort();
    }
};

Side *sides[2];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vn_syslog_deit(&syserr);
    vn_syslog_init_cb(&syserr, vn_syslog_empty_cb, nullptr);
    sides[0] = new Side(VN_WEB_SERVER);
    sides[1] = new Side(VN_WEB_CLIENT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > kMaxInput)
        return 0;
    Side *side = sides[data[0] & 1];
    std::vector<unsigned char> frame;
    if (data[0] & 2) {
        if (size < 2)
            return 0;
        std::vector<unsigned char> text(data + 2, data + size);
        uint8_t pad = uint8_t((16 - text.size() % 16) % 16);
        text.resize(text.size() + pad, 0);
        if (text.empty())
            text.resize(16, 0), pad = 0;
        if (data[1] & 0x80)
            pad = data[1] & 0x1f;
        frame.assign(4 + 17 + text.size(), 0);
        frame[3] = 9;
        memset(&frame[4], 0xA5, 16);
        frame[20] = pad;
        vn_aes *aes = vn_key_session_(&side->web);
        if (vn_aes_set_encrypt_iv_(aes, &frame[4]) ||
            vn_aes_encrypt(aes, text.data(), text.size(), &frame[21], text.size()))
            abort();
    } else {
        frame.assign(data + 1, data + size);
    }
    side->web.disconnected = 0;
    vn_web_recv(&side->web, nullptr, frame.data(), frame.size());
    return 0;
}
