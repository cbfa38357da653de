#include "vn_tool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vn_error.h"
#include "vn_misc.h"
#include "vn_secret.h"

int vn_tool_parse(int argc, char **argv, const std::vector<vn_tool_option> &table, vn_tool_args *args)
{
    for (int i = 1; i < argc; i++) {
        std::string word = argv[i];
        if (word.size() > 1 && word[0] == '-') {
            const vn_tool_option *match = nullptr;
            for (const auto &o : table)
                if (word == o.short_name || word == o.long_name)
                    match = &o;
            if (!match) {
                fprintf(stderr, "Invalid option -- %s.\n", word.c_str());
                return 1;
            }
            if (args->has(match->long_name)) {
                fprintf(stderr, "Option %s,%s is given twice.\n", match->short_name, match->long_name);
                return 1;
            }
            std::string value;
            if (match->value) {
                if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                    fprintf(stderr, "Missing value of %s,%s.\n", match->short_name, match->long_name);
                    return 1;
                }
                value = argv[++i];
                if (match->secret)
                    vn_secret_blank(argv[i]);
            }
            args->values[match->long_name] = value;
            args->order.push_back(match->long_name);
        } else if (args->command.empty() && !word.empty()) {
            args->command = word;
        } else {
            fprintf(stderr, "Invalid argument -- '%s'.\n", word.c_str());
            return 1;
        }
    }
    return 0;
}

int vn_tool_read_secrets(vn_tool_args *args, const std::vector<const char *> &names)
{
    // Command-line order: the caller writes the lines in the order it wrote
    // the options.
    for (const std::string &option : args->order) {
        bool secret = false;
        for (const char *name : names)
            secret = secret || option == name;
        auto it = args->values.find(option);
        if (!secret || it->second != VN_SECRET_STDIN)
            continue;
        vn_string line{};
        if (vn_secret_read_line(&line, option.c_str()))
            return 1;
        it->second.assign(line.text ? line.text : "", line.length);
        if (line.text)
            explicit_bzero(line.text, line.length);
        vn_string_free(&line);
    }
    return 0;
}

bool vn_tool_valid_name(const std::string &name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (unsigned char c : name)
        if (c == '/' || c < 0x20 || c == 0x7f)
            return false;
    return true;
}

int vn_tool_make_dir(const std::string &path, mode_t mode)
{
    if (mkdir(path.c_str(), mode) == 0) {
        if (chmod(path.c_str(), mode))  // whatever the umask
            return syserr_win("failed to set mode of directory -- %s", path.c_str());
        return 0;
    }
    if (errno != EEXIST)
        return syserr_win("failed to create directory -- %s", path.c_str());
    struct stat st;
    if (lstat(path.c_str(), &st) || !S_ISDIR(st.st_mode))
        return syserr("not a directory -- %s", path.c_str());
    return 0;
}

int vn_tool_state_dir(const char *name, std::string *path)
{
    std::string dir = std::string(VN_TOOL_STATE_ROOT) + "/" + name;
    if (vn_tool_make_dir("/var/lib", 0755) || vn_tool_make_dir(VN_TOOL_STATE_ROOT, 0755) || vn_tool_make_dir(dir, 0755))
        return 1;
    *path = dir;
    return 0;
}

int vn_tool_write_file(const std::string &path, const std::string &content, mode_t mode)
{
    if (vn_write_file_atomic(path.c_str(), content.data(), content.size(), mode))
        return syserr_win("failed to replace file -- %s", path.c_str());
    return 0;
}

int vn_tool_read_file(const std::string &path, std::string *content)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return syserr_win("failed to open file -- %s", path.c_str());
    content->clear();
    char buffer[8192];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return syserr_win("failed to read file -- %s", path.c_str());
        }
        if (n == 0)
            break;
        content->append(buffer, size_t(n));
    }
    close(fd);
    return 0;
}

bool vn_tool_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int vn_tool_json_text(vn_json_obj *obj, std::string *text)
{
    char *data = nullptr;
    uint64_t length = 0;
    if (vn_json_obj_encode_(obj, &data, &length))
        return syserr("failed to encode object");
    text->assign(data, length ? length - 1 : 0);
    free(data);
    return 0;
}

int vn_tool_json_print(vn_json_obj *obj)
{
    std::string text;
    if (vn_tool_json_text(obj, &text))
        return 1;
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout))
        return syserr("failed to write standard output");
    return 0;
}

int vn_tool_json_parse(const std::string &text, vn_json_obj **obj)
{
    return vn_json_obj_decode(obj, text.c_str(), text.size() + 1);
}

int vn_tool_json_save(vn_json_obj *obj, const std::string &path, mode_t mode)
{
    std::string text;
    if (vn_tool_json_text(obj, &text))
        return 1;
    return vn_tool_write_file(path, text, mode);
}

std::string vn_tool_json_str(vn_json_obj *obj, const char *key)
{
    const char *text = nullptr;
    uint64_t length = 0;
    if (!obj || vn_json_obj_get_string(obj, key, &text, &length) || !text)
        return {};
    return std::string(text, length);
}

int vn_tool_lock::acquire(const std::string &path, bool wait)
{
    release();
    int f = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (f < 0)
        return syserr_win("failed to open lock file -- %s", path.c_str());
    int rc;
    while ((rc = flock(f, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    if (rc) {
        int e = errno;
        close(f);
        if (e == EWOULDBLOCK)
            return 1;
        errno = e;
        return syserr_win("failed to lock file -- %s", path.c_str());
    }
    fd = f;
    return 0;
}

void vn_tool_lock::release()
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

bool vn_tool_locked(const std::string &path)
{
    int f = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (f < 0)
        return false;
    bool held = flock(f, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(f);
    return held;
}

int vn_tool_run(const std::vector<std::string> &argv, std::string *output, int *status)
{
    *status = -1;
    output->clear();
    if (argv.empty())
        return syserr("invalid parameter");
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC))
        return syserr_win("failed to create pipe");
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        return syserr_win("failed to fork");
    }
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, 0);
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipefd[1]);
    char buffer[4096];
    for (;;) {
        ssize_t n = read(pipefd[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        output->append(buffer, size_t(n));
    }
    close(pipefd[0]);
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0) {
        if (errno != EINTR)
            return syserr_win("failed to wait for process -- %s", argv[0].c_str());
    }
    if (!WIFEXITED(ws))
        return syserr("program ended by a signal -- %s", argv[0].c_str());
    *status = WEXITSTATUS(ws);
    if (*status == 127)
        return syserr("failed to run program -- %s", argv[0].c_str());
    return *status ? 1 : 0;
}

int vn_tool_find(const char *name, std::string *path)
{
    vn_string found{};
    if (vn_getenv_path(name, &found))
        return 1;
    path->assign(found.text, found.length);
    vn_string_free(&found);
    return 0;
}

unsigned long long vn_tool_system_time()
{
    uint64_t t = 0;
    vn_get_system_time(&t);
    return t;
}

std::string vn_tool_date()
{
    char *text = nullptr;
    uint64_t length = 0;
    if (vn_get_system_date(&text, &length))
        return {};
    std::string s(text, length);
    free(text);
    return s;
}

int vn_tool_route_syserr(bool verbose)
{
    vn_syslog_deit(&syserr);
    return vn_syslog_init_cb(&syserr, verbose ? vn_syslog_stderr_cb : vn_syslog_empty_cb, nullptr);
}

void vn_tool_end_syserr()
{
    vn_syslog_deit(&syserr);
}

int vn_tool_begin(int argc, char **argv, const std::vector<vn_tool_option> &table,
                  const std::vector<const char *> &secrets, void (*usage)(), int failure, vn_tool_args *args)
{
    vn_tool_route_syserr(false);
    if (vn_tool_parse(argc, argv, table, args) || (!secrets.empty() && vn_tool_read_secrets(args, secrets)))
        return failure;
    if (args->has("--verbose"))
        vn_tool_route_syserr(true);
    if (args->has("--help")) {
        usage();
        return 0;
    }
    if (args->command.empty()) {
        fprintf(stderr, "Missing command; specify -h or --help for available commands and usage.\n");
        return failure;
    }
    return -1;
}

int vn_tool_unknown_command(const std::string &command, int failure)
{
    fprintf(stderr, "Invalid command -- %s; specify -h or --help for available commands and usage.\n", command.c_str());
    return failure;
}
