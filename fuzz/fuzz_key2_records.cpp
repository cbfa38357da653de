// Second-version records between two in-memory ends whose keys were agreed
// by the genuine negotiation. The input makes payloads, sends them through
// the real send core (compress, seal, tag) and then changes, drops, replays
// or reorders the records on their way, or hands the receiver raw bytes.
// Property: the receiver's owner only ever gets payloads that were sent,
// in order, and nothing after the first refused record.
//
// Input: a list of steps. Step byte s, bits 0-1:
//   0 send a payload: the next byte n, then n bytes (repeated up to 64 KiB
//     by the byte after, as a count of copies; with bit 5, each copy mixed
//     with a different pseudo-random stream, so the payload does not
//     compress and goes as a stored record)
//   1 deliver the oldest pending record unchanged
//   2 deliver it with one byte changed (position byte, value byte non-zero)
//   3 deliver raw bytes: the next byte n, then n bytes (after a tag)
// Bit 2 picks the direction (client to server, or back); bit 3 with 1 or 2
// delivers the newest pending record instead of the oldest (reordering);
// bit 4 with 1 keeps a copy pending (replay).
#include "key2_pair.h"

namespace {

constexpr size_t kMaxInput = 8192;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    fz::Pair pair;
    if (!pair.negotiate())
        abort();
    fz::End *ends[2] = {&pair.client, &pair.server};
    std::deque<fz::Bytes> sent[2];  // payloads in sending order, per sender
    size_t expected[2] = {0, 0};    // payloads each receiver must get next
    bool broken[2] = {false, false};
    size_t i = 0;
    while (i < size) {
        uint8_t step = data[i++];
        int sender = (step >> 2) & 1;
        fz::End *from = ends[sender];
        fz::End *to = ends[sender ^ 1];
        switch (step & 3) {
        case 0: {
            if (i >= size)
                break;
            size_t n = data[i++];
            if (n > size - i)
                n = size - i;
            fz::Bytes payload(data + i, data + i + n);
            i += n;
            size_t copies = i < size ? data[i++] : 1;
            fz::Bytes whole;
            uint32_t mix = 0x9e3779b9u;
            for (size_t c = 0; c < copies && whole.size() + payload.size() <= 65536; c++) {
                for (uint8_t b : payload) {
                    if (step & 32) {
                        mix ^= mix << 13;
                        mix ^= mix >> 17;
                        mix ^= mix << 5;
                        b = uint8_t(b ^ mix);
                    }
                    whole.push_back(b);
                }
            }
            if (vn_web_send_base(&from->web, whole.data(), whole.size(), nullptr, nullptr, 1, nullptr) == 0)
                sent[sender].push_back(whole);
            break;
        }
        case 1:
        case 2: {
            if (from->outbox.empty() || broken[sender])
                break;
            bool newest = step & 8;
            fz::Bytes frame = newest ? from->outbox.back() : from->outbox.front();
            bool keep = (step & 3) == 1 && (step & 16);
            if (!keep) {
                if (newest)
                    from->outbox.pop_back();
                else
                    from->outbox.pop_front();
            }
            if ((step & 3) == 2) {
                if (i + 1 >= size || data[i + 1] == 0)
                    break;
                frame[data[i] % frame.size()] += data[i + 1];
                i += 2;
            }
            size_t before = to->delivered.size();
            int rc = to->receive(frame);
            if (rc)
                broken[sender] = true;
            if (to->delivered.size() > before) {
                if (rc || expected[sender] >= sent[sender].size() ||
                    to->delivered.back() != sent[sender][expected[sender]])
                    abort();  // something reached the owner that was not sent, or out of order
                expected[sender]++;
            }
            break;
        }
        case 3: {
            if (i >= size)
                break;
            size_t n = data[i++];
            if (n > size - i)
                n = size - i;
            fz::Bytes frame = {0, 0, 0, 1};
            frame.insert(frame.end(), data + i, data + i + n);
            i += n;
            if (broken[sender])
                break;
            size_t before = to->delivered.size();
            if (to->receive(frame))
                broken[sender] = true;
            else if (to->delivered.size() > before)
                abort();  // bytes nobody sealed were accepted
            break;
        }
        }
    }
    return 0;
}
