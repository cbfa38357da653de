#include "vn_manager_cfg.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "vn_error.h"
#include "vn_json.h"
#include "vn_misc.h"
#include "vn_pwd.h"
#include "vn_scope.h"
#include "vn_secret.h"

namespace {

int copy_text(vn_string *str, const char *text)
{
    vn_string_free(str);
    return vn_string_copy(str, text, strlen(text));
}

void wipe(vn_string *str)
{
    if (str->text)
        OPENSSL_cleanse(str->text, str->length);
    vn_string_free(str);
}

}  // namespace

int vn_manager_cfg_init(vn_manager_cfg **cfg, vn_syslog *output)
{
    if (!cfg || *cfg)
        return 1;
    auto *c = static_cast<vn_manager_cfg *>(calloc(1, sizeof(vn_manager_cfg)));
    if (!c)
        return 1;
    c->output = output;
    c->banner = 1;
    c->buffer_size = VN_MANAGER_BUFFER_SIZE;
    c->cycle_ms = VN_MANAGER_CYCLE_MS;
    if (copy_text(&c->config_path, VN_MANAGER_CONFIG_PATH) || copy_text(&c->socket_path, VN_MANAGER_SOCKET_PATH) ||
        copy_text(&c->dh_path, VN_MANAGER_DH_PATH)) {
        vn_manager_cfg_deit(&c);
        return 1;
    }
    *cfg = c;
    return 0;
}

int vn_manager_cfg_deit(vn_manager_cfg **cfg)
{
    if (!cfg || !*cfg)
        return 1;
    vn_manager_cfg *c = *cfg;
    vn_string_free(&c->username);
    wipe(&c->password);
    vn_string_free(&c->config_path);
    vn_string_free(&c->socket_path);
    vn_string_free(&c->dh_path);
    vn_string_free(&c->server);
    vn_string_free(&c->command);
    free(c);
    *cfg = nullptr;
    return 0;
}

int vn_manager_cfg_set_server(vn_manager_cfg *cfg, const char *text)
{
    if (syserr_nil(1, cfg))
        return 1;
    if (!text || !*text)
        return syserr("invalid port argument");
    if (strchr(text, ':')) {
        if (copy_text(&cfg->server, text))
            return syserr("failed to copy server path");
        return 0;
    }
    uint32_t port = 0;
    if (str_uint32(text, strlen(text), &port))
        return syserr("invalid port argument '%s'", text);
    vn_buffer *buffer = nullptr;
    if (vn_buffer_init(&buffer, 32))
        return syserr("failed to create a buffer object");
    int rc = 0;
    if (vn_buffer_print(buffer, ":%u/coord", port)) {
        rc = syserr("failed to format server path");
    } else {
        vn_string_free(&cfg->server);
        if (vn_string_copy(&cfg->server, reinterpret_cast<char *>(buffer->data), buffer->length))
            rc = syserr("failed to write server path");
    }
    vn_buffer_deit(&buffer);
    return rc;
}

int vn_manager_cfg_load_option(vn_manager_cfg *cfg, int argc, char **argv)
{
    if (syserr_nil(2, cfg, argv))
        return 1;
    static const option longs[] = {
        {"help", no_argument, nullptr, 'h'},           {"verbose", no_argument, nullptr, 'v'},
        {"daemon", no_argument, nullptr, 'd'},         {"varnel", no_argument, nullptr, 'f'},
        {"json", no_argument, nullptr, 'j'},           {"username", required_argument, nullptr, 'u'},
        {"password", required_argument, nullptr, 'p'}, {"config", required_argument, nullptr, 'c'},
        {"port", required_argument, nullptr, 't'},     {nullptr, 0, nullptr, 0},
    };
    optind = 1;
    opterr = 1;
    int ch;
    while ((ch = getopt_long(argc, argv, "hvdfju:p:c:t:", longs, nullptr)) != -1) {
        switch (ch) {
        case 'h': cfg->help = 1; return 0;
        case 'v': cfg->verbose = 1; break;
        case 'd': cfg->daemon = 1; break;
        case 'f': cfg->banner = 0; break;
        case 'j': cfg->json = 1; break;
        case 'u':
            if (!*optarg || copy_text(&cfg->username, optarg))
                return syserr("failed to set username");
            break;
        case 'p':
            // optarg points into argv: "-" reads the line from standard
            // input, a password itself is blanked there at once.
            wipe(&cfg->password);
            if (!*optarg || vn_secret_take(optarg, &cfg->password, "--password") || cfg->password.length == 0) {
                wipe(&cfg->password);
                return syserr("failed to set password");
            }
            break;
        case 'c': {
            vn_string path{};
            if (vn_absolute_path(&path, optarg))
                return 1;
            vn_string_free(&cfg->config_path);
            cfg->config_path = path;
            break;
        }
        case 't':
            if (vn_manager_cfg_set_server(cfg, optarg))
                return 1;
            cfg->server_given = 1;
            break;
        default: return syserr("invalid option -- '%c'", optopt ? optopt : '?');
        }
    }
    if (optind < argc) {
        if (copy_text(&cfg->command, argv[optind]))
            syserr("failed to copy command -- %s", argv[optind]);
    }
    if (cfg->command.text && strcmp(cfg->command.text, "set") != 0)
        return vn_manager_cfg_load_config(cfg);
    return 0;
}

int vn_manager_cfg_load_config(vn_manager_cfg *cfg)
{
    if (syserr_nil(1, cfg) || !cfg->config_path.text)
        return syserr("invalid configuration path");
    vn_json_obj *raw = nullptr;
    if (vn_json_obj_decode_file(&raw, cfg->config_path.text))
        return syserr("failed to load configuration file %s", cfg->config_path.text);
    vn_json_ptr config(raw);
    const char *text = nullptr;
    uint64_t length = 0;
    if (!cfg->username.text && vn_json_obj_get_string(config.get(), "username", &text, &length) == 0 && length > 0 &&
        vn_string_copy(&cfg->username, text, length))
        return syserr("failed to load username");
    if (!cfg->password.text && vn_json_obj_get_string(config.get(), "password", &text, &length) == 0 && length > 0) {
        vn_string password{};
        if (vn_json_obj_get_pwd(config.get(), "password", &password))
            return syserr("failed to load password");
        if (password.length == 0)
            vn_string_free(&password);
        cfg->password = password;
    }
    if (!cfg->server.text && vn_json_obj_get_string(config.get(), "port", &text, &length) == 0 && length > 0 &&
        vn_manager_cfg_set_server(cfg, std::string(text, length).c_str()))
        return syserr("failed to load server path");
    return 0;
}

int vn_manager_cfg_write_config(vn_manager_cfg *cfg)
{
    if (syserr_nil(1, cfg))
        return 1;
    if (!cfg->username.text && !cfg->password.text) {
        fprintf(stderr, "Missing either -u,--username or -p,--password arguments.\n");
        return 1;
    }
    auto fail = [] {
        fprintf(stderr, "Failed to updated configuration file.\n");
        return 1;
    };
    if (!cfg->config_path.text) {
        syserr("invalid configuration path");
        return fail();
    }
    const char *path = cfg->config_path.text;
    vn_json_obj *raw = nullptr;
    struct stat st {};
    if (lstat(path, &st) != 0 && errno == ENOENT) {
        // The first `set` of an installation makes the file (and the state
        // directory when it is the default path).
        if (strcmp(path, VN_MANAGER_CONFIG_PATH) == 0 && mkdir("/var/lib/varnel", 0755) != 0 && errno != EEXIST)
            syserr_win("failed to create directory -- %s", "/var/lib/varnel");
        if (vn_json_obj_init(&raw)) {
            syserr("failed to read configuration file; %s", path);
            return fail();
        }
    } else if (vn_json_obj_decode_file(&raw, path)) {
        syserr("failed to read configuration file; %s", path);
        return fail();
    }
    vn_json_ptr config(raw);
    if (cfg->username.text && vn_json_obj_string(config.get(), "username", cfg->username.text, cfg->username.length)) {
        syserr("failed to write configuration file; %s", path);
        return fail();
    }
    if (cfg->password.text && vn_json_obj_pwd(config.get(), "password", &cfg->password)) {
        syserr("failed to obfuscate password");
        return fail();
    }
    if (cfg->server_given && cfg->server.text &&
        vn_json_obj_string(config.get(), "port", cfg->server.text, cfg->server.length)) {
        syserr("failed to write configuration file; %s", path);
        return fail();
    }
    char *text = nullptr;
    uint64_t length = 0;
    if (vn_json_obj_encode_(config.get(), &text, &length)) {
        syserr("failed to write configuration file; %s", path);
        return fail();
    }
    // It holds the obfuscated password: the owner's alone, whatever mode
    // the file had before.
    int rc = vn_write_file_atomic(path, text, length > 0 ? length - 1 : 0, 0600);
    free(text);
    if (rc) {
        syserr_win("failed to write configuration file; %s", path);
        return fail();
    }
    printf("Updated %s.\n", path);
    return 0;
}
