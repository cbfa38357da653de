#include "vn_error.h"

#include <cerrno>
#include <cstring>

vn_syslog *syserr = nullptr;

static int ensure_syserr()
{
    if (syserr)
        return 0;
    return vn_syslog_init_path(&syserr, nullptr);
}

static void compose(bool with_errno, int saved_errno, const char *file, const char *function, unsigned line,
                    const char *format, va_list args)
{
    if (ensure_syserr() || vn_syslog_lock(syserr))
        return;
    vn_syslog_reset(syserr);
    bool ok = vn_syslog_write(syserr, "[syserr]: %s (%s:%d); ", file, function, int(line)) == 0 &&
              vn_syslog_write_va(syserr, format, args) == 0 && vn_syslog_write(syserr, ".\n") == 0;
    if (ok && with_errno && saved_errno != 0) {
        ok = vn_syslog_write(syserr, "[syserr]: -> Error Number: %d\n", saved_errno) == 0;
        const char *description = strerror(saved_errno);
        if (ok && description && *description)
            ok = vn_syslog_write(syserr, "[syserr]: -> Description: %s\n", description) == 0;
    }
    if (ok)
        vn_syslog_callback(syserr, VN_LOG_DIAGNOSTIC);
    vn_syslog_unlock(syserr);
}

int syserr_msg_log(const char *file, const char *function, unsigned line, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    compose(false, 0, file, function, line, format, args);
    va_end(args);
    return 1;
}

int syserr_win_log(const char *file, const char *function, unsigned line, const char *format, ...)
{
    int saved_errno = errno;  // logging itself may change errno
    va_list args;
    va_start(args, format);
    compose(true, saved_errno, file, function, line, format, args);
    va_end(args);
    errno = saved_errno;
    return 1;
}

int syserr_nil_log(const char *file, const char *function, unsigned line, int count, ...)
{
    va_list args;
    va_start(args, count);
    int position = 0;
    for (int i = 1; i <= count; i++) {
        if (!va_arg(args, const void *)) {
            position = i;
            break;
        }
    }
    va_end(args);
    if (position == 0)
        return 0;
    if (ensure_syserr() == 0)
        vn_syslog_log(syserr, VN_LOG_DIAGNOSTIC, "[syserr]: %s (%s:%d); detected invalid reference for argument %d.\n",
                      file, function, int(line), position);
    return 1;
}
