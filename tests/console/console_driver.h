// Driving the console's real window from a program: a private X server,
// an event pump, the outside tools' stand-ins, the coordinator and a subject
// agent. Shared by the window tests and the screenshot maker.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/evtloop.h>
#include <wx/splash.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "peers.h"
#include "vn-exa-ui2.h"
#include "vn_aux.h"
#include "vn_browse.h"

namespace console_driver {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline wxGUIEventLoop *g_loop = nullptr;

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

// Starts Xvfb on a display it picks and locks itself (-displayfd: two test
// programs starting at once can never share one server, whose end would
// take the other's window with it) and points DISPLAY at it; the server's
// pid, or -1 with the reason in `why`.
inline pid_t start_xvfb(std::string &why)
{
    if (access("/usr/bin/Xvfb", X_OK) != 0) {
        why = "Xvfb is not installed";
        return -1;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        why = "no pipe for the X server's display number";
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        std::string fd = std::to_string(fds[1]);
        execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    // The server writes its display number and a newline once it listens.
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char c[16];
        ssize_t n = read(fds[0], c, sizeof c);
        if (n <= 0)
            break;
        number.append(c, size_t(n));
    }
    close(fds[0]);
    if (number.empty() || number.find('\n') == std::string::npos) {
        why = "the X server did not start";
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        return -1;
    }
    number.erase(number.find('\n'));
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return pid;
}

// Creates the application object and opens the toolkit on DISPLAY.
inline bool start_toolkit(std::string &why)
{
    wxApp::SetInstance(new examinerApp);
    static int argc = 1;
    static char arg0[] = "vn_console";
    static char *argv[] = {arg0, nullptr};
    if (!wxEntryStart(argc, argv)) {
        why = "the toolkit could not open the display";
        return false;
    }
    g_loop = new wxGUIEventLoop;
    wxEventLoopBase::SetActive(g_loop);
    return true;
}

inline void stop_toolkit()
{
    if (!g_loop)
        return;
    wxEventLoopBase::SetActive(nullptr);
    delete g_loop;
    g_loop = nullptr;
    wxEntryCleanup();
}

// A private X server and the toolkit on it, from start to stop (or the
// object's end).
class PrivateDisplay {
public:
    ~PrivateDisplay() { stop(); }
    // False with the reason in why.
    bool start(std::string &why)
    {
        xvfb_ = start_xvfb(why);
        return xvfb_ > 0 && start_toolkit(why);
    }
    void stop()
    {
        stop_toolkit();
        if (xvfb_ > 0) {
            kill(xvfb_, SIGTERM);
            waitpid(xvfb_, nullptr, 0);
        }
        xvfb_ = -1;
    }

private:
    pid_t xvfb_ = -1;
};

// Lets the window handle what has arrived: events queued by the worker,
// X events, idle processing (which also shows log lines of other threads).
inline void pump()
{
    wxTheApp->ProcessPendingEvents();
    while (g_loop->Pending())
        g_loop->Dispatch();
    wxTheApp->ProcessIdle();
}

template <typename F> inline bool pump_until(F condition, std::chrono::seconds limit = 60s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pump();
        if (condition())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    pump();
    return condition();
}

using vt::free_port;

inline std::string run(const std::string &line)
{
    std::string out;
    FILE *p = popen((line + " 2>&1").c_str(), "r");
    char buffer[4096];
    size_t n;
    while (p && (n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    if (p)
        pclose(p);
    return out;
}

inline bool is_mount_point(const std::string &path)
{
    return run("grep -F ' " + path + " ' /proc/self/mounts").find(path) != std::string::npos;
}

// The four outside tools. vn_ace keeps two subjects of its own (one of the
// "tactical" edition, one that needs credentials) with one target each,
// lists as its mounts the file vn_ace.active beside it (none without it), and
// records every call, one line of bracketed arguments each, in vn_ace.log
// beside itself, each "-" replaced by the line of standard input it stands
// for, as the real tool reads it (stopping the one that needs credentials
// fails: it cannot be reached; adding 10.9.9.7 fails: it refuses the
// login); the others echo.
inline void write_stand_ins(const std::string &dir)
{
    fs::create_directories(dir);
    write_file(dir + "/vn_ace", R"(#!/bin/sh
for a in "$@"; do
    if [ "$a" = "-" ]; then IFS= read -r a; fi
    printf '[%s]' "$a"
done >> "$(dirname "$0")/vn_ace.log"
echo >> "$(dirname "$0")/vn_ace.log"
case "$1" in
cache)
    if [ "$3" = "-s" ]; then
        echo '{"targets": [{"name": "sda", "block_count": "8", "block_size": 512}]}'
    else
        echo '{"subjects": [
 {"hostname": "field-kit", "address": "10.9.9.9", "port": "3262", "path": "/sub", "module": "tactical",
  "version": "2.1", "platform": "Windows 10", "subject_type": "win", "seconds": "134417018700000000"},
 {"hostname": "secure-box", "address": "10.9.9.8", "port": "3262", "path": "/sub", "module": "standard",
  "version": "2.1", "platform": "macOS 13", "subject_type": "osx", "seconds": "134417018700000000"}]}'
    fi ;;
active)
    # Its mounts: what a test wrote into vn_ace.active beside it, else none.
    cat "$(dirname "$0")/vn_ace.active" 2>/dev/null || echo '{"subjects": []}' ;;
add)
    # This one refuses the login, and vn_ace says so and stores nothing.
    if [ "$3" = "10.9.9.7:5682/subject" ]; then
        echo "Failed to log into subject -- $5 @ $3." >&2
        echo "Subject $3 was not added." >&2
        exit 3
    fi
    echo "vn_ace $1" ;;
stop)
    # The subject that needs credentials cannot be reached.
    if [ "$3" = "10.9.9.8:3262/sub" ]; then echo "Failed to connect to subject -- $3."; exit 4; fi
    echo "vn_ace $1" ;;
*) echo "vn_ace $1" ;;
esac
)",
               0755);
    write_file(dir + "/vn_img", "#!/bin/sh\ncase \"$1\" in status) echo '{}';; *) echo \"vn_img $1\";; esac\n", 0755);
    write_file(dir + "/vn_ssh", "#!/bin/sh\necho \"vn_ssh $1\"\n", 0755);
    write_file(dir + "/vn_win", "#!/bin/sh\necho \"vn_win $1\"\n", 0755);
}

// The real imaging and deployment tools in place of the echoing scripts.
inline void use_real_tools(const std::string &dir)
{
    for (const char *tool : {"vn_img", "vn_ssh", "vn_win"}) {
        fs::remove(dir + "/" + tool);
        fs::create_symlink(std::string(VN_TOOLS_DIR) + "/" + tool, dir + "/" + tool);
    }
}

inline std::string cell(wxDataViewListCtrl *list, int row, int column)
{
    wxVariant v;
    list->GetValue(v, unsigned(row), unsigned(column));
    if (v.GetType() == "long")
        return std::to_string(v.GetLong());
    if (v.GetType() == "wxDataViewIconText") {
        wxDataViewIconText it;
        it << v;
        return vn_utf8(it.GetText());
    }
    return vn_utf8(v.GetString());
}

inline std::vector<std::string> queue_rows(examinerFrame *frame)
{
    std::vector<std::string> rows;
    wxDataViewListCtrl *list = frame->workBook->queue->list;
    for (int i = 0; i < list->GetItemCount(); i++)
        rows.push_back(cell(list, i, 1));
    return rows;
}

inline std::string output_text(examinerFrame *frame)
{
    return vn_utf8(frame->workBook->console->output->GetValue());
}

inline void click(wxWindow *window, int id)
{
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(window->FindWindow(id));
    window->GetEventHandler()->ProcessEvent(event);
}

inline void menu(examinerFrame *frame, int id)
{
    wxCommandEvent event(wxEVT_MENU, id);
    frame->GetEventHandler()->ProcessEvent(event);
}

// The Browse page's row of the entry whose name cell is `name`, or -1.
inline long browse_row(browsePanel *browse, const std::string &name)
{
    for (long row = 0; row < browse->list->GetItemCount(); row++)
        if (browse->list->cell(row, 0) == name)
            return row;
    return -1;
}

// A double click (wxEVT_LIST_ITEM_ACTIVATED) or a selection of a row of
// the Browse page's entries, as the list sends it (selecting a row makes
// the list send its event itself).
inline void browse_event(browsePanel *browse, wxEventType type, long row)
{
    if (type == wxEVT_LIST_ITEM_SELECTED) {
        browse->list->Select(row);
        return;
    }
    wxListEvent event(type, browse->list->GetId());
    event.SetIndex(row);
    browse->list->GetEventHandler()->ProcessEvent(event);
}

// Answers our own dialogs inside their real modal loop: `act` runs once the
// dialog is shown and presses its buttons.
inline void answer_with(std::function<void(wxDialog &)> act)
{
    vn_hooks.modal = [act](wxDialog &dialog) {
        if (dynamic_cast<wxMessageDialog *>(&dialog))
            return int(wxID_YES);  // the confirmation questions
        dialog.CallAfter([act, &dialog] { act(dialog); });
        return dialog.ShowModal();
    };
}

// Starts a vn_subject agent serving image as disk0 under host name `host`,
// registering with the coordinator on port; output in log.
// `announce`, when not 0, is the agent's check-in interval in seconds.
inline pid_t start_agent(const std::string &image, const std::string &host, int port, const std::string &state,
                         const std::string &log, int announce = 0)
{
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(out, 2);
        std::string target = "disk0=" + image, coordinator = "127.0.0.1:" + std::to_string(port);
        std::string interval = std::to_string(announce);
        std::vector<const char *> args = {"vn_subject",          "-t",         target.c_str(),      "-l",
                                          "127.0.0.1:0/subject", "-c",         coordinator.c_str(), "--state",
                                          state.c_str(),         "--hostname", host.c_str()};
        if (announce > 0) {
            args.push_back("-a");
            args.push_back(interval.c_str());
        }
        args.push_back(nullptr);
        execv(VN_SUBJECT_PATH, const_cast<char *const *>(args.data()));
        _exit(127);
    }
    return pid;
}

}  // namespace console_driver
