// cmdline_watch: what an unprivileged local user sees of the passwords in
// the process list. Reads "SECRET<TAB>SCOPE" lines on standard input up to
// an empty line, becomes uid/gid 65534 when started as root, says
// "watching as uid N", then reads every process's /proc/PID/cmdline over
// and over until its standard input ends, and prints each command line
// that held a secret (and, when the secret's SCOPE is not empty, also
// SCOPE: a secret shared with programs of other checkouts counts only in
// our own), then "scans N".
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

bool read_line(std::string *line)
{
    line->clear();
    char c;
    while (read(0, &c, 1) == 1) {
        if (c == '\n')
            return true;
        *line += c;
    }
    return false;
}

std::string cmdline_of(const char *pid)
{
    std::string path = std::string("/proc/") + pid + "/cmdline";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(n));
    close(fd);
    for (char &c : text)
        if (c == '\0')
            c = ' ';
    return text;
}

bool input_ended()
{
    pollfd p{0, POLLIN, 0};
    return poll(&p, 1, 0) > 0;  // nothing more is written: readable means end of input
}

}  // namespace

int main()
{
    std::vector<std::pair<std::string, std::string>> secrets;
    std::string line;
    while (read_line(&line) && !line.empty()) {
        size_t tab = line.find('\t');
        secrets.emplace_back(line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1));
    }
    if (getuid() == 0 && (setgroups(0, nullptr) || setgid(65534) || setuid(65534))) {
        perror("setuid");
        return 1;
    }
    printf("watching as uid %u\n", unsigned(getuid()));
    fflush(stdout);
    std::set<std::string> seen;
    unsigned long scans = 0;
    while (!input_ended()) {
        DIR *d = opendir("/proc");
        if (!d)
            return 1;
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9')
                continue;
            std::string text = cmdline_of(e->d_name);
            for (const auto &[secret, scope] : secrets)
                if (text.find(secret) != std::string::npos && (scope.empty() || text.find(scope) != std::string::npos))
                    seen.insert(text);
        }
        closedir(d);
        scans++;
    }
    for (const auto &text : seen)
        printf("seen: %s\n", text.c_str());
    printf("scans %lu\n", scans);
    return 0;
}
