// The application object, the tool runner's callbacks and the event path
// from the worker thread to the main window.
#include "vn-exa-ui2.h"
#include "vn_browse.h"

#include <wx/log.h>

#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "vn_aux.h"
#include "vn_error.h"
#include "vn_pwd.h"

wxDEFINE_EVENT(EVT_SYSLOG, wxCommandEvent);
wxDEFINE_EVENT(EVT_REFRESH, wxCommandEvent);
wxDEFINE_EVENT(EVT_ABOUT, wxCommandEvent);
wxDEFINE_EVENT(EVT_UPDATE_STATUS_BAR, wxCommandEvent);
wxDEFINE_EVENT(EVT_DEQUEUE_WORK_LIST, wxCommandEvent);
wxDEFINE_EVENT(EVT_UPDATE_HOST, wxCommandEvent);
wxDEFINE_EVENT(EVT_SUBJECT_LIST, wxCommandEvent);
wxDEFINE_EVENT(EVT_INFINITE_SUBJECT_LIST, wxCommandEvent);
wxDEFINE_EVENT(EVT_TARGET_LIST, wxCommandEvent);
wxDEFINE_EVENT(EVT_ACTIVE_LIST, wxCommandEvent);
wxDEFINE_EVENT(EVT_INFINITE_ACTIVE_LIST, wxCommandEvent);
wxDEFINE_EVENT(EVT_IMAGE_LIST, wxCommandEvent);
wxDEFINE_EVENT(EVT_UNLOCK_OBJECT, wxCommandEvent);
wxDEFINE_EVENT(EVT_COMMAND_FAILED, wxCommandEvent);

wxIMPLEMENT_APP_NO_MAIN(examinerApp);

vn_dialog_hooks vn_hooks;

int vn_show_modal(wxDialog &dialog)
{
    if (vn_hooks.modal)
        return vn_hooks.modal(dialog);
    return dialog.ShowModal();
}

bool vn_choose_directory(const wxString &title, wxString &path)
{
    if (vn_hooks.path)
        return vn_hooks.path(title, path);
    wxDirDialog dialog(nullptr, title, path);
    if (dialog.ShowModal() != wxID_OK)
        return false;
    path = dialog.GetPath();
    return true;
}

wxString vn_wx(const std::string &text)
{
    wxString s = wxString::FromUTF8(text.data(), text.size());
    if (s.empty() && !text.empty())
        s = wxString::From8BitData(text.data(), text.size());
    return s;
}

wxColour vn_invalid_colour()
{
    return wxColour(255, 214, 214);
}

std::string vn_utf8(const wxString &text)
{
    wxScopedCharBuffer utf8 = text.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

// ------------------------------------------------------------ application

void vn_syslog_logmessage(const char *text, uint64_t, void *, unsigned)
{
    wxLogMessage("%s", vn_wx(text));
}

// The Output page shows a diagnostic as a sentence; the raw line, with
// where it was raised, goes to the system log.
void vn_syslog_console(const char *text, uint64_t length, void *, unsigned)
{
    std::string raw(text, length);
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\0'))
        raw.pop_back();
    syslog(LOG_NOTICE, "vn_console: %s", raw.c_str());
    std::string sentence = vn_sentence(raw);
    if (!sentence.empty())
        wxGetApp().post(EVT_SYSLOG, new wxString(vn_wx(sentence)));
}

int vn_console_find_tools(examinerApp &app)
{
    struct {
        const char *name;
        std::string *path;
    } tools[] = {{"vn_ace", &app.acePath},
                 {"vn_img", &app.imgPath},
                 {"vn_coord", &app.coordPath},
                 {"vn_exa", &app.exaPath},
                 {"vn_ssh", &app.sshPath}};
    for (auto &tool : tools)
        if (vn_find_path(tool.name, *tool.path))
            return syserr("failed to find %s on $PATH", tool.name);
    // Without vn_win the console still starts; Windows deployments then fail.
    app.winPath.clear();
    vn_find_path("vn_win", app.winPath);
    // Nor without vn_fs: the Browse page then says it is missing.
    app.fsPath.clear();
    vn_find_path("vn_fs", app.fsPath);
    vn_case_log_get().configure({app.exaPath, app.acePath, app.imgPath, app.sshPath, app.winPath, app.fsPath},
                                VN_CONFIG_PATH);
    return 0;
}

bool examinerApp::OnInit()
{
    // Before the main window exists diagnostics go to standard error (a
    // log window would outlive a failed start-up).
    delete wxLog::SetActiveTarget(new wxLogStderr);
    if (syserr)
        vn_syslog_deit(&syserr);
    if (vn_syslog_init_cb(&syserr, vn_syslog_logmessage, nullptr)) {
        syserr("failed to route syserr");
        return false;
    }
    if (vn_worker_thread_init(&worker)) {
        syserr("failed to create worker thread object");
        return false;
    }
    if (vn_console_find_tools(*this)) {
        vn_worker_thread_deit(&worker);
        return false;
    }
    frame = new examinerFrame();
    if (!frame->Show()) {
        syserr("failed to create the examiner frame object");
        return false;
    }
    return true;
}

int examinerApp::OnExit()
{
    vn_worker_thread_deit(&worker);
    vn_syslog_deit(&syserr);
    return 0;
}

void examinerApp::dispatch(const vn_command &command, vn_work_cb callback, void *data, int dependent)
{
    const char *input = command.input.empty() ? nullptr : command.input.c_str();
    if (vn_worker_thread_dispatch_timed(worker, command.line.c_str(), input, command.limit, command.timeout, callback,
                                        data, dependent))
        syserr("failed to dispatch -- '%s'", command.display.c_str());
}

namespace {

// Frees a payload that no window will receive.
void dispose(wxEventType type, void *payload)
{
    if (!payload)
        return;
    if (type == EVT_SYSLOG) {
        delete static_cast<wxString *>(payload);
    } else if (type == EVT_COMMAND_FAILED) {
        delete static_cast<vn_command_failure *>(payload);
    } else if (type == EVT_DEQUEUE_WORK_LIST) {
        delete static_cast<queueItem *>(payload);
    } else if (type == EVT_UNLOCK_OBJECT) {
        delete static_cast<vn_lock_token *>(payload);
    } else if (type == EVT_UPDATE_HOST) {
        delete static_cast<vn_host_update *>(payload);
    } else if (type == EVT_UPDATE_STATUS_BAR || type == EVT_SUBJECT_LIST || type == EVT_INFINITE_SUBJECT_LIST ||
               type == EVT_TARGET_LIST || type == EVT_ACTIVE_LIST || type == EVT_INFINITE_ACTIVE_LIST ||
               type == EVT_IMAGE_LIST) {
        auto *json = static_cast<vn_json_obj *>(payload);
        vn_json_obj_deit(&json);
    } else if (type == EVT_FS_RESULT) {
        delete static_cast<vn_fs_result *>(payload);
    }
}

}  // namespace

void examinerApp::post(wxEventType type, void *payload, wxEvtHandler *target)
{
    std::lock_guard<std::mutex> guard(postLock);
    if (!frame) {
        dispose(type, payload);
        return;
    }
    if (!target) {
        frame->queueEvent(type, payload);
        return;
    }
    auto *event = new wxCommandEvent(type, -1);
    event->SetClientData(payload);
    wxQueueEvent(target, event);
}

void examinerApp::frameClosing()
{
    std::lock_guard<std::mutex> guard(postLock);
    frame = nullptr;
}

// ------------------------------------------------------------ lock objects

namespace {
std::map<lockObject *, uint64_t> &live_locks()
{
    static std::map<lockObject *, uint64_t> live;
    return live;
}
uint64_t next_serial = 1;
}  // namespace

uint64_t vn_lock_register(lockObject *object)
{
    uint64_t serial = next_serial++;
    live_locks()[object] = serial;
    return serial;
}

void vn_lock_unregister(lockObject *object)
{
    live_locks().erase(object);
}

vn_lock_token vn_lock_token_of(lockObject *object)
{
    auto it = live_locks().find(object);
    return {object, it != live_locks().end() ? it->second : vn_lock_register(object)};
}

bool vn_lock_live(const vn_lock_token &token)
{
    auto it = live_locks().find(token.object);
    return it != live_locks().end() && it->second == token.serial;
}

// --------------------------------------------------------------- callbacks

void vn_print_cb(vn_work *, int, vn_buffer *output)
{
    if (!output || !output->length || !output->data)
        return;
    std::string text(reinterpret_cast<const char *>(output->data), output->length);
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    if (!text.empty())
        wxLogMessage("%s", vn_wx(text));
}

void vn_print_refresh_cb(vn_work *work, int status, vn_buffer *output)
{
    vn_print_cb(work, status, output);
    wxGetApp().post(EVT_REFRESH, nullptr);
}

void vn_refresh_cb(vn_work *, int, vn_buffer *)
{
    wxGetApp().post(EVT_REFRESH, nullptr);
}

void vn_about_cb(vn_work *, int, vn_buffer *)
{
    wxGetApp().post(EVT_ABOUT, nullptr);
}

void vn_lock_cb(vn_work *work, int, vn_buffer *)
{
    wxGetApp().post(EVT_UNLOCK_OBJECT, work->data);
}

void vn_coord_status_cb(vn_work *, int status, vn_buffer *output)
{
    wxGetApp().post(EVT_UPDATE_STATUS_BAR, vn_json_result(status, output, "failed decode string object"));
}

void vn_exa_cache_cb(vn_work *, int status, vn_buffer *output)
{
    wxGetApp().post(EVT_SUBJECT_LIST, vn_json_result(status, output, "failed to decode subject list"));
}

void vn_ace_cache_cb(vn_work *, int status, vn_buffer *output)
{
    wxGetApp().post(EVT_INFINITE_SUBJECT_LIST, vn_json_result(status, output, "failed to decode subject list"));
}

void vn_exa_ace_cache_target_cb(vn_work *, int status, vn_buffer *output)
{
    wxGetApp().post(EVT_TARGET_LIST, vn_json_result(status, output, "failed to decode subject list"));
}

void vn_exa_cache_active_cb(vn_work *, int status, vn_buffer *output)
{
    wxGetApp().post(EVT_ACTIVE_LIST, vn_json_result(status, output, "failed to decode target list"));
}

void vn_ace_cache_active_cb(vn_work *, int status, vn_buffer *output)
{
    wxGetApp().post(EVT_INFINITE_ACTIVE_LIST, vn_json_result(status, output, "failed to decode target list"));
}

void vn_img_status_cb(vn_work *, int status, vn_buffer *output)
{
    wxGetApp().post(EVT_IMAGE_LIST, vn_json_result(status, output, "failed to decode image list"));
}

void vn_deploy_status_cb(vn_work *work, int status, vn_buffer *output)
{
    auto *update = static_cast<vn_host_update *>(work->data);
    if (!update)
        return;
    update->result = vn_host_status_parse(status, output);
    wxGetApp().post(EVT_UPDATE_HOST, update);
}

void vn_queue_panel_cb(vn_work *work, int status, vn_buffer *output)
{
    auto *item = static_cast<queueItem *>(work->data);
    work->callback = item->callback;
    work->data = item->data;
    if (item->callback)
        item->callback(work, status, output);
    // Every step of the case (mount, export, deployment...) ends here.
    std::string record;
    vn_case_log_get().complete(work->command, status, output, &record);
    if (!record.empty())
        wxGetApp().post(EVT_SYSLOG, new wxString(vn_wx("case log: " + vn_case_summary(record))));
    // The examiner's own commands show their output: a failure raises it.
    if (status != 0 && (item->callback == vn_print_cb || item->callback == vn_print_refresh_cb)) {
        std::string printed;
        if (output && output->data)
            printed.assign(reinterpret_cast<const char *>(output->data),
                           strnlen(reinterpret_cast<const char *>(output->data), output->length));
        std::string reason = vn_output_reason(printed);
        std::string what = vn_command_subject(vn_command_words(work->command));
        // A step skipped after a failed one it depended on printed nothing.
        bool skipped = output && output->length == 0;
        std::string sentence = skipped          ? what + " was not run: a step it depends on failed."
                               : reason.empty() ? what + " failed without saying why."
                                                : what + " failed: " + reason;
        wxGetApp().post(EVT_COMMAND_FAILED, new vn_command_failure{vn_wx(item->command), vn_wx(sentence)});
    }
    wxGetApp().post(EVT_DEQUEUE_WORK_LIST, item, item->window);
}

// ------------------------------------------------------------ JSON helpers

int vn_json_obj_wxstring(vn_json_obj *object, const char *key, const wxString &text)
{
    std::string utf8 = vn_utf8(text);
    return vn_json_obj_string(object, key, utf8.data(), utf8.size());
}

int vn_json_obj_pwd_wxstring(vn_json_obj *object, const char *key, const wxString &text)
{
    std::string utf8 = vn_utf8(text);
    vn_string password = {};
    if (!utf8.empty() && vn_string_copy(&password, utf8.data(), utf8.size()))
        return syserr("failed to create string object");
    int rc = vn_json_obj_pwd(object, key, &password);
    vn_string_free(&password);
    if (rc)
        return syserr("failed to write object");
    return 0;
}
