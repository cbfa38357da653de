// Drives the second version's key negotiation between two in-memory ends.
// Each step of the input either hands the genuine pending message of one end
// to the other (optionally with one byte changed) or hands an end bytes
// chosen by the input. Whatever happens, an end only reaches the agreed state
// when every message it took was the genuine one, and then the identity it
// holds for its peer is the peer's own.
//
// Input: a list of steps. Step byte s: bit 0 the end that receives (0 the
// client, 1 the server); bit 1 genuine (1) or chosen (0); bit 2 with a
// genuine message, change one byte after the tag: the next input byte gives its position
// and the one after the value to add (non-zero). A chosen message is the next
// input byte n followed by n bytes (the tag is added).
#include "key2_pair.h"

namespace {

constexpr size_t kMaxInput = 4096;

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
    fz::End *ends[2] = {&pair.client, &pair.server};
    bool tampered[2] = {false, false};
    size_t i = 0;
    while (i < size) {
        uint8_t step = data[i++];
        fz::End *to = ends[step & 1];
        fz::End *from = ends[(step & 1) ^ 1];
        fz::Bytes frame;
        if (step & 2) {
            if (from->outbox.empty())
                continue;
            frame = from->outbox.front();
            from->outbox.pop_front();
            if ((step & 4) && i + 1 < size && data[i + 1] != 0) {
                // The message, not its task tag: a negotiation message's tag
                // means nothing and is not part of the transcript.
                frame[4 + data[i] % (frame.size() - 4)] += data[i + 1];
                tampered[step & 1] = tampered[step & 1] || !to->agreed();
                i += 2;
            }
        } else {
            if (i >= size)
                break;
            size_t n = data[i++];
            if (n > size - i)
                n = size - i;
            frame = {0, 0, 0, 1};
            frame.insert(frame.end(), data + i, data + i + n);
            i += n;
            tampered[step & 1] = tampered[step & 1] || !to->agreed();
        }
        if (to->receive(frame))
            break;
    }
    // A tampered or forged message must never end in agreed keys.
    for (int side = 0; side < 2; side++)
        if (tampered[side] && ends[side]->agreed() && ends[side ^ 1]->agreed())
            abort();
    for (int side = 0; side < 2; side++)
        if (ends[side]->agreed() && ends[side]->peer_key() != ends[side ^ 1]->public_key())
            abort();
    return 0;
}
