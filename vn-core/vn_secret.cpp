#include "vn_secret.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vn_error.h"

int vn_secret_read_bytes(char *out, size_t capacity, size_t *length, bool *more)
{
    *length = 0;
    *more = false;
    bool any = false;
    for (;;) {
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return any ? 0 : 1;
        if (c == '\n')
            return 0;
        any = true;
        if (*length < capacity)
            out[(*length)++] = c;
        else
            *more = true;
    }
}

int vn_secret_read_line(vn_string *secret, const char *name)
{
    if (syserr_nil(2, secret, name))
        return 1;
    if (secret->text)
        return syserr("output string is not empty");
    char line[VN_SECRET_MAX];
    size_t length = 0;
    bool more = false;
    int rc = 0;
    if (vn_secret_read_bytes(line, sizeof line, &length, &more)) {
        fprintf(stderr, "Missing the value of %s on standard input.\n", name);
        rc = syserr("failed to read secret from standard input -- %s", name);
    } else if (more) {
        fprintf(stderr, "The value of %s on standard input is too long.\n", name);
        rc = syserr("failed on secret length -- %s", name);
    } else {
        if (length > 0 && line[length - 1] == '\r')
            length--;
        if (vn_string_copy(secret, line, length))
            rc = syserr("out of memory");
    }
    explicit_bzero(line, sizeof line);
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
