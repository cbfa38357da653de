#include "vn_subject_opt.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

#include "vn_text.h"
#include "vn_url.h"
#include "vn_wire.h"

namespace {

const char *const USAGE = "Usage: vn_subject [OPTION]... -t [NAME=]PATH...\n"
                          "Serves disks and disk images read-only to examiners.\n"
                          "\n"
                          "Targets:\n"
                          "  -t, --target [NAME=]PATH    serve a block device or disk image file (repeatable);\n"
                          "                              the name defaults to the last component of PATH\n"
                          "  -b, --block-size BYTES      block size reported for image files (default 512)\n"
                          "\n"
                          "Examiners:\n"
                          "  -l, --listen [HOST]:PORT/PATH  websocket endpoint (default :5682/subject)\n"
                          "      --credentials FILE      examiner credentials when there is no coordinator;\n"
                          "                              the file must be readable by its owner only\n"
                          "      --dh-params FILE        138-byte DER Diffie-Hellman parameters to offer\n"
                          "                              instead of the 2048-bit MODP group of RFC 3526\n"
                          "      --fragment BYTES        largest data size of one read response\n"
                          "\n"
                          "Coordinator:\n"
                          "  -c, --coordinator HOST:PORT[/PATH]  register there (path default /coord)\n"
                          "      --tls                   connect to the coordinator with TLS; its certificate\n"
                          "                              must verify against the \"tls_certificate\" named\n"
                          "                              in the settings file\n"
                          "      --tls-ca FILE           PEM certificate the coordinator's must verify against\n"
                          "                              instead\n"
                          "      --tls-no-verify         do not verify the coordinator's certificate (an\n"
                          "                              on-path attacker can then read the registration)\n"
                          "  -a, --announce SECONDS      interval of repeated start requests (default 1800)\n"
                          "      --state FILE            where the assigned uuid is kept\n"
                          "                              (default /var/lib/varnel/agent/state.json)\n"
                          "      --identity              print the agent's public key and its fingerprint\n"
                          "                              (the key beside the state file, created when\n"
                          "                              missing) and exit\n"
                          "\n"
                          "Process:\n"
                          "      --settings FILE         installation settings (default /etc/varnel/settings.json)\n"
                          "      --hostname NAME         host name to report (default the system's)\n"
                          "  -d, --daemon                run in the background, log to the system log\n"
                          "      --pid-file FILE         write the process id there\n"
                          "  -v, --verbose               print diagnostics to standard error\n"
                          "  -h, --help                  print this help and exit\n"
                          "      --version               print the version and exit\n";

enum : int {
    OPT_CREDENTIALS = 256,
    OPT_DH_PARAMS,
    OPT_TLS,
    OPT_TLS_CA,
    OPT_TLS_NO_VERIFY,
    OPT_STATE,
    OPT_SETTINGS,
    OPT_HOSTNAME,
    OPT_PID_FILE,
    OPT_VERSION,
    OPT_FRAGMENT,
    OPT_IDENTITY,
};

const option LONG_OPTIONS[] = {
    {"target", required_argument, nullptr, 't'},
    {"block-size", required_argument, nullptr, 'b'},
    {"listen", required_argument, nullptr, 'l'},
    {"coordinator", required_argument, nullptr, 'c'},
    {"announce", required_argument, nullptr, 'a'},
    {"daemon", no_argument, nullptr, 'd'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"credentials", required_argument, nullptr, OPT_CREDENTIALS},
    {"dh-params", required_argument, nullptr, OPT_DH_PARAMS},
    {"tls", no_argument, nullptr, OPT_TLS},
    {"tls-ca", required_argument, nullptr, OPT_TLS_CA},
    {"tls-no-verify", no_argument, nullptr, OPT_TLS_NO_VERIFY},
    {"state", required_argument, nullptr, OPT_STATE},
    {"settings", required_argument, nullptr, OPT_SETTINGS},
    {"hostname", required_argument, nullptr, OPT_HOSTNAME},
    {"pid-file", required_argument, nullptr, OPT_PID_FILE},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"fragment", required_argument, nullptr, OPT_FRAGMENT},
    {"identity", no_argument, nullptr, OPT_IDENTITY},
    {nullptr, 0, nullptr, 0},
};

bool number(const char *text, uint64_t *value, uint64_t min, uint64_t max)
{
    uint64_t v = 0;
    if (!text || !*text || text[0] < '0' || text[0] > '9' || str_uint64(text, strlen(text), &v) || v < min || v > max)
        return false;
    *value = v;
    return true;
}

bool valid_url(const std::string &text)
{
    vn_url *url = nullptr;
    if (vn_url_init(&url, text.c_str(), text.size()))
        return false;
    vn_url_deit(&url);
    return true;
}

int bad(const char *what, const char *arg)
{
    fprintf(stderr, "Invalid %s -- '%s'.\n", what, arg ? arg : "");
    return VN_OPT_ERROR;
}

}  // namespace

int vn_subject_opt_target(const char *arg, vn_subject_target_opt *target)
{
    if (!arg || !*arg || !target)
        return 1;
    std::string text(arg);
    size_t eq = text.find('=');
    if (eq != std::string::npos && text.find('/') > eq) {
        target->name = text.substr(0, eq);
        target->path = text.substr(eq + 1);
    } else {
        target->path = text;
        size_t slash = text.rfind('/');
        target->name = slash == std::string::npos ? text : text.substr(slash + 1);
    }
    if (target->name.empty() || target->path.empty() || target->name.size() > 255)
        return 1;
    for (unsigned char c : target->name)
        if (c < 0x20 || c == 0x7f || c == '/')
            return 1;
    return 0;
}

std::string vn_subject_opt_coordinator_url(const std::string &text)
{
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find('/', colon) == std::string::npos)
        return text + "/coord";
    return text;
}

int vn_subject_opt_parse(vn_subject_opt *opt, int argc, char **argv)
{
    if (!opt || argc < 1 || !argv)
        return VN_OPT_ERROR;
    optind = 1;
    opterr = 1;
    int c;
    while ((c = getopt_long(argc, argv, "t:b:l:c:a:dvh", LONG_OPTIONS, nullptr)) != -1) {
        switch (c) {
        case 't': {
            vn_subject_target_opt t;
            if (vn_subject_opt_target(optarg, &t))
                return bad("target", optarg);
            opt->targets.push_back(t);
            break;
        }
        case 'b':
            if (!number(optarg, &opt->block_size, 512, 1 << 20) || (opt->block_size & (opt->block_size - 1)))
                return bad("block size", optarg);
            break;
        case 'l':
            opt->listen = optarg;
            if (!valid_url(opt->listen))
                return bad("listening endpoint", optarg);
            break;
        case 'c':
            opt->coordinator = vn_subject_opt_coordinator_url(optarg);
            if (!valid_url(opt->coordinator) || opt->coordinator[0] == ':')
                return bad("coordinator", optarg);
            break;
        case 'a':
            if (!number(optarg, &opt->announce, 1, 86400 * 7))
                return bad("announce interval", optarg);
            break;
        case 'd': opt->daemon = true; break;
        case 'v': opt->verbose = true; break;
        case 'h': fputs(USAGE, stdout); return VN_OPT_EXIT;
        case OPT_VERSION: printf("vn_subject %s\n", VN_SUBJECT_VERSION); return VN_OPT_EXIT;
        case OPT_CREDENTIALS: opt->credentials = optarg; break;
        case OPT_DH_PARAMS: opt->dh_params = optarg; break;
        case OPT_TLS: opt->tls = true; break;
        case OPT_TLS_CA: opt->tls_ca = optarg; break;
        case OPT_TLS_NO_VERIFY: opt->tls_no_verify = true; break;
        case OPT_STATE: opt->state = optarg; break;
        case OPT_SETTINGS: opt->settings = optarg; break;
        case OPT_HOSTNAME:
            opt->hostname = optarg;
            if (opt->hostname.empty() || opt->hostname.size() > 255)
                return bad("host name", optarg);
            break;
        case OPT_PID_FILE: opt->pid_file = optarg; break;
        case OPT_IDENTITY: opt->identity = true; break;
        case OPT_FRAGMENT:
            if (!number(optarg, &opt->fragment, 1, VN_READ_MAX_FRAGMENT))
                return bad("fragment size", optarg);
            break;
        default: fputs("Try 'vn_subject --help' for more information.\n", stderr); return VN_OPT_ERROR;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "Unexpected argument -- '%s'.\n", argv[optind]);
        return VN_OPT_ERROR;
    }
    if (opt->identity)
        return VN_OPT_RUN;  // needs no target
    if (opt->targets.empty()) {
        fputs("No target given; use -t PATH.\n", stderr);
        return VN_OPT_ERROR;
    }
    for (size_t i = 0; i < opt->targets.size(); i++)
        for (size_t j = i + 1; j < opt->targets.size(); j++)
            if (opt->targets[i].name == opt->targets[j].name) {
                fprintf(stderr, "Two targets are named '%s'; name them with NAME=PATH.\n",
                        opt->targets[i].name.c_str());
                return VN_OPT_ERROR;
            }
    if ((opt->tls || !opt->tls_ca.empty() || opt->tls_no_verify) && opt->coordinator.empty()) {
        fputs("--tls needs --coordinator.\n", stderr);
        return VN_OPT_ERROR;
    }
    if (opt->tls_no_verify && !opt->tls_ca.empty()) {
        fputs("--tls-ca and --tls-no-verify exclude each other.\n", stderr);
        return VN_OPT_ERROR;
    }
    return VN_OPT_RUN;
}
