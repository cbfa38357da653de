// Reads arbitrary bytes as a received message: the 48-byte protocol header
// with its JSON body (vn_ptc_req_init), and the read form of the header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vn_error.h"
#include "vn_protocol.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vn_syslog_deit(&syserr);
    vn_syslog_init_cb(&syserr, vn_syslog_empty_cb, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1 << 20))
        return 0;
    std::vector<unsigned char> message(data, data + size);
    vn_ptc_req req{};
    if (vn_ptc_req_init(&req, message.data(), message.size()) == 0) {
        if (req.header != reinterpret_cast<vn_ptc_header *>(message.data()))
            abort();
        uint32_t json_length = req.header->json_length;
        if (json_length > size - 48 || (json_length > 0) != (req.json != nullptr))
            abort();
        if (req.header->error != 0 && (!req.error || strlen(req.error) != req.error_length))
            abort();
        vn_ptc_req_deit(&req);
    } else if (req.header || req.json || req.error) {
        abort();  // a refused message leaves the record empty
    }
    if (size >= 48) {
        std::vector<unsigned char> read(data, data + size);
        vn_ptc_read_ntoh(read.data());
        if (vn_ptc_read_check(read.data(), read.size()) == 0) {
            uint64_t count;
            memcpy(&count, read.data() + 17, sizeof count);
            unsigned sum = 0;
            for (uint64_t i = 0; i < count; i++)  // the announced bytes are there
                sum += read[48 + i];
            if (sum == 0xffffffffu)
                abort();
        }
    }
    return 0;
}
