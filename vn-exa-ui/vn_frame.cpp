// The main window: layout, menus and their rules, status bar, timers, the
// refresh cycle, the Output and Queue pages, the about box, the coordinator
// control and the operations of the Subject and Target menus.
#include <wx/filedlg.h>
#include <wx/filefn.h>
#include <wx/splash.h>

#include <syslog.h>

#include <ctime>

#include "vn-exa-ui2.h"
#include "vn_aux.h"
#include "vn_browse.h"
#include "vn_error.h"
#include "vn_icons.h"
#include "vn_pwd.h"

// ------------------------------------------------------------------- menus

namespace {
void append(wxMenu *menu, int id, const char *label)
{
    menu->Append(id, label, wxEmptyString);
}
}  // namespace

examinerMenu::examinerMenu()
{
    file = new wxMenu;
    append(file, ID_REFRESH, "Refresh\tF5");
    append(file, ID_ABOUT, "About");
    append(file, ID_QUIT, "Quit\tCtrl+Q");
    console = new wxMenu;
    append(console, ID_SAVE_CONSOLE, "Save\tCtrl+S");
    append(console, ID_CLEAR_CONSOLE, "Clear");
    manager = new wxMenu;
    append(manager, ID_START_MANAGER, "Start the Coordinator");
    append(manager, ID_STOP_MANAGER, "Stop the Coordinator");
    deploy = new wxMenu;
    append(deploy, ID_IMPORT_USERS, "Import Users");
    append(deploy, ID_EXPORT_USERS, "Export Users");
    deploy->AppendSeparator();
    append(deploy, ID_ADD_USER, "Add User");
    append(deploy, ID_EDIT_USER, "Edit User");
    append(deploy, ID_REMOVE_USER, "Remove User");
    deploy->AppendSeparator();
    append(deploy, ID_ADD_HOST, "Add Host");
    append(deploy, ID_REMOVE_HOST, "Remove Host");
    append(deploy, ID_DEPLOY_SUBJECT, "Deploy Subject");
    append(deploy, ID_UNDEPLOY_SUBJECT, "Undeploy Subject");
    deploy->AppendSeparator();
    append(deploy, ID_REFRESH_HOST, "Refresh Host Status");
    subject = new wxMenu;
    append(subject, ID_ADD_SUBJECT, "Add Subject\tCtrl+N");
    append(subject, ID_REMOVE_SUBJECT, "Remove Subject");
    append(subject, ID_STOP_SUBJECT, "Stop Subject");
    subject->AppendSeparator();
    append(subject, ID_IMAGE_TARGET, "Image Target\tCtrl+I");
    append(subject, ID_MOUNT_TARGET, "Mount Target\tCtrl+M");
    append(subject, ID_UNMOUNT_TARGET, "Unmount Target\tCtrl+U");
    target = new wxMenu;
    append(target, ID_UNMOUNT_ACTIVE, "Unmount Target\tCtrl+Shift+U");
    append(target, ID_BROWSE_TARGET, "Browse Target\tCtrl+B");
    append(target, ID_HASH_TARGET, "Hash Target\tCtrl+H");
    image = new wxMenu;
    append(image, ID_STOP_IMAGE, "Stop Image");
    append(image, ID_RESTART_IMAGE, "Restart Image");
    append(image, ID_REMOVE_IMAGE, "Remove Image");
    Insert(0, file, "File");
    Insert(1, console, "Console");
    Insert(2, manager, "Manager");
    Insert(3, deploy, "Deploy");
    Insert(4, subject, "Subject");
    Insert(5, target, "Target");
    Insert(6, image, "Image");
}

void examinerMenu::updateManagerMenu(bool running)
{
    Enable(ID_START_MANAGER, !running);
    Enable(ID_STOP_MANAGER, running);
}

void examinerMenu::updateDeployMenu(bool flag)
{
    for (int id = ID_EDIT_USER; id <= ID_REFRESH_HOST; id++)
        Enable(id, flag);
}

void examinerMenu::updateSubjectMenu(bool flag)
{
    for (int id = ID_IMAGE_TARGET; id <= ID_UNMOUNT_TARGET; id++)
        Enable(id, flag);
}

void examinerMenu::updateTargetMenu(size_t count)
{
    for (int id : {ID_UNMOUNT_ACTIVE, ID_BROWSE_TARGET, ID_HASH_TARGET})
        Enable(id, count != 0);
}

void examinerMenu::updateImageMenu(size_t count)
{
    for (int id = ID_STOP_IMAGE; id <= ID_REMOVE_IMAGE; id++)
        Enable(id, count != 0);
}

examinerStatus::examinerStatus(wxWindow *parent) : wxStatusBar(parent, wxID_ANY)
{
    const int widths[] = {-6, -2};
    const int styles[] = {wxSB_SUNKEN, wxSB_SUNKEN};
    SetFieldsCount(2, widths);
    SetStatusStyles(2, styles);
    SetStatusText(VN_CONSOLE_VERSION, 1);
}

void examinerStatus::updateMessage(const wxString &text)
{
    state_ = text;
    if (key_.empty())
        SetStatusText(text, 0);
}

void examinerStatus::showNotice(const wxString &text, const std::string &key)
{
    key_ = key;
    SetStatusText(text, 0);
}

void examinerStatus::clearNotice(const std::string &key)
{
    if (key_ != key)
        return;
    key_.clear();
    SetStatusText(state_, 0);
}

// -------------------------------------------------------------- work book

consolePanel::consolePanel(wxWindow *parent) : wxPanel(parent, wxID_ANY)
{
    output = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                            wxTE_MULTILINE | wxTE_READONLY | wxHSCROLL);
    sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(output, 1, wxEXPAND | wxALL, 3);
    SetSizer(sizer);
    previous_ = wxLog::SetActiveTarget(new wxLogTextCtrl(output));
}

consolePanel::~consolePanel()
{
    // The text control goes with the panel: later messages go where they
    // went before.
    delete wxLog::SetActiveTarget(previous_ ? previous_ : new wxLogStderr);
}

int consolePanel::saveOutput(const wxString &path)
{
    if (output->IsEmpty())
        return syserr("failed to save output -- empty");
    if (!output->SaveFile(path))
        return syserr("failed to write output -- %s", vn_utf8(path).c_str());
    return 0;
}

void consolePanel::clearOutput()
{
    output->Clear();
}

queuePanel::queuePanel(wxWindow *parent) : wxPanel(parent, wxID_ANY)
{
    list = new wxDataViewListCtrl(this, wxID_ANY, wxDefaultPosition, VN_LIST_SIZE, wxDV_ROW_LINES);
    int flags = wxDATAVIEW_COL_RESIZABLE | wxDATAVIEW_COL_SORTABLE;
    list->AppendTextColumn("timestamp", wxDATAVIEW_CELL_INERT, wxCOL_WIDTH_DEFAULT, wxALIGN_LEFT, flags);
    list->AppendTextColumn("command", wxDATAVIEW_CELL_INERT, wxCOL_WIDTH_DEFAULT, wxALIGN_LEFT, flags);
    auto *sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(list, 1, wxEXPAND | wxALL, 3);
    SetSizer(sizer);
    Bind(EVT_DEQUEUE_WORK_LIST, &queuePanel::onDequeueWorkList, this);
}

void queuePanel::onQueueWorkList(const vn_command &command, vn_work_cb callback, void *data, int dependent)
{
    char stamp[32];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    auto *item = new queueItem{stamp, command.display, this, callback, data};
    wxVector<wxVariant> row;
    row.push_back(wxVariant(vn_wx(item->timestamp)));
    row.push_back(wxVariant(vn_wx(item->command)));
    list->AppendItem(row, wxUIntPtr(item));
    wxGetApp().dispatch(command, vn_queue_panel_cb, item, dependent);
}

void queuePanel::onDequeueWorkList(wxCommandEvent &event)
{
    delete static_cast<queueItem *>(event.GetClientData());
    if (list->GetItemCount() > 0)
        list->DeleteItem(0);
}

size_t queuePanel::getWorkCount() const
{
    return size_t(list->GetItemCount());
}

workNotebook::workNotebook(wxWindow *parent) : wxNotebook(parent, wxID_ANY)
{
    images = new wxImageList(16, 16);
    images->Add(wxBitmap(console_xpm));
    images->Add(wxBitmap(queue_xpm));
    AssignImageList(images);
    console = new consolePanel(this);
    queue = new queuePanel(this);
    AddPage(console, "Output", true, 0);
    AddPage(queue, "Queue", false, 1);
}

// -------------------------------------------------------------- list book

listNotebook::listNotebook(wxWindow *parent, examinerFrame *frame)
    : wxNotebook(parent, wxID_ANY), listTimer(this, ID_LIST_TIMER), imageTimer(this, ID_IMAGE_TIMER), frame_(frame)
{
    images = new wxImageList(16, 16);
    images->Add(wxBitmap(deploy_xpm));
    images->Add(wxBitmap(workstation_network_xpm));
    images->Add(wxBitmap(hard_drive_network_xpm));
    images->Add(wxBitmap(receipt_xpm));
    images->Add(wxBitmap(folder_xpm));
    AssignImageList(images);
    deploy = new deployPanel(this, frame);
    subject = new subjectPanel(this, frame);
    target = new targetPanel(this, frame);
    image = new imagePanel(this);
    browse = new browsePanel(this, frame, target);
    AddPage(deploy, "Deploy", true, 0);
    AddPage(subject, "Subjects", false, 1);
    AddPage(target, "Targets", false, 2);
    AddPage(image, "Images", false, 3);
    AddPage(browse, "Browse", false, 4);
    Bind(wxEVT_TIMER, &listNotebook::onTimer, this, ID_IMAGE_TIMER);
    Bind(wxEVT_TIMER, &listNotebook::onListTimer, this, ID_LIST_TIMER);
    Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, &listNotebook::onPageChanged, this);
}

void listNotebook::onTimer(wxTimerEvent &)
{
    frame_->vn_img_status();
}

// The listings are asked for again only once the last ones have run, so a
// busy queue (a long mount, a slow tool) never piles them up.
void listNotebook::onListTimer(wxTimerEvent &)
{
    subject->updateStates();
    if (frame_->workBook->queue->getWorkCount() == 0)
        frame_->refreshLists(GetSelection());
}

void listNotebook::onPageChanged(wxBookCtrlEvent &event)
{
    event.Skip();
    if (event.GetEventObject() != this)
        return;
    int page = event.GetSelection();
    if (page == 3) {
        imageTimer.Start(3000);
        frame_->vn_img_status();
    } else if (imageTimer.IsRunning()) {
        imageTimer.Stop();
    }
    if (page == 1 || page == 2) {
        listTimer.Start(VN_LIST_REFRESH_MS);
        frame_->refreshLists(page);
    } else if (listTimer.IsRunning()) {
        listTimer.Stop();
    }
}

// ------------------------------------------------------------------ frame

examinerFrame::examinerFrame()
    : wxFrame(nullptr, ID_FRAME, VN_CONSOLE_TITLE, wxDefaultPosition, wxSize(1100, 720), wxDEFAULT_FRAME_STYLE),
      refreshTimer(this, ID_REFRESH_TIMER)
{
    Maximize(true);
    SetIcon(wxIcon(application_icon_xpm));

    menu = new examinerMenu;
    SetMenuBar(menu);
    status = new examinerStatus(this);
    SetStatusBar(status);

    mainPanel = new wxPanel(this, wxID_ANY);
    mainSizer = new wxBoxSizer(wxVERTICAL);
    splitter = new wxSplitterWindow(mainPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSP_3D | wxSP_LIVE_UPDATE,
                                    "splitter");
    upperPanel = new wxPanel(splitter, wxID_ANY);
    lowerPanel = new wxPanel(splitter, wxID_ANY);
    upperSizer = new wxBoxSizer(wxVERTICAL);
    lowerSizer = new wxBoxSizer(wxVERTICAL);
    listBook = new listNotebook(upperPanel, this);
    workBook = new workNotebook(lowerPanel);
    upperSizer->Add(listBook, 1, wxEXPAND, 0);
    lowerSizer->Add(workBook, 1, wxEXPAND, 0);
    upperPanel->SetSizer(upperSizer);
    lowerPanel->SetSizer(lowerSizer);
    splitter->SetSashGravity(0.75);
    splitter->SetMinimumPaneSize(60);
    // The Output page starts tall enough to read a failure (a negative
    // position counts from the bottom).
    splitter->SplitHorizontally(upperPanel, lowerPanel, -220);
    mainSizer->Add(splitter, 1, wxEXPAND | wxALL, 3);
    mainPanel->SetSizer(mainSizer);
    // The sizer's minimum is the frame's; the frame keeps its size.
    SetMinClientSize(mainSizer->GetMinSize());

    Bind(wxEVT_MENU, &examinerFrame::onRefresh, this, ID_REFRESH);
    Bind(wxEVT_MENU, &examinerFrame::onAbout, this, ID_ABOUT);
    Bind(wxEVT_MENU, &examinerFrame::onQuit, this, ID_QUIT);
    Bind(wxEVT_MENU, &examinerFrame::onSaveConsole, this, ID_SAVE_CONSOLE);
    Bind(wxEVT_MENU, &examinerFrame::onClearConsole, this, ID_CLEAR_CONSOLE);
    Bind(wxEVT_MENU, &examinerFrame::onStartManager, this, ID_START_MANAGER);
    Bind(wxEVT_MENU, &examinerFrame::onStopManager, this, ID_STOP_MANAGER);
    Bind(wxEVT_MENU, &examinerFrame::onAddSubject, this, ID_ADD_SUBJECT);
    Bind(wxEVT_MENU, &examinerFrame::onRemoveSubject, this, ID_REMOVE_SUBJECT);
    Bind(wxEVT_MENU, &examinerFrame::onStopSubject, this, ID_STOP_SUBJECT);
    Bind(wxEVT_MENU, &examinerFrame::onMountTarget, this, ID_MOUNT_TARGET);
    Bind(wxEVT_MENU, &examinerFrame::onUnmountTarget, this, ID_UNMOUNT_TARGET);
    Bind(wxEVT_MENU, &examinerFrame::onUnmountActive, this, ID_UNMOUNT_ACTIVE);
    Bind(wxEVT_MENU, &examinerFrame::onBrowseTarget, this, ID_BROWSE_TARGET);
    Bind(wxEVT_MENU, &examinerFrame::onHashTarget, this, ID_HASH_TARGET);
    Bind(wxEVT_MENU, &examinerFrame::onImportUsers, this, ID_IMPORT_USERS);
    Bind(wxEVT_MENU, &examinerFrame::onExportUsers, this, ID_EXPORT_USERS);
    Bind(wxEVT_MENU, &examinerFrame::onAddUser, this, ID_ADD_USER);
    Bind(wxEVT_MENU, &examinerFrame::onEditUser, this, ID_EDIT_USER);
    Bind(wxEVT_MENU, &examinerFrame::onRemoveUser, this, ID_REMOVE_USER);
    Bind(wxEVT_MENU, &examinerFrame::onAddHost, this, ID_ADD_HOST);
    Bind(wxEVT_MENU, &examinerFrame::onRemoveHost, this, ID_REMOVE_HOST);
    Bind(wxEVT_MENU, &examinerFrame::onDeploySubject, this, ID_DEPLOY_SUBJECT);
    Bind(wxEVT_MENU, &examinerFrame::onUndeploySubject, this, ID_UNDEPLOY_SUBJECT);
    Bind(wxEVT_MENU, &examinerFrame::onRefreshHost, this, ID_REFRESH_HOST);
    Bind(wxEVT_MENU, &examinerFrame::onImageTarget, this, ID_IMAGE_TARGET);
    Bind(wxEVT_MENU, &examinerFrame::onStopImage, this, ID_STOP_IMAGE);
    Bind(wxEVT_MENU, &examinerFrame::onRestartImage, this, ID_RESTART_IMAGE);
    Bind(wxEVT_MENU, &examinerFrame::onRemoveImage, this, ID_REMOVE_IMAGE);
    Bind(EVT_UPDATE_HOST, &examinerFrame::onUpdateHost, this);
    Bind(wxEVT_TIMER, &examinerFrame::onTimer, this, ID_REFRESH_TIMER);
    Bind(EVT_REFRESH, &examinerFrame::onRefresh, this);
    Bind(EVT_ABOUT, &examinerFrame::onAbout, this);
    Bind(EVT_SYSLOG, &examinerFrame::onSyslog, this);
    Bind(EVT_UNLOCK_OBJECT, &examinerFrame::onUnlockObject, this);
    Bind(EVT_COMMAND_FAILED, &examinerFrame::onCommandFailed, this);
    Bind(EVT_UPDATE_STATUS_BAR, &examinerFrame::onUpdateStatusBar, this);
    Bind(EVT_SUBJECT_LIST, &examinerFrame::onSubjectList, this);
    Bind(EVT_INFINITE_SUBJECT_LIST, &examinerFrame::onInfiniteSubjectList, this);
    Bind(EVT_TARGET_LIST, &examinerFrame::onTargetList, this);
    Bind(EVT_ACTIVE_LIST, &examinerFrame::onActiveList, this);
    Bind(EVT_INFINITE_ACTIVE_LIST, &examinerFrame::onInfiniteActiveList, this);
    Bind(EVT_IMAGE_LIST, &examinerFrame::onImageList, this);

    // Diagnostics now go to the Output page.
    if (vn_syslog_set_callback(syserr, vn_syslog_console, this))
        syserr("failed to route syserr to output");

    refresh();
    refreshTimer.Start(300000);
    queueCommand(vn_cmd::marker(VN_MARKER_ABOUT), vn_about_cb);
}

examinerFrame::~examinerFrame()
{
    // From here on results are dropped, and diagnostics go to standard error.
    wxGetApp().frameClosing();
    vn_syslog_set_callback(syserr, vn_syslog_stderr_cb, nullptr);
    refreshTimer.Stop();
    listBook->imageTimer.Stop();
    listBook->listTimer.Stop();
}

void examinerFrame::queueEvent(wxEventType type, void *payload)
{
    auto *event = new wxCommandEvent(type, -1);
    event->SetClientData(payload);
    wxQueueEvent(this, event);
}

void examinerFrame::queueCommand(const vn_command &command, vn_work_cb callback, void *data, int dependent)
{
    workBook->queue->onQueueWorkList(command, callback, data, dependent);
}

void examinerFrame::vn_object_lock(lockObject *lock)
{
    lock->locked = true;
    auto *token = new vn_lock_token{lock, vn_lock_register(lock)};
    queueCommand(vn_cmd::marker(VN_MARKER_UNLOCK), vn_lock_cb, token);
    applyLockMenus();
}

void examinerFrame::onUnlockObject(wxCommandEvent &event)
{
    auto *token = static_cast<vn_lock_token *>(event.GetClientData());
    if (token && vn_lock_live(*token))
        token->object->locked = false;
    delete token;
    applyLockMenus();
}

void examinerFrame::applyLockMenus()
{
    applyDeployMenu();
    applySubjectMenu();
}

void examinerFrame::vn_coord_status()
{
    queueCommand(vn_cmd::status_json(wxGetApp().coordPath), vn_coord_status_cb);
}
void examinerFrame::vn_exa_cache()
{
    queueCommand(vn_cmd::cache_json(wxGetApp().exaPath), vn_exa_cache_cb);
}
void examinerFrame::vn_ace_cache()
{
    queueCommand(vn_cmd::cache_json(wxGetApp().acePath), vn_ace_cache_cb);
}
void examinerFrame::vn_exa_cache_target(const std::string &url)
{
    queueCommand(vn_cmd::cache_targets(wxGetApp().exaPath, url), vn_exa_ace_cache_target_cb);
}
void examinerFrame::vn_ace_cache_target(const std::string &url)
{
    queueCommand(vn_cmd::cache_targets(wxGetApp().acePath, url), vn_exa_ace_cache_target_cb);
}
void examinerFrame::vn_exa_cache_active()
{
    queueCommand(vn_cmd::active_json(wxGetApp().exaPath), vn_exa_cache_active_cb);
}
void examinerFrame::vn_ace_cache_active()
{
    queueCommand(vn_cmd::active_json(wxGetApp().acePath), vn_ace_cache_active_cb);
}
void examinerFrame::vn_img_status()
{
    queueCommand(vn_cmd::status_json(wxGetApp().imgPath), vn_img_status_cb);
}
void examinerFrame::vn_refresh_marker()
{
    queueCommand(vn_cmd::marker(VN_MARKER_REFRESH), vn_refresh_cb);
}

void examinerFrame::refreshLists(int page)
{
    vn_coord_status();
    if (page == 1) {
        vn_exa_cache();
        vn_ace_cache();
        listBook->subject->queryTargetList();
    } else if (page == 2) {
        vn_exa_cache_active();
        vn_ace_cache_active();
    }
}

void examinerFrame::refresh()
{
    vn_coord_status();
    applyDeployMenu();
    menu->updateImageMenu(listBook->image->getImageCount());
    vn_exa_cache();
    vn_ace_cache();
    listBook->subject->queryTargetList();
    vn_exa_cache_active();
    vn_ace_cache_active();
}

void examinerFrame::about()
{
    wxBitmap picture(splash_xpm);
    {
        // The title and version in white at the bottom right, 5 pixels in.
        wxMemoryDC dc(picture);
        wxString text = wxString(VN_CONSOLE_TITLE) + " " + VN_CONSOLE_VERSION;
        dc.SetTextForeground(*wxWHITE);
        dc.SetFont(wxFont(wxFontInfo(10).Bold()));
        wxSize extent = dc.GetTextExtent(text);
        dc.DrawText(text, picture.GetWidth() - extent.x - 5, picture.GetHeight() - extent.y - 5);
    }
    new wxSplashScreen(picture, wxSPLASH_CENTRE_ON_SCREEN | wxSPLASH_NO_TIMEOUT, 0, this, wxID_ANY, wxDefaultPosition,
                       wxDefaultSize, wxSIMPLE_BORDER | wxFRAME_NO_TASKBAR);
}

void examinerFrame::onRefresh(wxCommandEvent &event)
{
    // File > Refresh: the examiner has read the last failure.
    if (event.GetEventType() == wxEVT_MENU)
        status->clearNotice("command");
    refresh();
}
void examinerFrame::onAbout(wxCommandEvent &)
{
    about();
}
void examinerFrame::onQuit(wxCommandEvent &)
{
    Close(false);
}

void examinerFrame::onSaveConsole(wxCommandEvent &)
{
    // The Output page holds the case log's records: named after the day,
    // kept in the case directory when there is one.
    wxString name = wxDateTime::Now().ToUTC().Format("case-log-%Y%m%d.txt");
    wxString dir = vn_wx(vn_case_log_get().directory());
    wxString path = dir.empty() ? name : dir + "/" + name;
    if (vn_hooks.path) {
        if (!vn_hooks.path("Save File", path))
            return;
    } else {
        wxFileDialog dialog(this, "Save File", dir, name, "Text File (*.txt)|*.txt", wxFD_SAVE);
        if (dialog.ShowModal() != wxID_OK)
            return;
        path = dialog.GetPath();
    }
    // An existing file is replaced only when the examiner says so.
    if (wxFileExists(path) || wxDirExists(path)) {
        wxMessageDialog question(this, wxString::Format("%s already exists. Replace it?", path), "Confirmation",
                                 wxYES_NO | wxNO_DEFAULT);
        if (vn_show_modal(question) != wxID_YES)
            return;
    }
    workBook->console->saveOutput(path);
}

void examinerFrame::onClearConsole(wxCommandEvent &)
{
    workBook->console->clearOutput();
}

void examinerFrame::onTimer(wxTimerEvent &)
{
    if (workBook->queue->getWorkCount() == 0)
        refresh();
}

void examinerFrame::onSyslog(wxCommandEvent &event)
{
    auto *text = static_cast<wxString *>(event.GetClientData());
    if (!text)
        return;
    wxLogMessage("%s", *text);
    delete text;
}

// The examiner reads what failed and why as a sentence (Output page and
// status bar); the raw command line goes to the system log.
void examinerFrame::onCommandFailed(wxCommandEvent &event)
{
    auto *failure = static_cast<vn_command_failure *>(event.GetClientData());
    if (failure) {
        syslog(LOG_NOTICE, "vn_console: command failed -- %s", vn_utf8(failure->display).c_str());
        wxLogMessage("%s", failure->sentence);
        status->showNotice(failure->sentence, "command");
    }
    delete failure;
    workBook->SetSelection(0);  // the Output page, with what the command printed
}

// ------------------------------------------------------------ coordinator

void examinerFrame::onUpdateStatusBar(wxCommandEvent &event)
{
    auto *json = static_cast<vn_json_obj *>(event.GetClientData());
    bool running = vn_coord_check_pid();
    status->updateMessage(running ? "Coordinator server is online." : "Coordinator server is offline.");
    menu->updateManagerMenu(running);
    listBook->subject->setCoordinatorOnline(running);
    if (json) {
        const char *text = nullptr;
        uint64_t length = 0;
        if (vn_json_obj_get_string(json, "username", &text, &length) == 0)
            coordUsername.assign(text ? text : "", text ? length : 0);
        vn_string password = {};
        if (vn_json_obj_get_string(json, "password", &text, &length) == 0 &&
            vn_json_obj_get_pwd(json, "password", &password) == 0) {
            coordPassword.assign(password.text ? password.text : "", password.length);
            vn_string_free(&password);
        }
        vn_json_obj_deit(&json);
    }
}

void examinerFrame::onStartManager(wxCommandEvent &)
{
    startManagerDialog dialog(this);
    dialog.initializeDialog();
    if (vn_show_modal(dialog) != wxID_OK)
        return;
    const std::string &coord = wxGetApp().coordPath;
    int dependent = 0;
    if (dialog.getRegenerate()) {
        queueCommand(vn_cmd::coord_dhparam(coord), vn_print_cb, nullptr, 0);
        dependent = VN_WORK_DEPENDENT;
    }
    queueCommand(vn_cmd::coord_set(coord, dialog.getUsername(), dialog.getPassword(), dialog.getPort()), vn_print_cb,
                 nullptr, dependent);
    queueCommand(vn_cmd::coord_start(coord), vn_print_refresh_cb, nullptr, VN_WORK_DEPENDENT);
}

void examinerFrame::onStopManager(wxCommandEvent &)
{
    wxMessageDialog question(this, "Stop the coordinator server?", "Confirmation", wxYES_NO);
    if (vn_show_modal(question) != wxID_YES)
        return;
    queueCommand(vn_cmd::coord_stop(wxGetApp().coordPath), vn_print_refresh_cb);
}

// -------------------------------------------------------- subjects, targets

void examinerFrame::applySubjectMenu()
{
    menu->updateSubjectMenu(!listBook->subject->isSubjectBusy());
}

void examinerFrame::onSubjectList(wxCommandEvent &event)
{
    auto *json = static_cast<vn_json_obj *>(event.GetClientData());
    subjectPanel *panel = listBook->subject;
    if (!json) {
        panel->clearSubjectList();
    } else {
        // The whole listing; the page shows what its search keeps.
        vn_object_map<subjectObject> fresh;
        vn_subject_cache_load(json, vn_filter(""), fresh);
        panel->setListing(false, fresh);
        vn_json_obj_deit(&json);
    }
    applySubjectMenu();
}

void examinerFrame::onInfiniteSubjectList(wxCommandEvent &event)
{
    auto *json = static_cast<vn_json_obj *>(event.GetClientData());
    subjectPanel *panel = listBook->subject;
    if (!json) {
        panel->clearInfiniteSubjectList();
    } else {
        vn_object_map<subjectObject> fresh;
        vn_subject_cache_load(json, vn_filter(""), fresh);
        panel->setListing(true, fresh);
        vn_json_obj_deit(&json);
    }
    applySubjectMenu();
}

void examinerFrame::onTargetList(wxCommandEvent &event)
{
    auto *json = static_cast<vn_json_obj *>(event.GetClientData());
    subjectPanel *panel = listBook->subject;
    // A refresh keeps the examiner's choice of target.
    std::string selected = panel->getTargetSelected();
    panel->clearTargetList();
    if (json && panel->getSubjectSelected()) {
        std::vector<std::unique_ptr<targetObject>> targets;
        vn_target_list_load(json, targets);
        panel->updateTargetList(targets);
        panel->selectTarget(selected);
    }
    vn_json_obj_deit(&json);
}

void examinerFrame::onActiveList(wxCommandEvent &event)
{
    auto *json = static_cast<vn_json_obj *>(event.GetClientData());
    targetPanel *panel = listBook->target;
    if (!json) {
        panel->clearActiveList();
    } else {
        vn_object_map<activeObject> fresh;
        vn_active_cache_load(json, vn_filter(""), fresh);
        panel->setListing(false, fresh);
        vn_json_obj_deit(&json);
    }
    menu->updateTargetMenu(panel->getActiveCount());
    listBook->browse->updateTargets();
}

void examinerFrame::onInfiniteActiveList(wxCommandEvent &event)
{
    auto *json = static_cast<vn_json_obj *>(event.GetClientData());
    targetPanel *panel = listBook->target;
    if (!json) {
        panel->clearInfiniteActiveList();
    } else {
        vn_object_map<activeObject> fresh;
        vn_active_cache_load(json, vn_filter(""), fresh);
        panel->setListing(true, fresh);
        vn_json_obj_deit(&json);
    }
    menu->updateTargetMenu(panel->getActiveCount());
    listBook->browse->updateTargets();
}

void examinerFrame::onImageList(wxCommandEvent &event)
{
    auto *json = static_cast<vn_json_obj *>(event.GetClientData());
    imagePanel *panel = listBook->image;
    if (!json) {
        panel->clearImageList();
    } else {
        vn_object_map<imageObject> fresh;
        if (vn_image_list_load(json, fresh) == 0) {
            std::vector<vn_image_notice> notices = vn_image_notice_list(panel->imageMap, fresh, !panel->listedOnce);
            for (const auto &observed : vn_image_case_steps(panel->imageMap, fresh, !panel->listedOnce)) {
                std::string record;
                vn_case_log_get().note(observed.step, observed.result, &record);
                wxLogMessage("%s", vn_wx("case log: " + vn_case_summary(record)));
            }
            panel->updateImageList(fresh);
            panel->listedOnce = true;
            for (const auto &notice : notices) {
                status->showNotice(vn_wx(notice.text), "image " + notice.job);
                wxLogMessage("%s", vn_wx(notice.text));
            }
            // A job that runs or completed again takes its notice back.
            for (const auto &[name, job] : panel->imageMap)
                if (job->status != "stopped" && !job->mismatched())
                    status->clearNotice("image " + name);
        }
        vn_json_obj_deit(&json);
    }
    menu->updateImageMenu(panel->getImageCount());
}

void examinerFrame::onAddSubject(wxCommandEvent &)
{
    addSubjectDialog dialog(this, this);
    if (vn_show_modal(dialog) != wxID_OK)
        return;
    for (const auto &address : dialog.getSubjectList())
        queueCommand(vn_cmd::ace_add(wxGetApp().acePath, address, dialog.getUsername(), dialog.getPassword()),
                     vn_print_cb);
    vn_refresh_marker();
}

void examinerFrame::onRemoveSubject(wxCommandEvent &)
{
    std::vector<subjectObject *> listed;
    listBook->subject->getInfiniteSubjectList(listed);
    if (listed.empty()) {
        syserr("failed on empty infinite subject list");
        return;
    }
    subject_choice choice(listed, std::vector<bool>(listed.size(), true));
    selectSubjectDialog dialog(this, wxID_ANY, choice.candidates());
    if (vn_show_modal(dialog) != wxID_OK)
        return;
    std::vector<subjectObject *> chosen;
    dialog.getSelected(chosen);
    for (subjectObject *subject : chosen)
        queueCommand(vn_cmd::ace_remove(wxGetApp().acePath, subject->url), vn_print_cb);
    vn_refresh_marker();
}

void examinerFrame::onStopSubject(wxCommandEvent &)
{
    subjectPanel *panel = listBook->subject;
    std::vector<subjectObject *> listed;
    panel->getSubjectList(listed);
    std::vector<bool> infinite(listed.size(), false);
    panel->getInfiniteSubjectList(listed);
    infinite.resize(listed.size(), true);
    if (listed.empty()) {
        syserr("failed on empty subject list");
        return;
    }
    subject_choice choice(listed, infinite);
    selectSubjectDialog dialog(this, wxID_ANY, choice.candidates());
    if (vn_show_modal(dialog) != wxID_OK)
        return;
    std::vector<subjectObject *> chosen;
    dialog.getSelected(chosen);
    const examinerApp &app = wxGetApp();
    for (subjectObject *subject : chosen) {
        if (!choice.infinite(subject)) {
            queueCommand(vn_cmd::stop(app.exaPath, subject->url), vn_print_cb);
        } else if (subject->edition == "tactical") {
            queueCommand(vn_cmd::stop(app.acePath, subject->url), vn_print_cb);
        } else {
            authenticateSubjectDialog auth(this, this, subject);
            if (vn_show_modal(auth) == wxID_OK)
                queueCommand(vn_cmd::stop_auth(app.acePath, subject->url, auth.getUsername(), auth.getPassword()),
                             vn_print_cb);
        }
        if (lockObject *live = choice.live(subject))
            vn_object_lock(live);
    }
    vn_refresh_marker();
}

namespace {

// Mount and unmount from the Subject menu share their first steps: the
// selected, unlocked subject and the chosen targets (mounted or not). The
// dialogs work on copies: their modal loops let refresh results arrive,
// which may replace the listed objects.
struct target_choice {
    subjectObject subject;     // copy
    vn_lock_token token = {};  // the listed subject, while it is listed
    bool infinite = false;
    std::vector<std::unique_ptr<targetObject>> copies;
    std::vector<targetObject *> chosen;
};

bool choose_targets(examinerFrame *frame, bool mounted, target_choice &choice)
{
    subjectPanel *panel = frame->listBook->subject;
    subjectObject *subject = panel->getSubjectSelected();
    if (!subject) {
        syserr("failed to get subject object");
        return false;
    }
    if (subject->locked) {
        syserr("subject object is busy");
        return false;
    }
    choice.subject = *subject;
    choice.token = vn_lock_token_of(subject);
    choice.infinite = panel->isInfiniteSubject(subject);
    std::vector<targetObject *> all, candidates;
    panel->getTargetList(all);
    for (targetObject *target : all)
        if (target->mount_path.empty() != mounted) {
            choice.copies.push_back(std::make_unique<targetObject>(*target));
            candidates.push_back(choice.copies.back().get());
        }
    if (candidates.empty()) {
        syserr("failed on empty target list");
        return false;
    }
    selectTargetDialog dialog(frame, wxID_ANY, candidates, &choice.subject);
    if (vn_show_modal(dialog) != wxID_OK)
        return false;
    dialog.getSelected(choice.chosen);
    return true;
}

}  // namespace

subject_choice::subject_choice(const std::vector<subjectObject *> &listed, const std::vector<bool> &infinite)
{
    for (size_t i = 0; i < listed.size(); i++) {
        entries_.push_back({std::make_unique<subjectObject>(*listed[i]), vn_lock_token_of(listed[i]), infinite[i]});
        entries_.back().copy->locked = false;
    }
}

std::vector<subjectObject *> subject_choice::candidates() const
{
    std::vector<subjectObject *> out;
    for (const auto &e : entries_)
        out.push_back(e.copy.get());
    return out;
}

bool subject_choice::infinite(const subjectObject *copy) const
{
    for (const auto &e : entries_)
        if (e.copy.get() == copy)
            return e.infinite;
    return false;
}

lockObject *subject_choice::live(const subjectObject *copy) const
{
    for (const auto &e : entries_)
        if (e.copy.get() == copy)
            return vn_lock_live(e.token) ? e.token.object : nullptr;
    return nullptr;
}

void examinerFrame::onMountTarget(wxCommandEvent &)
{
    target_choice choice;
    if (!choose_targets(this, false, choice))
        return;
    // The chooser opens at the last mount directory.
    wxString directory = vn_wx(vn_setting("/Mount/Directory"));
    if (!vn_choose_directory("Select mount directory", directory))
        return;
    std::string dir = vn_utf8(directory);
    vn_setting_set("/Mount/Directory", dir);
    const examinerApp &app = wxGetApp();
    const subjectObject *subject = &choice.subject;
    const std::vector<targetObject *> &chosen = choice.chosen;
    if (!choice.infinite) {
        for (targetObject *target : chosen)
            queueCommand(vn_cmd::mount(app.exaPath, subject->url, target->name, dir), vn_print_cb);
    } else if (subject->edition == "tactical") {
        for (targetObject *target : chosen)
            queueCommand(vn_cmd::mount(app.acePath, subject->url, target->name, dir), vn_print_cb);
    } else {
        authenticateSubjectDialog auth(this, this, subject);
        if (vn_show_modal(auth) == wxID_OK)
            for (targetObject *target : chosen)
                queueCommand(vn_cmd::mount_auth(app.acePath, subject->url, target->name, dir, auth.getUsername(),
                                                auth.getPassword()),
                             vn_print_cb);
    }
    if (vn_lock_live(choice.token))
        vn_object_lock(choice.token.object);
    vn_refresh_marker();
}

void examinerFrame::onUnmountTarget(wxCommandEvent &)
{
    target_choice choice;
    if (!choose_targets(this, true, choice))
        return;
    const examinerApp &app = wxGetApp();
    const std::string &tool = choice.infinite ? app.acePath : app.exaPath;
    for (targetObject *target : choice.chosen)
        queueCommand(vn_cmd::umount(tool, choice.subject.url, target->name), vn_print_cb);
    if (vn_lock_live(choice.token))
        vn_object_lock(choice.token.object);
    vn_refresh_marker();
}

void examinerFrame::onUnmountActive(wxCommandEvent &)
{
    targetPanel *panel = listBook->target;
    if (panel->locked) {
        syserr("active object is busy");
        return;
    }
    std::vector<activeObject *> listed;
    panel->getActiveList(listed);
    if (listed.empty()) {
        syserr("failed on empty active list");
        return;
    }
    // Copies, as for targets: results arriving meanwhile may replace rows.
    std::vector<std::unique_ptr<activeObject>> copies;
    std::vector<activeObject *> candidates;
    std::map<const activeObject *, bool> infinite;
    for (activeObject *active : listed) {
        copies.push_back(std::make_unique<activeObject>(*active));
        candidates.push_back(copies.back().get());
        infinite[candidates.back()] = panel->isInfiniteActive(active);
    }
    selectActiveDialog dialog(this, wxID_ANY, candidates);
    if (vn_show_modal(dialog) != wxID_OK)
        return;
    std::vector<activeObject *> chosen;
    dialog.getSelected(chosen);
    const examinerApp &app = wxGetApp();
    for (activeObject *active : chosen) {
        const std::string &tool = infinite[active] ? app.acePath : app.exaPath;
        queueCommand(vn_cmd::umount(tool, active->subject.url, active->target.name), vn_print_cb);
    }
    vn_object_lock(panel);
    vn_refresh_marker();
}

// The Targets page's selected row (else its first) on the Browse page.
void examinerFrame::onBrowseTarget(wxCommandEvent &)
{
    targetPanel *panel = listBook->target;
    int row = panel->activeList->GetSelectedRow();
    if (row == wxNOT_FOUND && panel->activeList->GetItemCount() > 0)
        row = 0;
    if (row == wxNOT_FOUND) {
        syserr("failed on empty active list");
        return;
    }
    auto *active = reinterpret_cast<activeObject *>(panel->activeList->GetItemData(panel->activeList->RowToItem(row)));
    browsePanel *browse = listBook->browse;
    browse->updateTargets();
    browse->open(active->key);
    listBook->SetSelection(size_t(listBook->FindPage(browse)));
}

// The target shown on the Browse page, else the one Browse Target opens.
void examinerFrame::onHashTarget(wxCommandEvent &event)
{
    if (listBook->browse->file.empty())
        onBrowseTarget(event);
    if (!listBook->browse->file.empty())
        listBook->browse->hashTarget();
}
