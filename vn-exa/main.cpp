// vn_exa: the examiner's command-line tool. One invocation runs one command:
// mount, umount, cache, active, stop or hash.
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstring>

#include "vn_common.h"
#include "vn_error.h"
#include "vn_exa_hash.h"
#include "vn_fcache.h"
#include "vn_fuse.h"
#include "vn_fuse_re.h"
#include "vn_platform.h"
#include "vn_url.h"

namespace {

const char *const HELP_LINES = "Consult manual page for addition details.\n"
                               "vn_exa mount  -s <subject> -t <target> -m <mount-path> --daemon\n"
                               "vn_exa mount  -s <subject> -t <target> -m <mount-path>\n"
                               "vn_exa umount -s <subject> -t <target>\n"
                               "vn_exa cache\n"
                               "vn_exa cache  -s <subject>\n"
                               "vn_exa cache  --json\n"
                               "vn_exa cache  -s <subject> --json\n"
                               "vn_exa active\n"
                               "vn_exa active --json\n"
                               "vn_exa stop   -s <subject>\n";

void banner()
{
    printf("Varnel %s Examiner %s\n", vn_platform_name(), VN_EXA_VERSION);
}

bool is(const char *word, const char *name)
{
    return strncmp(word, name, strlen(name)) == 0;
}

// Whether the cache holds a subject at the URL's address and port.
bool holds_subject(vn_fcache *cache, const vn_string &subject)
{
    vn_url *url = nullptr;
    vn_string host{};
    bool found = vn_url_init(&url, subject.text, subject.length) == 0 && vn_subject_url_to_name(cache, url, &host) == 0;
    vn_url_deit(&url);
    vn_string_free(&host);
    return found;
}

// The cache a command works in: the configuration's "subject_cache", else
// the coordinator's; a subject URL named by a command that the
// coordinator's does not hold is a direct subject when vn_ace's records
// hold it (so that imaging jobs reach direct subjects too).
int open_cache(vn_option *o, vn_fcache **cache)
{
    if (o->subject_cache.text)
        return vn_fcache_init(cache, &o->subject_cache);
    if (vn_fcache_init(cache, nullptr))
        return 1;
    const char *word = o->command.text;
    bool names_one =
        word && (is(word, "mount") || is(word, "umount") || is(word, "stop") || is(word, "hash") || is(word, "cache"));
    struct stat st {};
    if (!names_one || !o->subject.text || !strchr(o->subject.text, ':') || !strchr(o->subject.text, '/') ||
        lstat(VN_EXA_DIRECT_CACHE, &st) != 0 || !S_ISDIR(st.st_mode) || holds_subject(*cache, o->subject))
        return 0;
    vn_fcache *direct = nullptr;
    if (vn_fcache_init2(&direct, VN_EXA_DIRECT_CACHE) == 0 && holds_subject(direct, o->subject)) {
        vn_fcache_deit(cache);
        *cache = direct;
        return 0;
    }
    vn_fcache_deit(&direct);
    return 0;
}

int dispatch(vn_option *options, vn_fcache *cache)
{
    const char *word = options->command.text;
    if (is(word, "mount"))
        return vn_fuse_mount(options, cache);
    if (is(word, "umount"))
        return vn_fuse_umount(options, cache);
    if (is(word, "cache"))
        return vn_fuse_cache(options, cache);
    if (is(word, "active"))
        return options->json ? vn_fuse_active_json(options, cache) : vn_fuse_active_csv(options, cache);
    if (is(word, "stop"))
        return vn_fuse_stop(options, cache);
    if (is(word, "hash"))
        return vn_exa_hash(options, cache);
    fprintf(stderr, "Invalid command -- %s; specify -h or --help for available commands and usage.\n", word);
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    struct utsname system {};
    if (uname(&system)) {
        fputs("Failed to get uname information.\n", stderr);
        return 1;
    }
    vn_option *options = nullptr;
    if (vn_option_init(&options, argc, argv)) {
        fputs("Failed to parse command line arguments.\n", stderr);
        return 1;
    }
    vn_fcache *cache = nullptr;
    int rc = 1;
    if (vn_option_load_config(options)) {
        fputs("Failed to load configuration file.\n", stderr);
    } else if (open_cache(options, &cache)) {
        fputs("Failed to create file cache object.\n", stderr);
    } else if (options->help) {
        banner();
        fputs(HELP_LINES, stdout);
        rc = 0;
    } else if (vn_syslog_deit(&syserr),
               vn_syslog_init_cb(&syserr, options->verbose ? vn_syslog_stderr_cb : vn_syslog_empty_cb, nullptr)) {
        fputs("Failed to route diagnostic output.\n", stderr);
    } else {
        const char *word = options->command.text;
        if (!word || !(is(word, "cache") || is(word, "active") || is(word, "hash"))) {
            banner();
            fflush(stdout);
        }
        if (!word)
            fputs("Missing command; specify -h or --help for available commands and usage.\n", stderr);
        else
            rc = dispatch(options, cache);
    }
    fflush(stdout);
    vn_fcache_deit(&cache);
    vn_option_deit(&options);
    vn_syslog_deit(&syserr);
    return vn_fuserr ? vn_fuserr : rc;
}
