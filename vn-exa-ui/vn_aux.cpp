#include "vn_aux.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "civetweb.h"
#include "vn_error.h"
#include "vn_fcache.h"
#include "vn_misc.h"

int vn_find_path(const char *name, std::string &path)
{
    if (!name)
        return syserr("out of memory");
    vn_string found = {};
    if (vn_getenv_path(name, &found))
        return 1;
    path = vn_escape(std::string(found.text, found.length));
    vn_string_free(&found);
    return 0;
}

std::string vn_escape(const std::string &text)
{
    if (text.empty())
        return "''";
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        if (c == '\n') {
            out += "'\n'";
        } else {
            out += '\\';
            out += c;
        }
    }
    return out;
}

std::string vn_unescape(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\')
            continue;
        // The two forms vn_escape writes in quotes: '' and '\n'.
        if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
            i++;
            continue;
        }
        if (text[i] == '\'' && i + 2 < text.size() && text[i + 1] == '\n' && text[i + 2] == '\'') {
            out += '\n';
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

bool vn_coord_check_pid_at(const char *state_root)
{
    vn_fcache *cache = nullptr;
    if (vn_fcache_init2(&cache, state_root)) {
        syserr("failed to create fcache object");
        return false;
    }
    bool running = false;
    if (vn_fcache_push_dir2(cache, "manager")) {
        syserr("failed to push directory -- %s", "manager");
    } else {
        vn_string file = {};
        if (vn_fcache_filename2(cache, "pid", &file)) {
            syserr("failed to get file -- %s", "pid");
        } else {
            struct stat st;
            pid_t pid = 0;
            if (lstat(file.text, &st) == 0 && vn_query_pid(&file, &pid) == 0)
                running = kill(pid, 0) == 0;
            vn_string_free(&file);
        }
        if (vn_fcache_pop_dir_(cache, 0))
            syserr("failed to pop directory -- %s", "manager");
    }
    vn_fcache_deit(&cache);
    return running;
}

bool vn_coord_check_pid()
{
    return vn_coord_check_pid_at(VN_FCACHE_STATE_ROOT);
}

int vn_test_connect(const std::string &address)
{
    size_t colon = address.rfind(':');
    if (colon == std::string::npos)
        return syserr("invalid port");
    std::string host = address.substr(0, colon);
    std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    int fd = -1;
    if (vn_connect_socket(&fd, host.c_str(), port.c_str(), 1000))
        return 1;
    close(fd);
    return 0;
}

std::string vn_trim_right(const std::string &text)
{
    size_t end = text.find_last_not_of(" \t\r\n\v\f");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}
