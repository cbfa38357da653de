#include "vn_syslog.h"

#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

int vn_syslog_init_cb(vn_syslog **obj, vn_syslog_cb sink, void *user)
{
    if (!obj || *obj || !sink)
        return 1;
    auto *p = static_cast<vn_syslog *>(calloc(1, sizeof(vn_syslog)));
    if (!p)
        return 1;
    if (vn_lock_init(&p->lock) || vn_buffer_init(&p->line, 0)) {
        vn_lock_deit(&p->lock);
        free(p);
        return 1;
    }
    p->sink = sink;
    p->user = user;
    *obj = p;
    return 0;
}

int vn_syslog_init_path(vn_syslog **obj, const char *path)
{
    if (!obj || *obj)
        return 1;
    vn_syslog *p = nullptr;
    if (vn_syslog_init_cb(&p, vn_syslog_file_log, nullptr))
        return 1;
    p->user = p;
    if (!path) {
        p->file = stderr;
        if (vn_string_copy(&p->name, "stderr", 6)) {
            vn_syslog_deit(&p);
            return 1;
        }
    } else {
        // realpath needs the file to exist: create it first (append mode).
        FILE *f = fopen(path, "a");
        char resolved[4096];
        if (!f || !realpath(path, resolved) || vn_string_copy(&p->name, resolved, strlen(resolved))) {
            if (f)
                fclose(f);
            vn_syslog_deit(&p);
            return 1;
        }
        p->file = f;
    }
    *obj = p;
    return 0;
}

int vn_syslog_deit(vn_syslog **obj)
{
    if (!obj || !*obj)
        return 1;
    vn_syslog *p = *obj;
    if (p->file && p->file != stderr)
        fclose(p->file);
    vn_string_free(&p->name);
    vn_buffer_deit(&p->line);
    vn_lock_deit(&p->lock);
    free(p);
    *obj = nullptr;
    return 0;
}

int vn_syslog_lock(vn_syslog *obj)
{
    return obj ? vn_lock_acquire(obj->lock.mutex) : 1;
}

int vn_syslog_unlock(vn_syslog *obj)
{
    return obj ? vn_lock_release(obj->lock.mutex) : 1;
}

int vn_syslog_reset(vn_syslog *obj)
{
    if (!obj)
        return 1;
    obj->line->length = 0;
    return 0;
}

int vn_syslog_write_va(vn_syslog *obj, const char *format, va_list args)
{
    return obj ? vn_buffer_vprint(obj->line, format, args) : 1;
}

int vn_syslog_write(vn_syslog *obj, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = vn_syslog_write_va(obj, format, args);
    va_end(args);
    return rc;
}

int vn_syslog_callback(vn_syslog *obj, unsigned level)
{
    if (!obj || obj->line->length == 0)
        return 1;
    obj->sink(reinterpret_cast<const char *>(obj->line->data), obj->line->length, obj->user, level);
    return 0;
}

int vn_syslog_log(vn_syslog *obj, unsigned level, const char *format, ...)
{
    if (!obj || vn_syslog_lock(obj))
        return 1;
    vn_syslog_reset(obj);
    va_list args;
    va_start(args, format);
    int rc = vn_syslog_write_va(obj, format, args);
    va_end(args);
    if (rc == 0)
        vn_syslog_callback(obj, level);
    if (vn_syslog_unlock(obj))
        return 1;
    return rc;
}

int vn_syslog_set_callback(vn_syslog *obj, vn_syslog_cb sink, void *user)
{
    if (!obj || !sink || vn_syslog_lock(obj))
        return 1;
    obj->sink = sink;
    obj->user = user;
    return vn_syslog_unlock(obj);
}

void vn_syslog_stdout_cb(const char *text, uint64_t length, void *, unsigned level)
{
    fwrite(text, 1, length, level == 0 ? stderr : stdout);
}

void vn_syslog_stderr_cb(const char *text, uint64_t length, void *, unsigned)
{
    fwrite(text, 1, length, stderr);
}

void vn_syslog_syslog_cb(const char *text, uint64_t, void *, unsigned)
{
    syslog(LOG_USER | LOG_INFO, "%s", text);
}

void vn_syslog_file_log(const char *text, uint64_t length, void *user, unsigned)
{
    auto *obj = static_cast<vn_syslog *>(user);
    if (!obj || !obj->file)
        return;
    fwrite(text, 1, length, obj->file);
    fflush(obj->file);
}

void vn_syslog_empty_cb(const char *, uint64_t, void *, unsigned) {}

int vn_stream_init(vn_stream **stream)
{
    if (!stream || *stream)
        return 1;
    auto *p = static_cast<vn_stream *>(calloc(1, sizeof(vn_stream)));
    if (!p)
        return 1;
    if (vn_buffer_init(&p->buffer, 0) || vn_lock_init(&p->lock)) {
        vn_buffer_deit(&p->buffer);
        free(p);
        return 1;
    }
    *stream = p;
    return 0;
}

int vn_stream_deit(vn_stream **stream)
{
    if (!stream || !*stream)
        return 1;
    vn_buffer_deit(&(*stream)->buffer);
    vn_lock_deit(&(*stream)->lock);
    free(*stream);
    *stream = nullptr;
    return 0;
}

int vn_stream_log(vn_stream *stream, const char *format, ...)
{
    if (!stream)
        return 1;
    vn_lock_guard guard(stream->lock.mutex);
    if (!guard.held())
        return 1;
    va_list args;
    va_start(args, format);
    int rc = vn_buffer_vprint(stream->buffer, format, args);
    va_end(args);
    return rc;
}

int vn_stream_siphon(vn_stream *stream, vn_string *out)
{
    if (!stream || !out)
        return 1;
    vn_lock_guard guard(stream->lock.mutex);
    if (!guard.held() || stream->buffer->length == 0)
        return 1;
    vn_string copy{};
    if (vn_string_copy(&copy, reinterpret_cast<const char *>(stream->buffer->data), stream->buffer->length))
        return 1;
    vn_string_free(out);
    *out = copy;
    stream->buffer->length = 0;
    return 0;
}

int vn_stream_reset(vn_stream *stream)
{
    if (!stream)
        return 1;
    stream->buffer->length = 0;
    return 0;
}
