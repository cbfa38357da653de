#include "vn_error.h"

#include <cerrno>
#include <cstring>
#include <mutex>

vn_syslog *syserr = nullptr;

// The log, created at the first report when the program set none: two
// threads reporting first at once create it once.
static vn_syslog *ensure_syserr()
{
    vn_syslog *log = __atomic_load_n(&syserr, __ATOMIC_ACQUIRE);
    if (log)
        return log;
    static std::mutex creating;
    std::lock_guard<std::mutex> guard(creating);
    log = __atomic_load_n(&syserr, __ATOMIC_ACQUIRE);
    if (!log && vn_syslog_init_path(&log, nullptr) == 0)
        __atomic_store_n(&syserr, log, __ATOMIC_RELEASE);
    return log;
}

static void compose(bool with_errno, int saved_errno, const char *file, const char *function, unsigned line,
                    const char *format, va_list args)
{
    vn_syslog *log = ensure_syserr();
    if (!log || vn_syslog_lock(log))
        return;
    vn_syslog_reset(log);
    bool ok = vn_syslog_write(log, "[syserr]: %s (%s:%d); ", file, function, int(line)) == 0 &&
              vn_syslog_write_va(log, format, args) == 0 && vn_syslog_write(log, ".\n") == 0;
    if (ok && with_errno && saved_errno != 0) {
        ok = vn_syslog_write(log, "[syserr]: -> Error Number: %d\n", saved_errno) == 0;
        const char *description = strerror(saved_errno);
        if (ok && description && *description)
            ok = vn_syslog_write(log, "[syserr]: -> Description: %s\n", description) == 0;
    }
    if (ok)
        vn_syslog_callback(log, VN_LOG_DIAGNOSTIC);
    vn_syslog_unlock(log);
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
    if (vn_syslog *log = ensure_syserr())
        vn_syslog_log(log, VN_LOG_DIAGNOSTIC, "[syserr]: %s (%s:%d); detected invalid reference for argument %d.\n",
                      file, function, int(line), position);
    return 1;
}
