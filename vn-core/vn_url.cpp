#include "vn_url.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vn_error.h"

namespace {

constexpr size_t kMaxPortDigits = 5;

constexpr bool all_digits(std::string_view s)
{
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

int store(char **slot, std::string_view part)
{
    if (str_copy(slot, part.data(), part.size()))
        return syserr("failed to copy url part");
    return 0;
}

}  // namespace

int vn_url_parse(vn_url *url, const char *text, uint64_t length)
{
    if (syserr_nil(2, url, text))
        return 1;
    if (length == 0)
        return syserr("insufficient length");
    if (url->host || url->port || url->path)
        return syserr("url object is not empty");
    const std::string_view all(text, length);
    const std::string quoted(all);  // the whole text, for the messages

    // Scan from the end: the last ":" before the path ends the host, so the
    // host may itself hold ":" and "/".
    size_t end = all.size();
    for (size_t i = all.size(); i-- > 0;) {
        if (all[i] == '/') {
            const std::string_view path = all.substr(i, end - i);
            if (path.size() < 2)
                return syserr("empty path in '%s'", quoted.c_str());
            if (url->path)
                return 1;  // a second segment
            if (store(&url->path, path))
                return 1;
            end = i;
        } else if (all[i] == ':') {
            const std::string_view port = all.substr(i + 1, end - i - 1);
            if (!all_digits(port) || port.size() > kMaxPortDigits)
                return syserr("invalid port in '%s'", quoted.c_str());
            if (port.empty())
                return syserr("empty port in '%s'", quoted.c_str());
            if (store(&url->port, port))
                return 1;
            end = i;
            break;
        }
    }
    if (end > 0 && store(&url->host, all.substr(0, end)))
        return 1;
    if (!url->port)
        syserr("missing port in url %s", quoted.c_str());
    if (!url->path)
        syserr("missing path in url %s", quoted.c_str());
    return url->port && url->path ? 0 : 1;
}

int vn_url_init(vn_url **url, const char *text, uint64_t length)
{
    if (syserr_nil(2, url, text))
        return 1;
    if (*url)
        return syserr("url slot is occupied");
    auto *obj = static_cast<vn_url *>(calloc(1, sizeof(vn_url)));
    if (!obj)
        return syserr_win("failed to allocate url");
    if (vn_url_parse(obj, text, length)) {
        vn_url_deit(&obj);
        return 1;
    }
    *url = obj;
    return 0;
}

int vn_url_deit(vn_url **url)
{
    if (!url || !*url)
        return 1;
    free((*url)->host);
    free((*url)->port);
    free((*url)->path);
    free(*url);
    *url = nullptr;
    return 0;
}

int vn_url_make(const vn_string *host, const vn_string *port, const vn_string *path, vn_string *out)
{
    if (syserr_nil(4, host, port, path, out))
        return 1;
    if (out->text)
        return syserr("url text slot is occupied");
    constexpr uint64_t kLimit = SIZE_MAX / 4;
    if (host->length > kLimit || port->length > kLimit || path->length > kLimit)
        return 1;
    const uint64_t want = host->length + port->length + path->length + 1;
    auto *text = static_cast<char *>(malloc(want + 1));
    if (!text)
        return 1;
    const int n = snprintf(text, want + 1, "%s:%s%s", host->text ? host->text : "", port->text ? port->text : "",
                           path->text ? path->text : "");
    if (n < 0 || static_cast<uint64_t>(n) != want) {
        free(text);
        return 1;
    }
    out->text = text;
    out->length = want;
    return 0;
}
