#include "vn_fuse.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "vn_common.h"
#include "vn_error.h"
#include "vn_json.h"
#include "vn_misc.h"
#include "vn_pwd.h"
#include "vn_secret.h"
#include "vn_settings.h"

// ---------------------------------------------------------------- options

namespace {

enum : int {
    KEY_HELP,
    KEY_VERBOSE,
    KEY_DAEMON,
    KEY_JSON,
    KEY_RAW,
    KEY_WAIT_SHORT,
    KEY_WAIT_LONG,
    KEY_CONFIG_SHORT,
    KEY_CONFIG_LONG,
    KEY_USERNAME_SHORT,
    KEY_USERNAME_LONG,
    KEY_PASSWORD_SHORT,
    KEY_PASSWORD_LONG,
    KEY_SUBJECT_SHORT,
    KEY_SUBJECT_LONG,
    KEY_TARGET_SHORT,
    KEY_TARGET_LONG,
    KEY_MOUNT_SHORT,
    KEY_MOUNT_LONG,
    KEY_ALGORITHMS_SHORT,
    KEY_ALGORITHMS_LONG,
    KEY_OFFSET,
    KEY_LENGTH,
    KEY_CHUNKS,
};

// A template ending in a space takes its value from the next argument or
// straight after the option ("-w5000", "--wait5000").
const fuse_opt option_list[] = {
    FUSE_OPT_KEY("-h", KEY_HELP),
    FUSE_OPT_KEY("--help", KEY_HELP),
    FUSE_OPT_KEY("-v", KEY_VERBOSE),
    FUSE_OPT_KEY("--verbose", KEY_VERBOSE),
    FUSE_OPT_KEY("-d", KEY_DAEMON),
    FUSE_OPT_KEY("--daemon", KEY_DAEMON),
    FUSE_OPT_KEY("-j", KEY_JSON),
    FUSE_OPT_KEY("--json", KEY_JSON),
    FUSE_OPT_KEY("-r", KEY_RAW),
    FUSE_OPT_KEY("--raw", KEY_RAW),
    FUSE_OPT_KEY("-w ", KEY_WAIT_SHORT),
    FUSE_OPT_KEY("--wait ", KEY_WAIT_LONG),
    FUSE_OPT_KEY("-c ", KEY_CONFIG_SHORT),
    FUSE_OPT_KEY("--config ", KEY_CONFIG_LONG),
    FUSE_OPT_KEY("-u ", KEY_USERNAME_SHORT),
    FUSE_OPT_KEY("--username ", KEY_USERNAME_LONG),
    FUSE_OPT_KEY("-p ", KEY_PASSWORD_SHORT),
    FUSE_OPT_KEY("--password ", KEY_PASSWORD_LONG),
    FUSE_OPT_KEY("-s ", KEY_SUBJECT_SHORT),
    FUSE_OPT_KEY("--subject ", KEY_SUBJECT_LONG),
    FUSE_OPT_KEY("-t ", KEY_TARGET_SHORT),
    FUSE_OPT_KEY("--target ", KEY_TARGET_LONG),
    FUSE_OPT_KEY("-m ", KEY_MOUNT_SHORT),
    FUSE_OPT_KEY("--mount ", KEY_MOUNT_LONG),
    FUSE_OPT_KEY("-a ", KEY_ALGORITHMS_SHORT),
    FUSE_OPT_KEY("--algorithms ", KEY_ALGORITHMS_LONG),
    FUSE_OPT_KEY("--offset ", KEY_OFFSET),
    FUSE_OPT_KEY("--length ", KEY_LENGTH),
    FUSE_OPT_KEY("--chunks ", KEY_CHUNKS),
    FUSE_OPT_END,
};

// Stores a text value; an empty value or a repeated option fails.
int store(vn_string *field, const char *value)
{
    size_t n = strlen(value);
    if (n == 0 || field->text)
        return 1;
    return vn_string_copy(field, value, n);
}

// Adds one option to a comma-separated option text, escaping "\" and ","
// as the FUSE option parser expects.
void add_escaped(std::string *opts, const char *option, const char *value)
{
    if (!opts->empty())
        *opts += ',';
    *opts += option;
    for (const char *p = value; *p; p++) {
        if (*p == '\\' || *p == ',')
            *opts += '\\';
        *opts += *p;
    }
}

// Overwrites a password given on the command line in the process's own
// argument strings once it has been copied, so that it does not stay
// readable in the process list (/proc/PID/cmdline) for the life of a mount.
void scrub_password(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        char *a = argv[i];
        if (strcmp(a, "--") == 0)
            break;
        size_t prefix = 0;
        if (strncmp(a, "--password", 10) == 0)
            prefix = 10;
        else if (strncmp(a, "-p", 2) == 0)
            prefix = 2;
        else
            continue;
        if (a[prefix] != '\0')
            memset(a + prefix, 'x', strlen(a + prefix));
        else if (i + 1 < argc)
            memset(argv[i + 1], 'x', strlen(argv[i + 1]));
    }
}

// A byte count: decimal digits and an optional K, M, G or T (powers of 1024).
int byte_count(const char *text, uint64_t *value)
{
    uint64_t v = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (v > (UINT64_MAX - 9) / 10)
            return 1;
        v = v * 10 + uint64_t(*p - '0');
    }
    if (p == text)
        return 1;
    static const char units[] = "KMGT";
    const char *unit = *p ? strchr(units, *p) : nullptr;
    if (*p && (!unit || p[1]))
        return 1;
    for (int shift = unit ? 10 * int(unit - units + 1) : 0; shift > 0; shift -= 10) {
        if (v > (UINT64_MAX >> 10))
            return 1;
        v <<= 10;
    }
    *value = v;
    return 0;
}

// A byte count option given once.
int store_count(uint64_t *field, int *given, const char *value, const char *name)
{
    if (*given || byte_count(value, field)) {
        syserr("invalid %s argument -- '%s'", name, value);
        return -1;
    }
    *given = 1;
    return 1;
}

}  // namespace

int vn_option_parser(void *data, const char *arg, int key, fuse_args *)
{
    auto *o = static_cast<vn_option *>(data);
    auto value_of = [arg](size_t prefix) { return strlen(arg) >= prefix ? arg + prefix : ""; };
    switch (key) {
    case KEY_HELP: o->help = 1; return 1;
    case KEY_VERBOSE: o->verbose = 1; return 1;
    case KEY_DAEMON: o->daemon = 1; return 1;
    case KEY_JSON: o->json = 1; return 1;
    case KEY_RAW: o->raw = 1; return 1;
    case KEY_WAIT_SHORT:
    case KEY_WAIT_LONG: {
        const char *value = value_of(key == KEY_WAIT_SHORT ? 2 : 6);
        int32_t wait = 0;
        if (!*value || str_int32(value, strlen(value), &wait)) {
            syserr("failed to convert wait argument to integer -- '%s'", value);
            return -1;
        }
        o->wait = wait < VN_EXA_WAIT_MIN ? VN_EXA_WAIT_MIN : wait > VN_EXA_WAIT_MAX ? VN_EXA_WAIT_MAX : wait;
        return 1;
    }
    case KEY_CONFIG_SHORT:
    case KEY_CONFIG_LONG: {
        const char *value = value_of(key == KEY_CONFIG_SHORT ? 2 : 8);
        if (!*value || o->config.text || vn_exa_absolute_path(&o->config, value)) {
            syserr("failed to copy configuration path -- %s", value);
            return -1;
        }
        return 1;
    }
    case KEY_MOUNT_SHORT:
    case KEY_MOUNT_LONG: {
        const char *value = value_of(key == KEY_MOUNT_SHORT ? 2 : 7);
        if (!*value || o->mount.text || vn_exa_absolute_path(&o->mount, value)) {
            syserr("failed to resolved mount path argument -- '%s'", value);
            return -1;
        }
        return 1;
    }
    case KEY_USERNAME_SHORT:
    case KEY_USERNAME_LONG: {
        const char *value = value_of(key == KEY_USERNAME_SHORT ? 2 : 10);
        if (store(&o->username, value)) {
            syserr("failed to duplicate username argument -- '%s'", value);
            return -1;
        }
        return 1;
    }
    case KEY_PASSWORD_SHORT:
    case KEY_PASSWORD_LONG: {
        const char *value = value_of(key == KEY_PASSWORD_SHORT ? 2 : 10);
        // "-p -": the next line of standard input (vn_secret.h).
        bool failed =
            strcmp(value, VN_SECRET_STDIN) == 0
                ? o->password.text || vn_secret_read_line(&o->password, "--password") || o->password.length == 0
                : store(&o->password, value) != 0;
        if (failed) {
            // The password itself never goes into a diagnostic.
            syserr("failed to duplicate password argument -- '%s'", "********");
            return -1;
        }
        return 1;
    }
    case KEY_SUBJECT_SHORT:
    case KEY_SUBJECT_LONG: {
        const char *value = value_of(key == KEY_SUBJECT_SHORT ? 2 : 9);
        if (store(&o->subject, value)) {
            syserr("failed to duplicate subject argument -- '%s'", value);
            return -1;
        }
        return 1;
    }
    case KEY_TARGET_SHORT:
    case KEY_TARGET_LONG: {
        const char *value = value_of(key == KEY_TARGET_SHORT ? 2 : 8);
        if (store(&o->target, value)) {
            syserr("failed to duplicate target argument -- '%s'", value);
            return -1;
        }
        return 1;
    }
    case KEY_ALGORITHMS_SHORT:
    case KEY_ALGORITHMS_LONG: {
        const char *value = value_of(key == KEY_ALGORITHMS_SHORT ? 2 : 12);
        if (store(&o->algorithms, value)) {
            syserr("failed to duplicate algorithms argument -- '%s'", value);
            return -1;
        }
        return 1;
    }
    case KEY_OFFSET: return store_count(&o->offset, &o->has_offset, value_of(8), "offset");
    case KEY_LENGTH: return store_count(&o->length, &o->has_length, value_of(8), "length");
    case KEY_CHUNKS: {
        int given = o->chunk_file.text || o->chunk_file_next;
        if (store_count(&o->chunk, &given, value_of(8), "chunk size") < 0)
            return -1;
        o->chunk_file_next = 1;  // the command checks the size's bounds
        return 1;
    }
    case FUSE_OPT_KEY_NONOPT:
        if (o->chunk_file_next) {
            o->chunk_file_next = 0;
            if (store(&o->chunk_file, arg)) {
                syserr("failed to duplicate chunk list argument -- '%s'", arg);
                return -1;
            }
            return 1;
        }
        if (o->command.text) {
            syserr("invalid argument -- '%s'", arg);
            return -1;
        }
        if (store(&o->command, arg)) {
            syserr("failed to duplicate argument -- '%s'", arg);
            return -1;
        }
        return 1;
    default: syserr("invalid option -- %s", arg); return -1;
    }
}

int vn_option_init(vn_option **options, int argc, char **argv)
{
    if (!options || *options || argc < 1 || !argv)
        return syserr("invalid option slot or arguments");
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    for (int i = 0; i < argc; i++) {
        if (fuse_opt_add_arg(&args, argv[i])) {
            fuse_opt_free_args(&args);
            return syserr("failed to duplicate argument list -- %s", argv[i]);
        }
    }
    auto *o = static_cast<vn_option *>(calloc(1, sizeof(vn_option)));
    if (!o) {
        fuse_opt_free_args(&args);
        return syserr("out of memory");
    }
    o->wait = VN_EXA_WAIT_DEFAULT;
    int rc = 0;
    if (fuse_opt_parse(&args, o, option_list, vn_option_parser) == -1)
        rc = syserr("failed to parse command line options");
    fuse_opt_free_args(&args);
    // Whether or not the parse got as far as the password.
    scrub_password(argc, argv);

    // The mount: read-only, no set-uid, no devices, no execution; the file
    // system is named after the target for mount listings; reads of up to
    // 1 MiB (the kernel caps them at its own limit).
    if (rc == 0) {
        std::string opts = "async,nosuid,ro,noexec,atime,nodev,allow_root,max_read=" + std::to_string(VN_FUSE_MAX_READ);
        if (o->target.text) {
            add_escaped(&opts, "fsname=", (std::string("varnel:") + o->target.text).c_str());
            add_escaped(&opts, "subtype=", "varnel");
        }
        if (fuse_opt_add_arg(&o->session_args, argv[0]) || fuse_opt_add_arg(&o->session_args, "-o") ||
            fuse_opt_add_arg(&o->session_args, opts.c_str()))
            rc = syserr("failed to set default option list for fuse session");
    }
    if (rc == 0 && !o->config.text && vn_string_copy(&o->config, VN_EXA_CONFIG_PATH, strlen(VN_EXA_CONFIG_PATH)))
        rc = syserr("failed to copy configuration path -- %s", VN_EXA_CONFIG_PATH);
    if (rc) {
        vn_option_deit(&o);
        return 1;
    }
    *options = o;
    return 0;
}

int vn_option_load_config(vn_option *options)
{
    if (!options || !options->config.text)
        return syserr("invalid configuration path");
    vn_json_obj *obj = nullptr;
    if (vn_json_obj_decode_file(&obj, options->config.text))
        return syserr("failed to load configuration file -- %s", options->config.text);
    int rc = 0;
    // A configuration that names another subject cache (vn_ace's call files)
    // need not hold credentials: the commands that log in say so when none
    // are given.
    const char *root = nullptr;
    uint64_t root_length = 0;
    bool other_cache = vn_json_obj_get_string(obj, "subject_cache", &root, &root_length) == 0;
    if (other_cache &&
        (root_length == 0 || root[0] != '/' || vn_string_copy(&options->subject_cache, root, root_length)))
        rc = syserr("invalid subject cache -- %s", options->config.text);
    const char *user = nullptr;
    uint64_t user_length = 0;
    bool needs_credentials = !other_cache || vn_json_obj_get_string(obj, "username", &user, &user_length) == 0;
    if (!options->username.text && needs_credentials) {
        const char *text = nullptr;
        uint64_t length = 0;
        if (vn_json_obj_get_string(obj, "username", &text, &length) || length == 0 ||
            vn_string_copy(&options->username, text, length))
            rc = syserr("failed to load username -- %s", options->config.text);
    }
    if (!options->password.text && needs_credentials) {
        if (vn_json_obj_get_pwd(obj, "password", &options->password) || !options->password.text) {
            vn_string_free(&options->password);
            rc = syserr("failed to load password -- %s", options->config.text);
        }
    }
    vn_json_obj_deit(&obj);
    return rc;
}

int vn_option_deit(vn_option **options)
{
    if (!options || !*options)
        return 1;
    vn_option *o = *options;
    vn_string_free(&o->subject);
    vn_string_free(&o->target);
    vn_string_free(&o->mount);
    vn_string_free(&o->username);
    if (o->password.text)
        memset(o->password.text, 0, o->password.length);
    vn_string_free(&o->password);
    vn_string_free(&o->command);
    vn_string_free(&o->config);
    vn_string_free(&o->subject_cache);
    vn_string_free(&o->algorithms);
    vn_string_free(&o->chunk_file);
    fuse_opt_free_args(&o->session_args);
    free(o);
    *options = nullptr;
    return 0;
}

// ---------------------------------------------------------------- examiner object

int vn_fuse_init(vn_fuse **fuse, vn_option *options, vn_fcache *cache)
{
    if (!fuse || *fuse || !options || !cache)
        return syserr("invalid fuse slot, options or cache");
    auto *f = static_cast<vn_fuse *>(calloc(1, sizeof(vn_fuse)));
    if (!f)
        return syserr("out of memory");
    f->options = options;
    f->cache = cache;
    f->created = time(nullptr);
    if (vn_lock_init(&f->lock) || vn_lock_init(&f->cache_lock) || vn_buffer_init(&f->directory, 0) ||
        vn_syslog_init_cb(&f->log, options->daemon ? vn_syslog_syslog_cb : vn_syslog_stdout_cb, nullptr) ||
        vn_subject_cfg_init(&f->subject_cfg, f->log) || vn_subject_cfg_set_cdb(f->subject_cfg, vn_fuse_read_cb) ||
        vn_subject_cfg_set_auto(f->subject_cfg) || vn_subject_init(&f->subject, f->subject_cfg)) {
        vn_fuse_deit(&f);
        return syserr("failed to create fuse object");
    }
    *fuse = f;
    return 0;
}

int vn_fuse_deit(vn_fuse **fuse)
{
    if (!fuse || !*fuse)
        return 1;
    vn_fuse *f = *fuse;
    vn_monitor_deit(&f->monitor);
    vn_subject_deit(&f->subject);
    vn_subject_info_deit(&f->info);
    vn_subject_target_free(&f->target);
    vn_subject_cfg_deit(&f->subject_cfg);
    vn_syslog_deit(&f->log);
    vn_buffer_deit(&f->directory);
    vn_string_free(&f->peer_host);
    vn_string_free(&f->peer_uuid);
    if (f->lock.mutex)
        vn_lock_deit(&f->lock);
    if (f->cache_lock.mutex)
        vn_lock_deit(&f->cache_lock);
    free(f);
    *fuse = nullptr;
    return 0;
}

int vn_fuse_start_subject(vn_fuse *fuse, vn_subject *subject, const unsigned char *proved)
{
    vn_option *o = fuse->options;
    // The subject's uuid in the cache salts the verifier a proof login
    // proves; the identity recorded there is the one it must prove.
    if (!fuse->peer_read) {
        vn_url *url = nullptr;
        if (fuse->cache && vn_url_init(&url, o->subject.text, o->subject.length) == 0) {
            vn_lock_guard guard(fuse->cache_lock.mutex);
            fuse->peer_unreadable =
                vn_subject_url_to_name(fuse->cache, url, &fuse->peer_host, &fuse->peer_uuid, &fuse->peer_pin) &&
                fuse->peer_host.text;
        }
        vn_url_deit(&url);
        fuse->peer_read = 1;
    }
    const vn_string &host = fuse->peer_host, &uuid = fuse->peer_uuid;
    vn_subject_pin pin = fuse->peer_pin;
    int unreadable = fuse->peer_unreadable;
    std::string name = host.text ? std::string(host.text, host.length) + " (" +
                                       (uuid.text ? std::string(uuid.text, uuid.length) : std::string()) + ")"
                                 : std::string(o->subject.text);
    const unsigned char *key = proved ? proved : pin.recorded ? pin.key : nullptr;
    int rc = unreadable ? 1 : vn_subject_set_pin(subject, name.c_str(), key);
    if (unreadable)
        vn_syslog_log(fuse->log, VN_LOG_DIAGNOSTIC, "The identity the subject cache records for %s is unreadable.\n",
                      name.c_str());
    else if (rc == 0 && pin.has_login_uuid) {
        vn_string login{pin.login_uuid, strlen(pin.login_uuid)};
        rc = vn_subject_start(subject, o->subject.text, &o->username, &o->password, &login);
    } else if (rc == 0) {
        rc = vn_subject_start(subject, o->subject.text, &o->username, &o->password, &uuid);
    }
    return rc;
}

int vn_fuse_connect(vn_fuse *fuse, vn_fuse_action action, void *data)
{
    if (!fuse || !action)
        return syserr("invalid fuse object or action");
    vn_option *o = fuse->options;
    int rc = vn_fuse_start_subject(fuse, fuse->subject, nullptr);
    if (rc == 2) {
        vn_syslog_log(fuse->log, VN_LOG_DIAGNOSTIC, "Failed to connect to subject -- %s @ %s.\n", o->username.text,
                      o->subject.text);
        vn_fuserr = VN_EXA_E_CONNECT;
        return 1;
    }
    if (rc == 3) {
        vn_syslog_log(fuse->log, VN_LOG_DIAGNOSTIC, "Failed to log into subject -- %s @ %s.\n", o->username.text,
                      o->subject.text);
        vn_fuserr = VN_EXA_E_LOGIN;
        return 1;
    }
    if (rc)
        return 1;
    int result = 1;
    if (vn_monitor_init(&fuse->monitor, fuse->subject)) {
        syserr("failed to create monitor object");
    } else if (vn_ptc_es_subject_info_req(fuse->subject, &fuse->info)) {
        vn_syslog_log(fuse->log, VN_LOG_DIAGNOSTIC, "Failed to get subject information.\n");
        vn_fuserr = VN_EXA_E_INFO;
    } else if (vn_ptc_es_target_list_req(fuse->subject)) {
        vn_syslog_log(fuse->log, VN_LOG_DIAGNOSTIC, "Failed to get target list.\n");
        vn_fuserr = VN_EXA_E_TARGET_LIST;
    } else {
        result = action(fuse, data);
    }
    vn_subject_info_deit(&fuse->info);
    vn_monitor_deit(&fuse->monitor);
    if (vn_subject_stop(fuse->subject)) {
        syserr("failed to disconnect from subject -- %s @ %s", o->username.text, o->subject.text);
        result = 1;
    }
    return result;
}

// The target's size as the subject reports it, checked before anything
// trusts it (see VN_FUSE_MAX_TARGET_SIZE).
static bool target_size_usable(const vn_target_entry *t)
{
    uint64_t b = t->block_size;
    if (b == 0 || (b & (b - 1)) != 0 || t->block_count > UINT64_MAX / b)
        return false;
    return b * t->block_count <= VN_FUSE_MAX_TARGET_SIZE;
}

int vn_fuse_login(vn_fuse *fuse, vn_fuse_action action, void *data)
{
    if (!fuse || !action || !fuse->options->target.text)
        return syserr("invalid fuse object, action or target");
    const char *name = fuse->options->target.text;
    uint64_t id = 0;
    vn_target_entry *entry = nullptr;
    if (vn_subject_target_by_name(fuse->subject, name, &id) || vn_subject_target_id(fuse->subject, id, &entry)) {
        vn_syslog_log(fuse->log, VN_LOG_DIAGNOSTIC, "Failed to find target -- %s.\n", name);
        vn_fuserr = VN_EXA_E_NO_TARGET;
        return 1;
    }
    if (!target_size_usable(entry)) {
        vn_syslog_log(fuse->log, VN_LOG_DIAGNOSTIC,
                      "Target %s reports %llu blocks of %llu bytes, a size that cannot be mounted.\n", name,
                      static_cast<unsigned long long>(entry->block_count),
                      static_cast<unsigned long long>(entry->block_size));
        vn_fuserr = VN_EXA_E_TARGET_LOGIN;
        vn_subject_target_free(&entry);
        return 1;
    }
    if (vn_subject_target_login(fuse->subject, id)) {
        vn_syslog_log(fuse->log, VN_LOG_DIAGNOSTIC, "Failed to log into target -- %s.\n", name);
        vn_fuserr = VN_EXA_E_TARGET_LOGIN;
        vn_subject_target_free(&entry);
        return 1;
    }
    {
        vn_lock_guard guard(fuse->lock.mutex);
        fuse->target = entry;
    }
    int rc = action(fuse, data);
    if (vn_monitor_get_status(fuse->monitor) == 0 && vn_subject_target_logout(fuse->subject, id)) {
        syserr("failed to log out of target -- %s", name);
        rc = 1;
    }
    {
        vn_lock_guard guard(fuse->lock.mutex);
        fuse->target = nullptr;
    }
    vn_subject_target_free(&entry);
    return rc;
}

// ---------------------------------------------------------------- file system

uint64_t vn_fuse_readahead()
{
    const vn_settings *settings = nullptr;
    uint64_t window = (vn_settings_get_(&settings) == 0 ? settings->read_ahead : VN_READ_AHEAD_DEFAULT) << 20;
    return window < VN_FUSE_READAHEAD_MIN ? VN_FUSE_READAHEAD_MIN : window;
}

namespace {

constexpr fuse_ino_t ROOT_INO = 1;
constexpr fuse_ino_t FILE_INO = 2;
// How long the kernel may cache names and attributes: the tree never changes
// while mounted, and one second keeps a stale entry short after an unmount.
constexpr double TIMEOUT = 1.0;

// The file's size; 0 when the product does not fit.
uint64_t file_size(const vn_target_entry *t)
{
    if (!t || (t->block_size && t->block_count > UINT64_MAX / t->block_size) ||
        t->block_size * t->block_count > uint64_t(INT64_MAX))
        return 0;
    return t->block_size * t->block_count;
}

void root_attr(const vn_fuse *f, struct stat *st)
{
    memset(st, 0, sizeof *st);
    st->st_ino = ROOT_INO;
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    st->st_uid = geteuid();
    st->st_gid = getegid();
    st->st_atime = st->st_mtime = st->st_ctime = f->created;
}

void file_attr(const vn_fuse *f, struct stat *st)
{
    memset(st, 0, sizeof *st);
    st->st_ino = FILE_INO;
    st->st_mode = S_IFREG | 0755;
    st->st_nlink = 1;
    st->st_uid = geteuid();
    st->st_gid = getegid();
    st->st_size = off_t(file_size(f->target));
    st->st_blocks = blkcnt_t(f->target->block_count);
    st->st_blksize = blksize_t(f->target->block_size);
    // Fixed times: a time that moved would make the kernel take the file
    // for changed and drop every page it has read ahead (see init_conn).
    st->st_atime = st->st_mtime = st->st_ctime = f->created;
}

// One read on its way to the subject. Whoever answers the reader first
// claims it: the completion (data or failure) or the interrupt of a reader
// that gave up. The other side then leaves the request alone.
struct fuse_read {
    fuse_req_t req;
    vn_fuse *fuse;
    uint64_t offset;
    uint64_t size;
    uint64_t file_size;
    uint64_t last_block;  // where the target's last block begins
    unsigned lane = 0;    // the connection it went down (vn_lanes.h)
    std::atomic<int> answered{0};
};

bool claim(fuse_read *r)
{
    return r->answered.exchange(1, std::memory_order_acq_rel) == 0;
}

// The kernel interrupts a read whose reader was signalled (a killed reader
// waits for the answer otherwise). Runs with the request held by libfuse;
// touches the read only to claim it, since the completion may free it as
// soon as the claim is made.
void interrupt_read(fuse_req_t req, void *data)
{
    if (claim(static_cast<fuse_read *>(data)))
        fuse_reply_err(req, EINTR);
}

// A target that is not a whole number of blocks ends inside its last
// block: a subject answers a read there with the bytes that exist. Such a
// short answer is the real end of the target; anywhere else it is a fault.
bool ends_in_last_block(const fuse_read *r, uint64_t length)
{
    return r->offset + length > r->last_block;
}

// The kernel offers at most its default read-ahead window when the session
// starts; the window of this mount's backing device is raised to the
// setting's at the first lookup of the file, which every open
// needs first, because an open file keeps the window it was opened with
// (root only; a failure leaves the default).
void raise_readahead(vn_fuse *f)
{
    if (f->readahead_set || !f->bdi[0])
        return;
    f->readahead_set = 1;
    std::string path = std::string("/sys/class/bdi/") + f->bdi + "/read_ahead_kb";
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::string kib = std::to_string(vn_fuse_readahead() / 1024);
    if (write(fd, kib.data(), kib.size()) < 0)
        syserr("failed to raise the read-ahead window -- %s", path.c_str());
    close(fd);
}

// The backing device of the mount at path ("major:minor" of its
// mountinfo line), read without asking the file system itself.
void find_bdi(vn_fuse *f, const char *path)
{
    f->bdi[0] = '\0';
    FILE *file = fopen("/proc/self/mountinfo", "re");
    if (!file)
        return;
    char *line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, file) > 0) {
        unsigned id = 0, parent = 0, major = 0, minor = 0;
        char point[4096];
        if (sscanf(line, "%u %u %u:%u %*s %4095s", &id, &parent, &major, &minor, point) != 5)
            continue;
        std::string decoded;
        for (size_t i = 0; point[i]; i++) {
            // Spaces and other specials in mount points are written as \ooo.
            if (point[i] == '\\' && point[i + 1] && point[i + 2] && point[i + 3]) {
                decoded += char(strtol(std::string(point + i + 1, 3).c_str(), nullptr, 8));
                i += 3;
            } else {
                decoded += point[i];
            }
        }
        if (decoded == path)  // the last match is the newest mount
            snprintf(f->bdi, sizeof f->bdi, "%u:%u", major, minor);
    }
    free(line);
    fclose(file);
}

}  // namespace

void vn_fuse_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    auto *f = static_cast<vn_fuse *>(fuse_req_userdata(req));
    vn_lock_guard guard(f->lock.mutex);
    if (!guard.held() || parent != ROOT_INO || !f->target || !f->target->name.text || !name ||
        strcmp(name, f->target->name.text) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    raise_readahead(f);
    fuse_entry_param e;
    memset(&e, 0, sizeof e);
    e.ino = FILE_INO;
    e.generation = 1;
    file_attr(f, &e.attr);
    e.attr_timeout = TIMEOUT;
    e.entry_timeout = TIMEOUT;
    fuse_reply_entry(req, &e);
}

void vn_fuse_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
    auto *f = static_cast<vn_fuse *>(fuse_req_userdata(req));
    vn_lock_guard guard(f->lock.mutex);
    struct stat st;
    if (!guard.held()) {
        fuse_reply_err(req, ENOENT);
    } else if (ino == ROOT_INO) {
        root_attr(f, &st);
        fuse_reply_attr(req, &st, TIMEOUT);
    } else if (ino == FILE_INO && f->target) {
        file_attr(f, &st);
        fuse_reply_attr(req, &st, TIMEOUT);
    } else {
        fuse_reply_err(req, ENOENT);
    }
}

void vn_fuse_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    if (ino != FILE_INO)
        fuse_reply_err(req, EISDIR);
    else if ((fi->flags & O_ACCMODE) != O_RDONLY)
        fuse_reply_err(req, EACCES);
    else {
        // The target never changes under a mount: what another open read
        // stays valid, so an open does not throw the cache away.
        fi->keep_cache = 1;
        fuse_reply_open(req, fi);
    }
}

void vn_fuse_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *)
{
    auto *f = static_cast<vn_fuse *>(fuse_req_userdata(req));
    // The target's figures are taken under the mount's lock; the request
    // leaves without it, so the reads of all FUSE threads go out side by
    // side (the target stays mounted while the session runs).
    uint64_t total = 0, block = 0, id = 0;
    {
        vn_lock_guard guard(f->lock.mutex);
        if (!guard.held() || ino != FILE_INO || !f->target || offset < 0) {
            fuse_reply_err(req, EIO);
            return;
        }
        total = file_size(f->target);
        block = f->target->block_size < total ? f->target->block_size : total;
        id = f->target->id;
    }
    if (uint64_t(offset) >= total || size == 0) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    auto *r = new (std::nothrow) fuse_read{req, f, uint64_t(offset), uint64_t(size), total, total - block};
    if (!r) {
        fuse_reply_err(req, EIO);
        return;
    }
    fuse_req_interrupt_func(req, interrupt_read, r);
    vn_subject *lane = vn_lanes_pick(f, &r->lane);
    if (vn_subject_target_read_auto(lane, id, uint64_t(offset), uint64_t(size), r))
        vn_fuse_read_cb(nullptr, 0, r, VN_ES_E_IO);
}

namespace {

// Answers the read unless an interrupt answered it first, then frees it.
// The interrupt callback is taken off (waiting for one that is running)
// before the read is freed.
template <typename Reply> int complete(fuse_read *r, Reply reply)
{
    int rc = 0;
    if (claim(r)) {
        fuse_req_interrupt_func(r->req, nullptr, nullptr);
        rc = reply(r->req);
    }
    vn_lanes_done(r->fuse, r->lane);
    delete r;
    // A request the reader gave up on cannot be answered; that is no
    // failure of the connection.
    return rc == 0 || rc == -ENOENT ? 0 : 1;
}

void log_failed_read(const fuse_read *r, uint64_t length, uint64_t want, uint32_t status)
{
    auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    if (status == VN_SUBJECT_READ_TIMED_OUT) {
        vn_syslog_log(r->fuse->log, VN_LOG_DIAGNOSTIC,
                      "Subject did not answer the read of %llu bytes at offset %llu in time; read failed.\n",
                      ull(r->size), ull(r->offset));
        return;
    }
    syserr("short read of %llu bytes at offset %llu; %llu expected", ull(length), ull(r->offset), ull(want));
    vn_syslog_log(r->fuse->log, VN_LOG_DIAGNOSTIC, "Subject returned %llu of %llu bytes at offset %llu; read failed.\n",
                  ull(length), ull(want), ull(r->offset));
}

}  // namespace

int vn_fuse_read_cb(const struct iovec *pieces, int count, void *user, uint32_t status)
{
    auto *r = static_cast<fuse_read *>(user);
    if (!r)
        return syserr("invalid read request");
    if (status != 0) {
        if (status == VN_SUBJECT_READ_TIMED_OUT)
            log_failed_read(r, 0, 0, status);
        return complete(r, [](fuse_req_t req) { return fuse_reply_err(req, EIO); });
    }
    // Exactly the bytes up to the end of the target, never fewer: a short
    // answer would reach the reader as zeros that are not evidence. Only
    // inside the last block is it the target's real end; the kernel then
    // takes the short reply as the end of the file.
    uint64_t length = 0;
    for (int i = 0; i < count; i++)
        length += pieces[i].iov_len;
    uint64_t want = r->file_size - r->offset < r->size ? r->file_size - r->offset : r->size;
    if (length < want && !ends_in_last_block(r, length)) {
        log_failed_read(r, length, want, status);
        return complete(r, [](fuse_req_t req) { return fuse_reply_err(req, EIO); });
    }
    // The answer goes to the kernel in its pieces, cut at what was asked.
    iovec reply[2];
    int used = 0;
    for (uint64_t left = want; used < count && used < 2 && left > 0; used++) {
        uint64_t n = pieces[used].iov_len < left ? pieces[used].iov_len : left;
        reply[used] = {pieces[used].iov_base, n};
        left -= n;
    }
    return complete(r, [&reply, used](fuse_req_t req) { return fuse_reply_iov(req, reply, used); });
}

void vn_fuse_opendir(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    fi->fh = 0;
    fi->direct_io = 1;
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
}

void vn_fuse_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *)
{
    auto *f = static_cast<vn_fuse *>(fuse_req_userdata(req));
    if (ino != ROOT_INO) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    vn_lock_guard guard(f->lock.mutex);
    if (!guard.held() || !f->target || !f->target->name.text) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    vn_buffer *b = f->directory;
    b->length = 0;
    const struct {
        const char *name;
        fuse_ino_t ino;
    } entries[] = {{".", ROOT_INO}, {"..", ROOT_INO}, {f->target->name.text, FILE_INO}};
    for (const auto &entry : entries) {
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = entry.ino;
        size_t n = fuse_add_direntry(req, nullptr, 0, entry.name, nullptr, 0);
        if (vn_buffer_resize(b, n)) {
            fuse_reply_err(req, ENOMEM);
            return;
        }
        fuse_add_direntry(req, reinterpret_cast<char *>(b->data) + b->length, n, entry.name, &st, off_t(b->length + n));
        b->length += n;
    }
    if (offset < 0 || uint64_t(offset) >= b->length) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    uint64_t left = b->length - uint64_t(offset);
    fuse_reply_buf(req, reinterpret_cast<const char *>(b->data) + offset, left < size ? left : size);
}

void vn_fuse_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info *)
{
    fuse_reply_err(req, 0);
}

void vn_fuse_init_conn(void *userdata, fuse_conn_info *conn)
{
    (void)userdata;
    // Large reads, and many of them in flight: the kernel caps each value at
    // what it supports. The write size only sets how many pages one request
    // may carry; nothing is ever written.
    conn->max_read = VN_FUSE_MAX_READ;
    conn->max_write = VN_FUSE_MAX_READ;
    conn->max_readahead = unsigned(vn_fuse_readahead());
    conn->max_background = 64;
    conn->congestion_threshold = 48;
    if (conn->capable & FUSE_CAP_ASYNC_READ)
        conn->want |= FUSE_CAP_ASYNC_READ;
    // A direct read sent in the background is waited for without the
    // kernel passing on the reader's signals: a killed reader would hang
    // until the subject answers. Direct reads stay the reader's own.
    conn->want &= ~FUSE_CAP_ASYNC_DIO;
    // The kernel would otherwise ask for the attributes again at reads once
    // they are a second old and, on any change it sees, drop the file's
    // cached pages, read-ahead not yet read included: those pages would be
    // fetched from the subject twice. The target does not change.
    conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
}

fuse_session *vn_fuse_session_mount(vn_fuse *fuse, const char *path)
{
    if (!fuse || !path)
        return syserr("invalid fuse object or mount path"), nullptr;
    fuse_lowlevel_ops ops;
    memset(&ops, 0, sizeof ops);
    ops.init = vn_fuse_init_conn;
    ops.lookup = vn_fuse_lookup;
    ops.getattr = vn_fuse_getattr;
    ops.open = vn_fuse_open;
    ops.read = vn_fuse_read;
    ops.opendir = vn_fuse_opendir;
    ops.readdir = vn_fuse_readdir;
    ops.releasedir = vn_fuse_releasedir;
    fuse_session *se = fuse_session_new(&fuse->options->session_args, &ops, sizeof ops, fuse);
    if (!se) {
        syserr("failed to create fuse session object");
        return nullptr;
    }
    if (fuse_session_mount(se, path) != 0) {
        syserr("failed to mount fuse session on path -- %s", path);
        fuse_session_destroy(se);
        return nullptr;
    }
    find_bdi(fuse, path);
    return se;
}

void vn_fuse_session_unmount(fuse_session **session)
{
    if (!session || !*session)
        return;
    fuse_session_unmount(*session);
    fuse_session_destroy(*session);
    *session = nullptr;
}

// The loop's threads, all kept once started.
constexpr unsigned VN_FUSE_THREADS = 8;

int vn_fuse_loop(fuse_session *se, vn_fuse *fuse)
{
    if (!se || !fuse)
        return syserr("invalid session or fuse object");
    if (fuse_set_signal_handlers(se) == -1) {
        syserr("failed to setup signals and global session");
        vn_syslog_log(fuse->log, VN_LOG_DIAGNOSTIC, "Failed to start fuse loop.\n");
        vn_fuserr = VN_EXA_E_FUSE;
        return 1;
    }
    fuse_loop_config *config = fuse_loop_cfg_create();
    if (!config) {
        fuse_remove_signal_handlers(se);
        vn_syslog_log(fuse->log, VN_LOG_DIAGNOSTIC, "Failed to start fuse loop.\n");
        vn_fuserr = VN_EXA_E_FUSE;
        return syserr("out of memory");
    }
    // Handlers never wait for the subject (reads are answered later), so a
    // few threads keep the queue moving. Idle ones are kept: at depth 16 a
    // pool that lets threads go above a lower idle count starts and ends
    // threads all the time, and each start delays the read that waits for it.
    fuse_loop_cfg_set_max_threads(config, VN_FUSE_THREADS);
    fuse_loop_cfg_set_idle_threads(config, VN_FUSE_THREADS);
    pthread_t self = pthread_self();
    // A connection lost before the loop started ends it at once.
    if (vn_lanes_set_tid(fuse, &self))
        fuse_session_exit(se);
    int err = fuse_session_loop_mt(se, config);
    // From here on the monitor's late SIGTERM must not end the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    vn_lanes_set_tid(fuse, nullptr);
    // Reads still out are answered before the session goes away.
    vn_lanes_fail_reads(fuse, VN_ES_E_IO);
    fuse_loop_cfg_destroy(config);
    fuse_remove_signal_handlers(se);
    // A positive result is the signal that ended the loop: a normal end.
    if (err < 0) {
        syserr("failed to exit session event loop");
        return 1;
    }
    return 0;
}
