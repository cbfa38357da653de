// The console's application, windows and dialogs. Everything the console
// shows or changes comes from the tools it runs on its worker (vn_work.h);
// results reach the windows only as events queued on the main window.
#pragma once

#include <wx/dataview.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/splitter.h>
#include <wx/srchctrl.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/wx.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vn_images.h"
#include "vn_model.h"
#include "vn_users.h"
#include "vn_work.h"

// The console's own event types; each carries a wxCommandEvent whose client
// data is the payload.
wxDECLARE_EVENT(EVT_SYSLOG, wxCommandEvent);
wxDECLARE_EVENT(EVT_REFRESH, wxCommandEvent);
wxDECLARE_EVENT(EVT_ABOUT, wxCommandEvent);
wxDECLARE_EVENT(EVT_UPDATE_STATUS_BAR, wxCommandEvent);
wxDECLARE_EVENT(EVT_DEQUEUE_WORK_LIST, wxCommandEvent);
wxDECLARE_EVENT(EVT_UPDATE_HOST, wxCommandEvent);
wxDECLARE_EVENT(EVT_SUBJECT_LIST, wxCommandEvent);
wxDECLARE_EVENT(EVT_INFINITE_SUBJECT_LIST, wxCommandEvent);
wxDECLARE_EVENT(EVT_TARGET_LIST, wxCommandEvent);
wxDECLARE_EVENT(EVT_ACTIVE_LIST, wxCommandEvent);
wxDECLARE_EVENT(EVT_INFINITE_ACTIVE_LIST, wxCommandEvent);
wxDECLARE_EVENT(EVT_IMAGE_LIST, wxCommandEvent);
wxDECLARE_EVENT(EVT_UNLOCK_OBJECT, wxCommandEvent);
// A command whose output is shown on the Output page failed; the payload
// is its display form (a wxString).
wxDECLARE_EVENT(EVT_COMMAND_FAILED, wxCommandEvent);

inline constexpr const char *VN_CONSOLE_TITLE = "Varnel Management Console";
// The version of the console, which is the version of every program and
// package of the system (the project's version in CMakeLists.txt).
inline constexpr const char *VN_CONSOLE_VERSION = VN_VERSION_TEXT;

// Window and control ids.
enum {
    ID_FRAME = 6000,
    ID_REFRESH = 6001,
    ID_ABOUT,
    ID_QUIT,
    ID_SAVE_CONSOLE,
    ID_CLEAR_CONSOLE,
    ID_START_MANAGER = 6006,
    ID_STOP_MANAGER,
    ID_IMPORT_USERS = 6008,
    ID_EXPORT_USERS,
    ID_ADD_USER,
    ID_EDIT_USER,
    ID_REMOVE_USER,
    ID_ADD_HOST = 6013,
    ID_REMOVE_HOST,
    ID_DEPLOY_SUBJECT,
    ID_UNDEPLOY_SUBJECT,
    ID_REFRESH_HOST,
    ID_ADD_SUBJECT = 6018,
    ID_REMOVE_SUBJECT,
    ID_STOP_SUBJECT,
    ID_IMAGE_TARGET,
    ID_MOUNT_TARGET,
    ID_UNMOUNT_TARGET = 6023,
    ID_UNMOUNT_ACTIVE = 6024,
    ID_STOP_IMAGE = 6028,
    ID_RESTART_IMAGE,
    ID_REMOVE_IMAGE,
    ID_REFRESH_TIMER = 6031,
    ID_IMAGE_TIMER = 6032,
    ID_LIST_TIMER = 6057,
    ID_BROWSE_TARGET = 6058,
    ID_HASH_TARGET = 6059,
    ID_USER_LIST = 6033,
    ID_SUBJECT_LIST = 6034,
    ID_SUBJECT_SEARCH = 6035,
    ID_ACTIVE_SEARCH = 6036,
    ID_START_BUTTON = 6037,
    ID_LEFT_LIST = 6045,
    ID_RIGHT_LIST = 6046,
    ID_RIGHT_ONE = 6047,
    ID_RIGHT_ALL = 6048,
    ID_LEFT_ONE = 6049,
    ID_LEFT_ALL = 6050,
    ID_SELECT = 6051,
    ID_DEPLOYMENT_COMBO = 6038,
    ID_AUTHENTICATION_COMBO,
    ID_ADMINISTRATOR_COMBO,
    ID_KEY_PATH_BUTTON,
    ID_ADD_USER_BUTTON = 6042,
    ID_ADD_HOST_BUTTON,
    ID_CHECK_HOST_BUTTON,
    ID_IMAGE_PATH_BUTTON = 6055,
    ID_IMAGE_START_BUTTON = 6056,
    ID_ADD_SUBJECT_BUTTON = 6052,
    ID_CHECK_SUBJECT_BUTTON = 6053,
    ID_AUTH_BUTTON = 6054,
};

// How modal questions are answered. By default the dialogs are shown to the
// user; a program that drives the console (its tests, the screenshot maker)
// answers them itself.
struct vn_dialog_hooks {
    std::function<int(wxDialog &)> modal;                             // returns the dialog's result id
    std::function<bool(const wxString &title, wxString &path)> path;  // directory and file choosers
};
extern vn_dialog_hooks vn_hooks;
int vn_show_modal(wxDialog &dialog);
// Directory chooser (title); false when cancelled.
bool vn_choose_directory(const wxString &title, wxString &path);

class examinerFrame;
class queuePanel;
class browsePanel;

class examinerApp : public wxApp {
public:
    vn_worker_thread *worker = nullptr;
    examinerFrame *frame = nullptr;
    std::string coordPath, exaPath, sshPath, winPath, acePath, imgPath;
    std::string fsPath;  // vn_fs, for the Browse page; empty when missing

    bool OnInit() override;
    int OnExit() override;
    void dispatch(const vn_command &command, vn_work_cb callback, void *data, int dependent);

    // Queues an event with its payload on the main window (or on `target`,
    // a window of it); any thread. Once the window is gone the payload is
    // disposed of instead.
    void post(wxEventType type, void *payload, wxEvtHandler *target = nullptr);
    void frameClosing();
    std::mutex postLock;
};
wxDECLARE_APP(examinerApp);

// The tool-finding start-up steps without the window: 0, or 1 after the
// message for the first missing tool.
int vn_console_find_tools(examinerApp &app);

// Lock objects are only touched on the GUI thread. The unlock marker
// carries a token; an object that was deleted meanwhile is not touched.
struct vn_lock_token {
    lockObject *object;
    uint64_t serial;
};
uint64_t vn_lock_register(lockObject *object);
void vn_lock_unregister(lockObject *object);
bool vn_lock_live(const vn_lock_token &token);
// The object's current token (registering it when needed): a modal dialog
// lets refreshes run, so handlers that show one check with vn_lock_live
// afterwards that the object is still listed.
vn_lock_token vn_lock_token_of(lockObject *object);

// Standard callbacks (worker thread).
void vn_print_cb(vn_work *work, int status, vn_buffer *output);
void vn_print_refresh_cb(vn_work *work, int status, vn_buffer *output);
void vn_refresh_cb(vn_work *work, int status, vn_buffer *output);
void vn_about_cb(vn_work *work, int status, vn_buffer *output);
void vn_lock_cb(vn_work *work, int status, vn_buffer *output);
void vn_coord_status_cb(vn_work *work, int status, vn_buffer *output);
void vn_exa_cache_cb(vn_work *work, int status, vn_buffer *output);
void vn_ace_cache_cb(vn_work *work, int status, vn_buffer *output);
void vn_exa_ace_cache_target_cb(vn_work *work, int status, vn_buffer *output);
void vn_exa_cache_active_cb(vn_work *work, int status, vn_buffer *output);
void vn_ace_cache_active_cb(vn_work *work, int status, vn_buffer *output);
void vn_img_status_cb(vn_work *work, int status, vn_buffer *output);
// The status query of a host: its data is a vn_host_update naming the user
// and the host; the result travels in it with EVT_UPDATE_HOST.
struct vn_host_update {
    uint64_t user;  // userObject::serial
    std::string host;
    vn_host_status result;
};
void vn_deploy_status_cb(vn_work *work, int status, vn_buffer *output);
void vn_queue_panel_cb(vn_work *work, int status, vn_buffer *output);

// Sink of syserr once the main window exists: posts EVT_SYSLOG.
void vn_syslog_console(const char *text, uint64_t length, void *window, unsigned level);
void vn_syslog_logmessage(const char *text, uint64_t length, void *user, unsigned level);

// JSON members from window texts.
int vn_json_obj_wxstring(vn_json_obj *object, const char *key, const wxString &text);
int vn_json_obj_pwd_wxstring(vn_json_obj *object, const char *key, const wxString &text);

wxString vn_wx(const std::string &text);  // UTF-8 (or raw bytes) to wxString
// The sizes lists and the splitters holding two of them are created with,
// until their page is laid out: room for a header and a row each (smaller,
// GTK gives their scroll bars negative sizes).
inline const wxSize VN_LIST_SIZE(240, 120);
inline const wxSize VN_SPLITTER_SIZE(240, 260);
// The background of a field that was refused.
wxColour vn_invalid_colour();
std::string vn_utf8(const wxString &text);

// ------------------------------------------------------------------ windows

class examinerMenu : public wxMenuBar {
public:
    examinerMenu();
    void updateManagerMenu(bool running);
    void updateDeployMenu(bool flag);
    void updateSubjectMenu(bool flag);
    void updateTargetMenu(size_t count);
    void updateImageMenu(size_t count);
    wxMenu *file, *console, *manager, *deploy, *subject, *target, *image;
};

// The status bar: the coordinator's state, or a notice in its place (a
// stopped imaging job, a failed command) until the notice is cleared; then
// the version.
class examinerStatus : public wxStatusBar {
public:
    explicit examinerStatus(wxWindow *parent);
    void updateMessage(const wxString &text);  // the coordinator's state
    // A notice under a key ("image NAME", "command"); a newer one replaces it.
    void showNotice(const wxString &text, const std::string &key);
    // Clears the notice when it is the one under key.
    void clearNotice(const std::string &key);
    const std::string &noticeKey() const { return key_; }

private:
    wxString state_;
    std::string key_;
};

// A command of the examiner that failed: its display form, and the sentence
// that says what failed and why (from what the command printed).
struct vn_command_failure {
    wxString display, sentence;
};

class consolePanel : public wxPanel {
public:
    explicit consolePanel(wxWindow *parent);
    ~consolePanel() override;
    int saveOutput(const wxString &path);
    void clearOutput();
    wxTextCtrl *output;
    wxBoxSizer *sizer;

private:
    wxLog *previous_ = nullptr;
};

struct queueItem {
    std::string timestamp;
    std::string command;  // display form
    queuePanel *window;
    vn_work_cb callback;
    void *data;
};

class queuePanel : public wxPanel {
public:
    explicit queuePanel(wxWindow *parent);
    void onQueueWorkList(const vn_command &command, vn_work_cb callback, void *data, int dependent);
    void onDequeueWorkList(wxCommandEvent &event);
    size_t getWorkCount() const;
    wxDataViewListCtrl *list;
};

// A list with a line above it that says what an empty list means; the line
// shows only while the list has no rows, with the text `hint` gives at that
// moment (checked whenever the window is idle).
class listHint : public wxPanel {
public:
    listHint(wxWindow *parent, std::function<wxString()> hint);
    // The list, a child of this panel, below the line.
    void attach(wxDataViewListCtrl *list);
    void update();
    wxStaticText *line;

private:
    std::function<wxString()> hint_;
    wxDataViewListCtrl *list_ = nullptr;
};

// The Deploy page: the deployment users on top (each row's item data is
// its userObject, owned by the panel), the selected user's hosts below.
class deployPanel : public wxPanel {
public:
    deployPanel(wxWindow *parent, examinerFrame *frame);
    ~deployPanel() override;
    void addUser(userObject *user);
    void updateUser(userObject *user);
    void removeUser();
    userObject *getUserSelected() const;
    userObject *getUser(uint64_t serial) const;  // or null once removed
    bool isUserBusy() const;
    void getUserList(std::vector<userObject *> &out) const;
    void addHost(hostObject *host);
    void updateHost(hostObject *host);
    void removeHost(hostObject *host);
    void updateHostList(userObject *user);
    void clearHostList();
    void clearUserList();
    void onUserSelect(wxDataViewEvent &event);

    wxSplitterWindow *splitter;
    wxDataViewListCtrl *userList, *hostList;
    listHint *userHint, *hostHint;

private:
    examinerFrame *frame_;
    uint64_t nextSerial_ = 1;
};

// The Subjects page. It keeps the last full listing of each kind and shows
// what the search keeps of it, so the list follows the search as it is
// typed; a fresh listing updates the rows it keeps (check-in, state,
// fingerprint) and the selection stays on the same subject or becomes
// empty. Subjects of the coordinator that stopped checking in are greyed
// and marked "offline" (vn_checkin_tracker), all of them while the
// coordinator is offline.
class subjectPanel : public wxPanel {
public:
    subjectPanel(wxWindow *parent, examinerFrame *frame);
    ~subjectPanel() override;
    wxDataViewItem addSubject(subjectObject *subject);
    void removeSubject(subjectObject *subject);
    // A full listing of the coordinator's (or vn_ace's) subjects.
    void setListing(bool infinite, vn_object_map<subjectObject> &all);
    // The listings through the search as it reads now; false (nothing
    // changes) while it is no valid expression.
    bool applySearch();
    // The offline marks against the clock and the coordinator's state.
    void updateStates();
    void setCoordinatorOnline(bool online);
    void updateSubjectList(vn_object_map<subjectObject> &fresh);
    void updateInfiniteSubjectList(vn_object_map<subjectObject> &fresh);
    void clearSubjectList();
    void clearInfiniteSubjectList();
    void addTarget(targetObject *target);
    void removeTarget(unsigned index);
    void updateTargetList(std::vector<std::unique_ptr<targetObject>> &targets);
    void clearTargetList();
    subjectObject *getSubjectSelected() const;
    bool isSubjectBusy() const;
    void getSubjectList(std::vector<subjectObject *> &out) const;
    void getInfiniteSubjectList(std::vector<subjectObject *> &out) const;
    bool isInfiniteSubject(const subjectObject *subject) const;
    void getTargetList(std::vector<targetObject *> &out) const;
    std::string getSubjectSearch() const;
    // False while the search text is no valid expression: the field is
    // marked and the lists keep what they show.
    bool isSearchValid() const;
    void queryTargetList();

    // The name of the selected target row, empty when none.
    std::string getTargetSelected() const;
    void selectTarget(const std::string &name);

    void onSubjectSelect(wxDataViewEvent &event);
    void onSubjectSearch(wxCommandEvent &event);
    void onSubjectSearchEmpty(wxCommandEvent &event);

    wxSplitterWindow *splitter;
    wxSearchCtrl *search;
    wxDataViewListCtrl *subjectList, *targetList;
    listHint *subjectHint, *targetHint;
    wxBoxSizer *sizer;
    std::map<std::string, subjectObject *> ordinaryMap, infiniteMap;
    vn_object_map<subjectObject> ordinaryAll, infiniteAll;  // the last full listings
    vn_checkin_tracker checkins;
    bool coordinatorOnline = true;

private:
    void reconcile(std::map<std::string, subjectObject *> &shown, vn_object_map<subjectObject> &fresh);
    void clearKind(std::map<std::string, subjectObject *> &shown);
    void showRow(const subjectObject *subject);
    examinerFrame *frame_;
};

// The Targets page: the active mounts, filtered as the Subjects page is; a
// refresh updates the rows of mounts still listed in place.
class targetPanel : public wxPanel, public lockObject {
public:
    targetPanel(wxWindow *parent, examinerFrame *frame);
    ~targetPanel() override;
    void setListing(bool infinite, vn_object_map<activeObject> &all);
    bool applySearch();
    wxDataViewItem addActive(activeObject *active);
    void removeActive(activeObject *active);
    void updateActiveList(vn_object_map<activeObject> &fresh);
    void updateInfiniteActiveList(vn_object_map<activeObject> &fresh);
    void clearActiveList();
    void clearInfiniteActiveList();
    void getActiveList(std::vector<activeObject *> &out) const;
    size_t getActiveCount() const;
    bool isInfiniteActive(const activeObject *active) const;
    std::string getActiveSearch() const;
    bool isSearchValid() const;  // as on the Subjects page

    void onActiveSearch(wxCommandEvent &event);
    void onActiveSearchEmpty(wxCommandEvent &event);

    wxSearchCtrl *search;
    wxDataViewListCtrl *activeList;
    listHint *activeHint;
    wxBoxSizer *sizer;
    std::map<std::string, activeObject *> ordinaryMap, infiniteMap;
    vn_object_map<activeObject> ordinaryAll, infiniteAll;

private:
    void reconcile(std::map<std::string, activeObject *> &shown, vn_object_map<activeObject> &fresh);
    void clearKind(std::map<std::string, activeObject *> &shown);
    void showRow(const activeObject *active);
    examinerFrame *frame_;
};

// The Images page: one row per imaging job of the last status result;
// each row's item data is its imageObject, owned by the panel. The info
// cell also says why a job stopped and how its evidence verified.
class imagePanel : public wxPanel {
public:
    explicit imagePanel(wxWindow *parent);
    ~imagePanel() override;
    void addImage(imageObject *image);
    void removeImage(int row);
    void updateImage(imageObject *image);
    void updateImageList(vn_object_map<imageObject> &fresh);
    void clearImageList();
    void getImageList(std::vector<imageObject *> &out) const;
    size_t getImageCount() const;
    wxDataViewListCtrl *imageList;
    listHint *imageHint;
    std::map<std::string, imageObject *> imageMap;
    bool listedOnce = false;  // a status result has been shown
};

// The list book. While the Subjects or the Targets page is shown their
// listings are queried every VN_LIST_REFRESH_MS (skipped while the queue
// is busy), and the Images page's every three seconds.
inline constexpr int VN_LIST_REFRESH_MS = 3000;
class listNotebook : public wxNotebook {
public:
    listNotebook(wxWindow *parent, examinerFrame *frame);
    void onTimer(wxTimerEvent &event);
    void onListTimer(wxTimerEvent &event);
    void onPageChanged(wxBookCtrlEvent &event);
    wxTimer listTimer;
    wxImageList *images;
    deployPanel *deploy;
    subjectPanel *subject;
    targetPanel *target;
    imagePanel *image;
    browsePanel *browse;
    wxTimer imageTimer;

private:
    examinerFrame *frame_;
};

class workNotebook : public wxNotebook {
public:
    explicit workNotebook(wxWindow *parent);
    wxImageList *images;
    consolePanel *console;
    queuePanel *queue;
};

// Subjects offered in a selection dialog, as copies with their kind; a
// chosen copy leads back to its listed object while that is still listed.
class subject_choice {
public:
    subject_choice(const std::vector<subjectObject *> &listed, const std::vector<bool> &infinite);
    std::vector<subjectObject *> candidates() const;
    bool infinite(const subjectObject *copy) const;
    lockObject *live(const subjectObject *copy) const;

private:
    struct entry {
        std::unique_ptr<subjectObject> copy;
        vn_lock_token token;
        bool infinite;
    };
    std::vector<entry> entries_;
};

class examinerFrame : public wxFrame {
public:
    examinerFrame();
    ~examinerFrame() override;

    void refresh();
    void about();
    void queueEvent(wxEventType type, void *payload);
    void queueCommand(const vn_command &command, vn_work_cb callback, void *data = nullptr, int dependent = 0);
    void vn_object_lock(lockObject *lock);

    // Command builders.
    void vn_coord_status();
    void vn_exa_cache();
    void vn_ace_cache();
    void vn_exa_cache_target(const std::string &url);
    void vn_ace_cache_target(const std::string &url);
    void vn_exa_cache_active();
    void vn_ace_cache_active();
    void vn_img_status();
    void vn_refresh_marker();
    // The listings of the page shown now (Subjects or Targets).
    void refreshLists(int page);
    vn_deploy_tools deployTools() const;
    void vn_deploy(userObject *user, hostObject *host);
    void vn_undeploy(userObject *user, hostObject *host);
    void vn_deploy_status(userObject *user, hostObject *host);
    // Writes the job file and queues the start: 0 when queued.
    int vn_img_start(vn_json_obj *json, const std::string &directory, const std::string &name, bool recover);
    void vn_img_stop(const std::string &name);
    void vn_img_restart(const std::string &name);
    void vn_img_remove(const std::string &name);

    // Handlers.
    void onRefresh(wxCommandEvent &event);
    void onAbout(wxCommandEvent &event);
    void onQuit(wxCommandEvent &event);
    void onSaveConsole(wxCommandEvent &event);
    void onClearConsole(wxCommandEvent &event);
    void onTimer(wxTimerEvent &event);
    void onSyslog(wxCommandEvent &event);
    void onUnlockObject(wxCommandEvent &event);
    void onCommandFailed(wxCommandEvent &event);
    void onBrowseTarget(wxCommandEvent &event);
    void onHashTarget(wxCommandEvent &event);
    void onUpdateStatusBar(wxCommandEvent &event);
    void onStartManager(wxCommandEvent &event);
    void onStopManager(wxCommandEvent &event);
    void onSubjectList(wxCommandEvent &event);
    void onInfiniteSubjectList(wxCommandEvent &event);
    void onTargetList(wxCommandEvent &event);
    void onActiveList(wxCommandEvent &event);
    void onInfiniteActiveList(wxCommandEvent &event);
    void onImageList(wxCommandEvent &event);
    void onAddSubject(wxCommandEvent &event);
    void onRemoveSubject(wxCommandEvent &event);
    void onStopSubject(wxCommandEvent &event);
    void onMountTarget(wxCommandEvent &event);
    void onUnmountTarget(wxCommandEvent &event);
    void onUnmountActive(wxCommandEvent &event);
    void onImportUsers(wxCommandEvent &event);
    void onExportUsers(wxCommandEvent &event);
    void onAddUser(wxCommandEvent &event);
    void onEditUser(wxCommandEvent &event);
    void onRemoveUser(wxCommandEvent &event);
    void onAddHost(wxCommandEvent &event);
    void onRemoveHost(wxCommandEvent &event);
    void onDeploySubject(wxCommandEvent &event);
    void onUndeploySubject(wxCommandEvent &event);
    void onRefreshHost(wxCommandEvent &event);
    void onUpdateHost(wxCommandEvent &event);
    void onImageTarget(wxCommandEvent &event);
    void onStopImage(wxCommandEvent &event);
    void onRestartImage(wxCommandEvent &event);
    void onRemoveImage(wxCommandEvent &event);

    void applySubjectMenu();
    void applyDeployMenu();
    // Every menu whose items depend on a lock: after each lock and unlock.
    void applyLockMenus();
    // The selected user when it may be changed, else null after the message.
    userObject *userForChange();
    void refreshHosts(userObject *user);

    wxTimer refreshTimer;
    std::string coordUsername, coordPassword;
    examinerMenu *menu;
    examinerStatus *status;
    wxPanel *mainPanel, *upperPanel, *lowerPanel;
    wxSplitterWindow *splitter;
    wxBoxSizer *mainSizer, *upperSizer, *lowerSizer;
    listNotebook *listBook;
    workNotebook *workBook;
};

// --------------------------------------------------------------- dialogs

class selectDialog : public wxDialog {
public:
    selectDialog(wxWindow *parent, wxWindowID id, const wxString &title);
    virtual void addRightList(void *object);
    virtual void addLeftList(void *object);
    void getSelectedObjects(std::vector<void *> &out) const;

    void onLeftSelected(wxListEvent &event);
    void onRightSelected(wxListEvent &event);
    void onRightOneShift(wxCommandEvent &event);
    void onRightAllShift(wxCommandEvent &event);
    void onLeftOneShift(wxCommandEvent &event);
    void onLeftAllShift(wxCommandEvent &event);
    void onSelect(wxCommandEvent &event);

    wxListView *leftList, *rightList;
    wxButton *leftAll, *leftOne, *rightOne, *rightAll, *selectButton, *cancelButton;

protected:
    void setColumns(const std::vector<const char *> &columns);
    // Appends a row of texts for object to list.
    void appendRow(wxListView *list, const std::vector<std::string> &values, void *object);
    void shiftRight(bool all);
    void shiftLeft(bool all);
    void updateButtons();
    void fitColumns();  // every column of both lists to its widest text
    void sizeToContent();
    // The end of every subclass's constructor: columns, buttons, size.
    void finishLayout();
    virtual std::vector<std::string> rowValues(void *object) const = 0;
};

class selectSubjectDialog : public selectDialog {
public:
    selectSubjectDialog(wxWindow *parent, wxWindowID id, const std::vector<subjectObject *> &subjects);
    void addRightList(void *object) override;
    void addLeftList(void *object) override;
    void getSelected(std::vector<subjectObject *> &out) const;

protected:
    std::vector<std::string> rowValues(void *object) const override;
};

class selectTargetDialog : public selectDialog {
public:
    selectTargetDialog(wxWindow *parent, wxWindowID id, const std::vector<targetObject *> &targets,
                       const subjectObject *subject);
    void addRightList(void *object) override;
    void addLeftList(void *object) override;
    void getSelected(std::vector<targetObject *> &out) const;

protected:
    std::vector<std::string> rowValues(void *object) const override;
    std::string hostname_, url_;
};

class selectActiveDialog : public selectDialog {
public:
    selectActiveDialog(wxWindow *parent, wxWindowID id, const std::vector<activeObject *> &actives);
    void addRightList(void *object) override;
    void addLeftList(void *object) override;
    void getSelected(std::vector<activeObject *> &out) const;

protected:
    std::vector<std::string> rowValues(void *object) const override;
};

// The validation line of a dialog: a refused value keeps the dialog open
// with everything typed, its field marked and focused, and the reason shown
// above the buttons (and, as a diagnostic, on the Output page). Changing
// the marked field clears the mark.
class vn_form_notice {
public:
    // The message line (hidden until a refusal), for the dialog's sizer.
    wxStaticText *create(wxWindow *parent);
    void refuse(wxWindow *field, const std::string &message);
    wxWindow *marked() const { return marked_; }
    wxString text() const;

private:
    void clear();
    wxStaticText *line_ = nullptr;
    wxWindow *marked_ = nullptr;
    std::vector<wxWindow *> watched_;
};

// The "Coordinator Authentication" group shared by two dialogs.
struct vn_auth_group {
    wxTextCtrl *username, *password;
    wxCheckBox *cache;
    wxStaticBoxSizer *create(wxWindow *parent, const examinerFrame *frame);
    // Validates (user name, then password); copies into the frame when
    // "cache" is ticked. False after refusing the field in `notice`.
    bool accept(examinerFrame *frame, vn_form_notice &notice);
};

class addSubjectDialog : public wxDialog {
public:
    addSubjectDialog(wxWindow *parent, examinerFrame *frame);
    void onCheckSubject(wxCommandEvent &event);
    void onAddSubject(wxCommandEvent &event);
    std::vector<std::string> getSubjectList() const;
    std::string getUsername() const;
    std::string getPassword() const;

    vn_auth_group auth;
    wxTextCtrl *port, *path, *addresses;
    vn_form_notice notice;

private:
    void check();
    examinerFrame *frame_;
};

class authenticateSubjectDialog : public wxDialog {
public:
    authenticateSubjectDialog(wxWindow *parent, examinerFrame *frame, const subjectObject *subject);
    void onAuth(wxCommandEvent &event);
    std::string getUsername() const;
    std::string getPassword() const;

    vn_auth_group auth;
    wxStaticText *info;
    vn_form_notice notice;

private:
    examinerFrame *frame_;
};

class startManagerDialog : public wxDialog {
public:
    explicit startManagerDialog(wxWindow *parent);
    void initializeDialog(const char *config_path = VN_CONFIG_PATH);
    void onStart(wxCommandEvent &event);
    std::string getUsername() const;
    std::string getPassword() const;
    std::string getPort() const;
    bool getRegenerate() const;

    wxTextCtrl *username, *password, *port;
    wxCheckBox *regenerate;
    vn_form_notice notice;
};

class selectHostDialog : public selectDialog {
public:
    selectHostDialog(wxWindow *parent, wxWindowID id, const std::vector<hostObject *> &hosts);
    void addRightList(void *object) override;
    void addLeftList(void *object) override;
    void getSelected(std::vector<hostObject *> &out) const;
    void getSelected(wxArrayString &out) const;

protected:
    std::vector<std::string> rowValues(void *object) const override;
};

class selectImageDialog : public selectDialog {
public:
    selectImageDialog(wxWindow *parent, wxWindowID id, const std::vector<imageObject *> &images);
    void addRightList(void *object) override;
    void addLeftList(void *object) override;
    void getSelected(std::vector<imageObject *> &out) const;

protected:
    std::vector<std::string> rowValues(void *object) const override;
};

class addUserDialog : public wxDialog {
public:
    static constexpr const char *sshUnix = vn_user_choice::sshUnix, *smbWindows = vn_user_choice::smbWindows,
                                *pwdAuth = vn_user_choice::pwdAuth, *keyAuth = vn_user_choice::keyAuth,
                                *rootAdmin = vn_user_choice::rootAdmin, *sudoAdmin = vn_user_choice::sudoAdmin,
                                *suAdmin = vn_user_choice::suAdmin, *domainAdmin = vn_user_choice::domainAdmin,
                                *localAdmin = vn_user_choice::localAdmin;
    explicit addUserDialog(wxWindow *parent);
    void onDeploymentChanged(wxCommandEvent &event);
    void onAuthenticationChanged(wxCommandEvent &event);
    void onAdministratorChanged(wxCommandEvent &event);
    void onKeyPath(wxCommandEvent &event);
    void onAddUser(wxCommandEvent &event);
    // Selects value in the combo box `id` when it is one of its items and
    // applies the dependent rules, as a choice of the user would.
    void choose(int id, const std::string &value);
    void fillFrom(const userObject &user);
    std::unique_ptr<userObject> createUser() const;
    void modifyUser(userObject &user) const;

    wxComboBox *deployment, *authentication, *administrator;
    wxCheckBox *infinite;
    wxTextCtrl *keyPath, *keyPassword, *domain, *username, *password, *rootPassword;
    wxStaticBoxSizer *keyGroup, *authGroup;
    wxFlexGridSizer *authGrid;
    wxBoxSizer *top;
    vn_form_notice notice;

private:
    void deploymentRule();
    void authenticationRule();
    void administratorRule();
    void showRow(wxTextCtrl *control, bool show);
    std::map<wxWindow *, wxWindow *> labels_;
};

class addHostDialog : public wxDialog {
public:
    addHostDialog(wxWindow *parent, bool windows);
    void onCheckHost(wxCommandEvent &event);
    void onAddHost(wxCommandEvent &event);
    std::vector<std::string> getHostList() const;
    wxTextCtrl *port, *hosts;

private:
    bool windows_;
};

class imageTargetDialog : public wxDialog {
public:
    imageTargetDialog(wxWindow *parent, const std::string &user, const std::string &secret, const std::string &url,
                      const std::vector<std::string> &targets);
    void onImagePath(wxCommandEvent &event);
    void onStart(wxCommandEvent &event);
    int getObject(vn_json_obj **json) const;
    vn_image_job getJob() const;  // the fields as typed
    std::string getImageName() const;
    std::string getImageDirectory() const;
    bool getRecover() const;

    wxTextCtrl *caseNumber, *evidenceNumber, *examinerName, *uniqueDescription, *notes;
    wxTextCtrl *username, *password, *subject, *imageName, *imageDirectory;
    wxComboBox *target, *hash;
    wxCheckBox *recover;
    vn_form_notice notice;
};
