// The main window's Deploy menu (users, hosts, deployment of the agent) and
// its imaging operations (Image Target, and the Image menu).
#include <wx/filedlg.h>

#include "vn-exa-ui2.h"
#include "vn_aux.h"
#include "vn_browse.h"
#include "vn_error.h"
#include "vn_fcache.h"

// ------------------------------------------------------------- deployment

void examinerFrame::applyDeployMenu()
{
    menu->updateDeployMenu(!listBook->deploy->isUserBusy());
}

userObject *examinerFrame::userForChange()
{
    userObject *user = listBook->deploy->getUserSelected();
    if (!user) {
        syserr("failed to get user object");
        return nullptr;
    }
    if (user->locked) {
        syserr("user object is busy");
        return nullptr;
    }
    return user;
}

vn_deploy_tools examinerFrame::deployTools() const
{
    const examinerApp &app = wxGetApp();
    // Without vn_win on PATH its bare name still fails when it runs, and
    // never lets the command's first word be a different program.
    return {app.sshPath, app.winPath.empty() ? vn_escape("vn_win") : app.winPath, app.acePath, coordUsername,
            coordPassword};
}

void examinerFrame::vn_deploy_status(userObject *user, hostObject *host)
{
    queueCommand(vn_cmd::deploy_status(deployTools(), *user, *host), vn_deploy_status_cb,
                 new vn_host_update{user->serial, host->host, {}});
}

void examinerFrame::vn_deploy(userObject *user, hostObject *host)
{
    for (const auto &step : vn_deploy_plan(deployTools(), *user, *host)) {
        if (step.status)
            queueCommand(step.command, vn_deploy_status_cb, new vn_host_update{user->serial, host->host, {}},
                         step.dependent);
        else
            queueCommand(step.command, vn_print_cb, nullptr, step.dependent);
    }
}

void examinerFrame::vn_undeploy(userObject *user, hostObject *host)
{
    for (const auto &step : vn_undeploy_plan(deployTools(), *user, *host)) {
        if (step.status)
            queueCommand(step.command, vn_deploy_status_cb, new vn_host_update{user->serial, host->host, {}},
                         step.dependent);
        else
            queueCommand(step.command, vn_print_cb, nullptr, step.dependent);
    }
}

void examinerFrame::refreshHosts(userObject *user)
{
    std::vector<hostObject *> hosts;
    user->getHosts(hosts);
    for (hostObject *host : hosts)
        vn_deploy_status(user, host);
    vn_object_lock(user);
    applyDeployMenu();
}

void examinerFrame::onUpdateHost(wxCommandEvent &event)
{
    auto *update = static_cast<vn_host_update *>(event.GetClientData());
    if (!update)
        return;
    deployPanel *panel = listBook->deploy;
    if (userObject *user = panel->getUser(update->user))
        if (hostObject *host = user->getHost(update->host)) {
            vn_host_status_apply(update->result, *host);
            panel->updateHost(host);
        }
    delete update;
}

void examinerFrame::onImportUsers(wxCommandEvent &)
{
    wxString path;
    if (vn_hooks.path) {
        if (!vn_hooks.path("Open File", path))
            return;
    } else {
        wxFileDialog dialog(this, "Open File", wxEmptyString, wxEmptyString, wxFileSelectorDefaultWildcardStr,
                            wxFD_OPEN | wxFD_FILE_MUST_EXIST);
        if (dialog.ShowModal() != wxID_OK)
            return;
        path = dialog.GetPath();
    }
    std::vector<std::unique_ptr<userObject>> users;
    vn_users_import(vn_utf8(path).c_str(), users);
    deployPanel *panel = listBook->deploy;
    for (auto &owned : users) {
        userObject *user = owned.release();
        panel->addUser(user);
        std::vector<hostObject *> hosts;
        user->getHosts(hosts);
        for (hostObject *host : hosts)
            vn_deploy_status(user, host);
    }
    panel->updateHostList(panel->getUserSelected());
}

void examinerFrame::onExportUsers(wxCommandEvent &)
{
    std::vector<userObject *> users;
    listBook->deploy->getUserList(users);
    vn_json_obj *json = nullptr;
    if (vn_users_object(users, &json))
        return;
    struct guard {
        vn_json_obj *&json;
        ~guard() { vn_json_obj_deit(&json); }
    } g{json};
    wxMessageDialog question(this,
                             "User passwords and authentication data will be written to a file in plain text. Do "
                             "you wish to continue?",
                             "Confirmation", wxYES_NO);
    if (vn_show_modal(question) != wxID_YES)
        return;
    wxString path;
    if (vn_hooks.path) {
        if (!vn_hooks.path("Save File", path))
            return;
    } else {
        wxFileDialog dialog(this, "Save File", wxEmptyString, wxEmptyString, "JSON File (*.JSON)|*.JSON",
                            wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
        if (dialog.ShowModal() != wxID_OK)
            return;
        path = dialog.GetPath();
    }
    vn_users_write(json, vn_utf8(path).c_str());
}

void examinerFrame::onAddUser(wxCommandEvent &)
{
    addUserDialog dialog(this);
    if (vn_show_modal(dialog) != wxID_OK)
        return;
    listBook->deploy->addUser(dialog.createUser().release());
}

void examinerFrame::onEditUser(wxCommandEvent &)
{
    userObject *user = userForChange();
    if (!user)
        return;
    uint64_t serial = user->serial;
    addUserDialog dialog(this);
    dialog.fillFrom(*user);
    if (vn_show_modal(dialog) != wxID_OK)
        return;
    user = listBook->deploy->getUser(serial);
    if (!user)
        return;
    dialog.modifyUser(*user);
    listBook->deploy->updateUser(user);
    refreshHosts(user);
}

void examinerFrame::onRemoveUser(wxCommandEvent &)
{
    if (!userForChange())
        return;
    wxMessageDialog question(this, "Remove selected user?", "Confirmation", wxYES_NO);
    if (vn_show_modal(question) != wxID_YES)
        return;
    listBook->deploy->removeUser();
}

void examinerFrame::onAddHost(wxCommandEvent &)
{
    userObject *user = userForChange();
    if (!user)
        return;
    addHostDialog dialog(this, user->isWinDeployment());
    if (vn_show_modal(dialog) != wxID_OK)
        return;
    deployPanel *panel = listBook->deploy;
    for (const auto &text : dialog.getHostList()) {
        hostObject *host = user->addHost(text);
        if (!host)
            continue;
        if (panel->getUserSelected() == user)
            panel->addHost(host);
        vn_deploy_status(user, host);
    }
    vn_object_lock(user);
    applyDeployMenu();
}

void examinerFrame::onRemoveHost(wxCommandEvent &)
{
    userObject *user = userForChange();
    if (!user)
        return;
    if (user->getCount() == 0) {
        syserr("failed to get host list");
        return;
    }
    std::vector<hostObject *> hosts;
    user->getHosts(hosts);
    selectHostDialog dialog(this, wxID_ANY, hosts);
    if (vn_show_modal(dialog) != wxID_OK)
        return;
    std::vector<hostObject *> chosen;
    dialog.getSelected(chosen);
    for (hostObject *host : chosen) {
        listBook->deploy->removeHost(host);
        user->removeHost(host->host);
    }
}

namespace {
// Deploy and Undeploy Subject: the chosen hosts of the selected user.
bool choose_hosts(examinerFrame *frame, bool undeploy, userObject *&user, std::vector<hostObject *> &chosen)
{
    user = frame->userForChange();
    if (!user)
        return false;
    if (user->getCount() == 0) {
        syserr("failed to get host list");
        return false;
    }
    std::vector<hostObject *> candidates = vn_deploy_candidates(*user, undeploy);
    if (candidates.empty()) {
        syserr("failed on empty host list");
        return false;
    }
    selectHostDialog dialog(frame, wxID_ANY, candidates);
    if (vn_show_modal(dialog) != wxID_OK)
        return false;
    dialog.getSelected(chosen);
    return true;
}
}  // namespace

void examinerFrame::onDeploySubject(wxCommandEvent &)
{
    userObject *user = nullptr;
    std::vector<hostObject *> chosen;
    if (!choose_hosts(this, false, user, chosen))
        return;
    for (hostObject *host : chosen)
        vn_deploy(user, host);  // its status query comes last
    vn_object_lock(user);
    vn_refresh_marker();
    applyDeployMenu();
}

void examinerFrame::onUndeploySubject(wxCommandEvent &)
{
    userObject *user = nullptr;
    std::vector<hostObject *> chosen;
    if (!choose_hosts(this, true, user, chosen))
        return;
    for (hostObject *host : chosen)
        vn_undeploy(user, host);
    vn_object_lock(user);
    vn_refresh_marker();
    applyDeployMenu();
}

void examinerFrame::onRefreshHost(wxCommandEvent &)
{
    if (userObject *user = userForChange())
        refreshHosts(user);
}

// ---------------------------------------------------------------- imaging

int examinerFrame::vn_img_start(vn_json_obj *json, const std::string &, const std::string &name, bool recover)
{
    std::string path;
    if (vn_image_job_write(json, VN_FCACHE_STATE_ROOT, name, path))
        return 1;
    queueCommand(vn_cmd::img_start(wxGetApp().imgPath, path, recover), vn_print_cb);
    return 0;
}

void examinerFrame::vn_img_stop(const std::string &name)
{
    queueCommand(vn_cmd::img_stop(wxGetApp().imgPath, name), vn_print_cb);
}
void examinerFrame::vn_img_restart(const std::string &name)
{
    queueCommand(vn_cmd::img_restart(wxGetApp().imgPath, name), vn_print_cb);
}
void examinerFrame::vn_img_remove(const std::string &name)
{
    queueCommand(vn_cmd::img_remove(wxGetApp().imgPath, name), vn_print_cb);
}

void examinerFrame::onImageTarget(wxCommandEvent &)
{
    subjectPanel *panel = listBook->subject;
    subjectObject *listed = panel->getSubjectSelected();
    if (!listed) {
        syserr("failed to get subject object");
        return;
    }
    if (listed->locked) {
        syserr("subject object is busy");
        return;
    }
    // Copies: results arriving while a dialog is open may replace rows.
    subjectObject subject = *listed;
    vn_lock_token token = vn_lock_token_of(listed);
    std::vector<targetObject *> targets;
    panel->getTargetList(targets);
    if (targets.empty()) {
        syserr("failed on empty target list");
        return;
    }
    std::vector<std::string> names;
    for (const targetObject *target : targets)
        names.push_back(target->name);
    std::string user = coordUsername, secret = coordPassword;
    if (panel->isInfiniteSubject(listed)) {
        authenticateSubjectDialog auth(this, this, &subject);
        if (vn_show_modal(auth) != wxID_OK)
            return;
        user = auth.getUsername();
        secret = auth.getPassword();
    }
    imageTargetDialog dialog(this, user, secret, subject.url, names);
    // The target selected on the page (the only one, when there is one);
    // the examiner and the directory of the last job.
    std::string chosen = panel->getTargetSelected();
    if (chosen.empty() && names.size() == 1)
        chosen = names.front();
    if (!chosen.empty())
        dialog.target->SetStringSelection(vn_wx(chosen));
    dialog.examinerName->SetValue(vn_wx(vn_setting("/Image/ExaminerName")));
    dialog.imageDirectory->SetValue(vn_wx(vn_setting("/Image/Directory")));
    if (vn_show_modal(dialog) != wxID_OK)
        return;
    vn_setting_set("/Image/ExaminerName", vn_utf8(dialog.examinerName->GetValue()));
    vn_setting_set("/Image/Directory", dialog.getImageDirectory());
    vn_json_obj *json = nullptr;
    if (dialog.getObject(&json)) {
        syserr("failed to get image object");
        return;
    }
    int rc = vn_img_start(json, dialog.getImageDirectory(), dialog.getImageName(), dialog.getRecover());
    vn_json_obj_deit(&json);
    if (rc == 0 && vn_lock_live(token))
        vn_object_lock(token.object);
    if (rc == 0)
        vn_refresh_marker();
    applySubjectMenu();
}

namespace {
// Stop, Restart and Remove Image: the chosen jobs among those in one of the
// operation's states, as copies (polling may replace the rows meanwhile).
std::vector<std::string> choose_images(examinerFrame *frame, const char *operation)
{
    std::vector<imageObject *> listed;
    frame->listBook->image->getImageList(listed);
    std::vector<imageObject *> candidates = vn_image_candidates(listed, operation);
    if (candidates.empty()) {
        syserr("failed on empty image list");
        return {};
    }
    std::vector<std::unique_ptr<imageObject>> copies;
    std::vector<imageObject *> offered;
    for (imageObject *image : candidates) {
        copies.push_back(std::make_unique<imageObject>(*image));
        offered.push_back(copies.back().get());
    }
    selectImageDialog dialog(frame, wxID_ANY, offered);
    if (vn_show_modal(dialog) != wxID_OK)
        return {};
    std::vector<imageObject *> chosen;
    dialog.getSelected(chosen);
    std::vector<std::string> names;
    for (imageObject *image : chosen)
        names.push_back(image->name);
    return names;
}
}  // namespace

void examinerFrame::onStopImage(wxCommandEvent &)
{
    for (const auto &name : choose_images(this, "stop"))
        vn_img_stop(name);
}

void examinerFrame::onRestartImage(wxCommandEvent &)
{
    for (const auto &name : choose_images(this, "restart"))
        vn_img_restart(name);
}

void examinerFrame::onRemoveImage(wxCommandEvent &)
{
    for (const auto &name : choose_images(this, "remove"))
        vn_img_remove(name);
}
