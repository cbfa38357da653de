// Parses arbitrary text as a subject URL and checks what a successful parse
// promises: a port of 1 to 5 digits, a one-segment path, and a text that the
// builder puts back together unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vn_error.h"
#include "vn_url.h"

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

vn_string borrowed(char *text)
{
    return vn_string{text, text ? strlen(text) : 0};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vn_syslog_deit(&syserr);
    vn_syslog_init_cb(&syserr, vn_syslog_empty_cb, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    vn_url *url = nullptr;
    const int status = vn_url_init(&url, text, size);
    check((status == 0) == (url != nullptr));
    if (status != 0)
        return 0;

    check(url->port && url->path);
    // The parts are C strings, so their promises can only be checked on texts
    // without NUL bytes (a NUL inside a part would end it early).
    if (!memchr(data, 0, size)) {
        const size_t port = strlen(url->port);
        check(port >= 1 && port <= 5);
        for (size_t i = 0; i < port; i++)
            check(url->port[i] >= '0' && url->port[i] <= '9');
        check(url->path[0] == '/' && url->path[1] != '\0');
        for (const char *p = url->path + 1; *p; p++)
            check(*p != '/' && *p != ':');
        check(!url->host || url->host[0] != '\0');

        vn_string host = borrowed(url->host), digits = borrowed(url->port), path = borrowed(url->path);
        vn_string again{};
        check(vn_url_make(&host, &digits, &path, &again) == 0);
        check(again.length == size && memcmp(again.text, data, size) == 0);
        vn_string_free(&again);
    }
    vn_url_deit(&url);
    return 0;
}
