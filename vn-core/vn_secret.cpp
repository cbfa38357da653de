#include "vn_secret.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "vn_error.h"

int vn_secret_read_line(vn_string *secret, const char *name)
{
    if (syserr_nil(2, secret, name))
        return 1;
    if (secret->text)
        return syserr("output string is not empty");
    std::string line;
    bool ended = true;
    for (;;) {
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (c == '\n') {
            ended = false;
            break;
        }
        line += c;
        if (line.size() > VN_SECRET_MAX)
            break;
    }
    int rc = 0;
    if (ended && line.empty()) {
        fprintf(stderr, "Missing the value of %s on standard input.\n", name);
        rc = syserr("failed to read secret from standard input -- %s", name);
    } else if (line.size() > VN_SECRET_MAX) {
        fprintf(stderr, "The value of %s on standard input is too long.\n", name);
        rc = syserr("failed on secret length -- %s", name);
    } else {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (vn_string_copy(secret, line.data(), line.size()))
            rc = syserr("out of memory");
    }
    explicit_bzero(line.data(), line.size());
    return rc;
}

void vn_secret_blank(char *arg)
{
    if (arg)
        memset(arg, 'x', strlen(arg));
}

int vn_secret_take(char *value, vn_string *secret, const char *name)
{
    if (syserr_nil(3, value, secret, name))
        return 1;
    if (strcmp(value, VN_SECRET_STDIN) == 0)
        return vn_secret_read_line(secret, name);
    if (secret->text)
        return syserr("output string is not empty");
    int rc = vn_string_copy(secret, value, strlen(value)) ? syserr("out of memory") : 0;
    vn_secret_blank(value);
    return rc;
}
