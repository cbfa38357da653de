// The pages of the list book: Deploy (users and their hosts), Subjects
// with the selected subject's targets, Targets (the active mounts) and
// Images (the imaging jobs).
#include <ctime>

#include "vn-exa-ui2.h"
#include "vn_aux.h"
#include "vn_error.h"
#include "vn_icons.h"

namespace {

wxVariant text(const std::string &value)
{
    return wxVariant(vn_wx(value));
}

wxVariant icon_text(const std::string &value, const char *const *picture)
{
    wxIcon icon;
    icon.CopyFromBitmap(wxBitmap(picture));
    return wxVariant(wxDataViewIconText(vn_wx(value), icon));
}

const char *const *host_icon(const std::string &type)
{
    if (type == "win")
        return win_host_xpm;
    if (type == "osx")
        return osx_host_xpm;
    if (type == "sun")
        return sun_host_xpm;
    if (type == "aix")
        return aix_host_xpm;
    if (type == "lin")
        return lin_host_xpm;
    return unknown_host_xpm;
}

// A list store whose rows can be greyed: `grey` decides by a row's item data.
class greyStore : public wxDataViewListStore {
public:
    explicit greyStore(std::function<bool(wxUIntPtr)> grey) : grey_(std::move(grey)) {}
    bool GetAttrByRow(unsigned row, unsigned, wxDataViewItemAttr &attr) const override
    {
        if (row >= GetItemCount() || !grey_(GetItemData(GetItem(row))))
            return false;
        attr.SetColour(wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
        attr.SetItalic(true);
        return true;
    }

private:
    std::function<bool(wxUIntPtr)> grey_;
};

wxDataViewListCtrl *new_list(wxWindow *parent, wxWindowID id, const std::vector<const char *> &columns, bool icon_first,
                             std::function<bool(wxUIntPtr)> grey = nullptr)
{
    // A list on a page not yet shown keeps its first size until the page
    // is laid out: too small a size gives its scroll bar a negative height.
    auto *list = new wxDataViewListCtrl(parent, id, wxDefaultPosition, VN_LIST_SIZE, wxDV_ROW_LINES);
    if (grey) {
        auto *store = new greyStore(std::move(grey));
        list->AssociateModel(store);
        store->DecRef();
    }
    for (size_t i = 0; i < columns.size(); i++) {
        if (i == 0 && icon_first)
            list->AppendIconTextColumn(columns[i], wxDATAVIEW_CELL_INERT, wxCOL_WIDTH_AUTOSIZE);
        else
            list->AppendTextColumn(columns[i], wxDATAVIEW_CELL_INERT, wxCOL_WIDTH_AUTOSIZE);
    }
    return list;
}

int row_of(const wxDataViewListCtrl *list, const void *object)
{
    for (int row = 0; row < list->GetItemCount(); row++)
        if (reinterpret_cast<void *>(list->GetItemData(list->RowToItem(row))) == object)
            return row;
    return wxNOT_FOUND;
}

wxSearchCtrl *new_search(wxWindow *parent, wxWindowID id)
{
    auto *search = new wxSearchCtrl(parent, id, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
    search->ShowSearchButton(true);
    return search;
}

// Marks a search field whose text is no valid expression (colour and a
// tooltip that says why) or clears the mark; true when it is valid.
bool mark_search(wxSearchCtrl *search)
{
    vn_filter filter(vn_utf8(search->GetValue()));
    if (filter.valid()) {
        search->SetBackgroundColour(wxNullColour);
        search->UnsetToolTip();
    } else {
        search->SetBackgroundColour(vn_invalid_colour());
        search->SetToolTip("invalid search pattern: " + vn_wx(filter.error()));
    }
    search->Refresh();
    return filter.valid();
}

// Enter or the search button: the lists again, or the reason they are not.
bool search_now(wxSearchCtrl *search)
{
    if (mark_search(search))
        return true;
    vn_filter filter(vn_utf8(search->GetValue()));
    syserr("invalid search pattern -- %s: %s", filter.pattern().c_str(), filter.error().c_str());
    return false;
}

bool searching(const wxSearchCtrl *search)
{
    return !vn_trim_right(vn_utf8(search->GetValue())).empty();
}

}  // namespace

// A context menu of the frame's menu commands (they travel up to the frame).
void popup(wxWindow *window, const std::vector<std::pair<int, const char *>> &items, bool enabled)
{
    wxMenu menu;
    for (const auto &[id, label] : items)
        menu.Append(id, label)->Enable(enabled);
    window->PopupMenu(&menu);
}

// A menu command as the menu bar sends it, handled once the current event is done.
void post_menu(wxWindow *window, int id)
{
    auto *event = new wxCommandEvent(wxEVT_MENU, id);
    wxQueueEvent(wxGetTopLevelParent(window), event);
}

// -------------------------------------------------------------- list hints

listHint::listHint(wxWindow *parent, std::function<wxString()> hint)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, VN_LIST_SIZE), hint_(std::move(hint))
{
    line = new wxStaticText(this, wxID_ANY, wxEmptyString);
    line->SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
    auto *sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(line, 0, wxEXPAND | wxALL, 6);
    SetSizer(sizer);
    Bind(wxEVT_IDLE, [this](wxIdleEvent &event) {
        event.Skip();
        update();
    });
}

void listHint::attach(wxDataViewListCtrl *list)
{
    list_ = list;
    GetSizer()->Add(list, 1, wxEXPAND);
    update();
}

void listHint::update()
{
    bool empty = list_ && list_->GetItemCount() == 0;
    wxString text = empty ? hint_() : wxString();
    if (empty == line->IsShown() && text == line->GetLabel())
        return;
    line->SetLabel(text);
    line->Show(empty);
    Layout();
}

// ------------------------------------------------------------ Deploy page

deployPanel::deployPanel(wxWindow *parent, examinerFrame *frame) : wxPanel(parent, wxID_ANY), frame_(frame)
{
    splitter = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, VN_SPLITTER_SIZE, wxSP_3D | wxSP_LIVE_UPDATE,
                                    "splitter");
    userHint = new listHint(splitter, [] {
        return wxString("No deployment users yet: add one with Deploy > Add User, or load them with Deploy > "
                        "Import Users.");
    });
    userList = new_list(
        userHint, ID_USER_LIST,
        {"deployment", "authentication", "administrator", "infinite subject", "username", "private key"}, false);
    userHint->attach(userList);
    hostHint = new listHint(splitter, [this] {
        return wxString(getUserSelected() ? "No hosts for this user yet: add them with Deploy > Add Host."
                                          : "Select a user to see its hosts.");
    });
    hostList = new_list(hostHint, wxID_ANY, {"status", "host", "is installed?", "is started?"}, false);
    hostHint->attach(hostList);
    splitter->SetSashGravity(0.25);
    splitter->SetMinimumPaneSize(40);
    splitter->SplitHorizontally(userHint, hostHint, 0);
    auto *sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(splitter, 1, wxEXPAND | wxALL, 3);
    SetSizer(sizer);
    userList->Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, &deployPanel::onUserSelect, this);
    userList->Bind(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU, &deployPanel::onUserSelect, this);
}

deployPanel::~deployPanel()
{
    std::vector<userObject *> users;
    getUserList(users);
    for (userObject *user : users) {
        vn_lock_unregister(user);
        delete user;
    }
}

namespace {
wxVector<wxVariant> user_row(const userObject *u)
{
    wxVector<wxVariant> row;
    for (const std::string &value :
         {u->deployment, u->authentication, u->administrator, u->infinite_subject, u->displayName(), u->key_path})
        row.push_back(text(value));
    return row;
}
wxVector<wxVariant> host_row(const hostObject *h)
{
    wxVector<wxVariant> row;
    for (const std::string &value :
         {h->status, h->host, std::string(h->installed ? "yes" : "no"), std::string(h->started ? "yes" : "no")})
        row.push_back(text(value));
    return row;
}
void set_row(wxDataViewListCtrl *list, int row, const wxVector<wxVariant> &values)
{
    for (size_t column = 0; column < values.size(); column++)
        list->SetValue(values[column], unsigned(row), unsigned(column));
}
}  // namespace

void deployPanel::addUser(userObject *user)
{
    user->serial = nextSerial_++;
    vn_lock_register(user);
    userList->AppendItem(user_row(user), wxUIntPtr(user));
}

void deployPanel::updateUser(userObject *user)
{
    int row = row_of(userList, user);
    if (row != wxNOT_FOUND)
        set_row(userList, row, user_row(user));
}

void deployPanel::removeUser()
{
    userObject *user = getUserSelected();
    if (!user)
        return;
    clearHostList();
    int row = row_of(userList, user);
    if (row != wxNOT_FOUND)
        userList->DeleteItem(unsigned(row));
    vn_lock_unregister(user);
    delete user;
    frame_->applyDeployMenu();
}

userObject *deployPanel::getUserSelected() const
{
    int row = userList->GetSelectedRow();
    if (row == wxNOT_FOUND)
        return nullptr;
    return reinterpret_cast<userObject *>(userList->GetItemData(userList->RowToItem(row)));
}

userObject *deployPanel::getUser(uint64_t serial) const
{
    std::vector<userObject *> users;
    getUserList(users);
    for (userObject *user : users)
        if (user->serial == serial)
            return user;
    return nullptr;
}

bool deployPanel::isUserBusy() const
{
    const userObject *user = getUserSelected();
    return !user || user->locked;
}

void deployPanel::getUserList(std::vector<userObject *> &out) const
{
    for (int row = 0; row < userList->GetItemCount(); row++)
        out.push_back(reinterpret_cast<userObject *>(userList->GetItemData(userList->RowToItem(row))));
}

void deployPanel::addHost(hostObject *host)
{
    hostList->AppendItem(host_row(host), wxUIntPtr(host));
}

void deployPanel::updateHost(hostObject *host)
{
    int row = row_of(hostList, host);
    if (row != wxNOT_FOUND)
        set_row(hostList, row, host_row(host));
}

void deployPanel::removeHost(hostObject *host)
{
    int row = row_of(hostList, host);
    if (row != wxNOT_FOUND)
        hostList->DeleteItem(unsigned(row));
}

void deployPanel::updateHostList(userObject *user)
{
    clearHostList();
    if (!user)
        return;
    std::vector<hostObject *> hosts;
    user->getHosts(hosts);
    for (hostObject *host : hosts)
        addHost(host);
}

void deployPanel::clearHostList()
{
    hostList->DeleteAllItems();
}

void deployPanel::clearUserList()
{
    clearHostList();
    std::vector<userObject *> users;
    getUserList(users);
    userList->DeleteAllItems();
    for (userObject *user : users) {
        vn_lock_unregister(user);
        delete user;
    }
}

void deployPanel::onUserSelect(wxDataViewEvent &event)
{
    event.Skip();
    updateHostList(getUserSelected());
    frame_->applyDeployMenu();
}

// ------------------------------------------------------------ Images page

// The columns: the progress first (visible however wide the info gets),
// the info last.
imagePanel::imagePanel(wxWindow *parent) : wxPanel(parent, wxID_ANY)
{
    imageHint = new listHint(this, [] {
        return wxString("No imaging jobs yet: start one with Subject > Image Target on the Subjects page.");
    });
    imageList = new_list(imageHint, wxID_ANY, {"name", "status", "percent"}, false);
    // Room for the longest status and percent texts whatever the first row held.
    imageList->GetColumn(1)->SetWidth(110);
    imageList->GetColumn(2)->SetWidth(70);
    imageList->AppendProgressColumn("progress", wxDATAVIEW_CELL_INERT, 140);
    imageList->AppendTextColumn("done", wxDATAVIEW_CELL_INERT, 190);
    imageList->AppendTextColumn("rate", wxDATAVIEW_CELL_INERT, 100);
    imageList->AppendTextColumn("elapsed", wxDATAVIEW_CELL_INERT, 80);
    imageList->AppendTextColumn("left", wxDATAVIEW_CELL_INERT, 80);
    imageList->AppendTextColumn("info", wxDATAVIEW_CELL_INERT, wxCOL_WIDTH_AUTOSIZE);
    imageHint->attach(imageList);
    auto *sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(imageHint, 1, wxEXPAND | wxALL, 3);
    SetSizer(sizer);
}

imagePanel::~imagePanel()
{
    for (auto &[name, image] : imageMap)
        delete image;
    imageMap.clear();
}

namespace {
wxVector<wxVariant> image_row(const imageObject *image)
{
    int64_t now = int64_t(time(nullptr));
    wxVector<wxVariant> row;
    row.push_back(text(image->name));
    row.push_back(text(image->status));
    row.push_back(text(image->percentCell()));
    row.push_back(wxVariant(long(image->progressCell())));
    for (const std::string &value :
         {image->doneCell(), image->downloadCell(), image->elapsedCell(now), image->leftCell(), image->infoCell()})
        row.push_back(text(value));
    return row;
}
}  // namespace

void imagePanel::addImage(imageObject *image)
{
    imageList->AppendItem(image_row(image), wxUIntPtr(image));
}

void imagePanel::removeImage(int row)
{
    if (row < 0 || row >= imageList->GetItemCount())
        return;
    auto *image = reinterpret_cast<imageObject *>(imageList->GetItemData(imageList->RowToItem(row)));
    imageList->DeleteItem(unsigned(row));
    if (image) {
        imageMap.erase(image->name);
        delete image;
    }
}

void imagePanel::updateImage(imageObject *image)
{
    int row = row_of(imageList, image);
    if (row == wxNOT_FOUND)
        return;
    wxVector<wxVariant> values = image_row(image);
    for (unsigned column = 1; column < values.size(); column++)
        imageList->SetValue(values[column], unsigned(row), column);
}

void imagePanel::updateImageList(vn_object_map<imageObject> &fresh)
{
    vn_image_reconcile(
        imageMap, fresh,
        [this](imageObject *gone) {
            int row = row_of(imageList, gone);
            if (row != wxNOT_FOUND)
                imageList->DeleteItem(unsigned(row));
            delete gone;
        },
        [this](imageObject *kept) { updateImage(kept); }, [this](imageObject *added) { addImage(added); });
}

void imagePanel::clearImageList()
{
    imageList->DeleteAllItems();
    for (auto &[name, image] : imageMap)
        delete image;
    imageMap.clear();
}

void imagePanel::getImageList(std::vector<imageObject *> &out) const
{
    for (int row = 0; row < imageList->GetItemCount(); row++)
        out.push_back(reinterpret_cast<imageObject *>(imageList->GetItemData(imageList->RowToItem(row))));
}

size_t imagePanel::getImageCount() const
{
    return size_t(imageList->GetItemCount());
}

// ---------------------------------------------------------- Subjects page

subjectPanel::subjectPanel(wxWindow *parent, examinerFrame *frame) : wxPanel(parent, wxID_ANY), frame_(frame)
{
    splitter = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, VN_SPLITTER_SIZE, wxSP_3D | wxSP_LIVE_UPDATE,
                                    "splitter");
    search = new_search(this, ID_SUBJECT_SEARCH);
    subjectHint = new listHint(splitter, [this] {
        if (!isSearchValid())
            return wxString("The search pattern is not a valid regular expression.");
        if (searching(search))
            return wxString("No subject matches the search.");
        return wxString("No subjects yet: a subject appears once its agent registers with the coordinator "
                        "(Manager > Start the Coordinator, Deploy > Deploy Subject), or after Subject > Add Subject.");
    });
    subjectList =
        new_list(subjectHint, ID_SUBJECT_LIST,
                 {"host os", "host name", "host url", "subject edition", "subject version", "subject platform",
                  "last checked in", "state", "fingerprint"},
                 true, [](wxUIntPtr data) { return data && reinterpret_cast<const subjectObject *>(data)->offline; });
    subjectHint->attach(subjectList);
    targetHint = new listHint(splitter, [this] {
        return wxString(getSubjectSelected() ? "The selected subject lists no targets."
                                             : "Select a subject to see its targets.");
    });
    targetList = new_list(targetHint, wxID_ANY,
                          {"indicator", "device name", "device size", "bytes", "mount pid", "mount path"}, true);
    targetHint->attach(targetList);
    splitter->SetSashGravity(0.25);
    splitter->SetMinimumPaneSize(40);
    splitter->SplitHorizontally(subjectHint, targetHint, 0);
    sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(search, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 3);
    sizer->Add(splitter, 1, wxEXPAND | wxALL, 3);
    SetSizer(sizer);
    subjectList->Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, &subjectPanel::onSubjectSelect, this);
    // A right click offers the Subject menu's actions for the row; a double
    // click mounts (a mounted target of the row's list opens on Browse).
    subjectList->Bind(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU, [this](wxDataViewEvent &event) {
        onSubjectSelect(event);
        if (!event.GetItem().IsOk())
            return;
        popup(this,
              {{ID_MOUNT_TARGET, "Mount Target"},
               {ID_UNMOUNT_TARGET, "Unmount Target"},
               {ID_IMAGE_TARGET, "Image Target"},
               {ID_STOP_SUBJECT, "Stop Subject"}},
              !isSubjectBusy());
    });
    subjectList->Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, [this](wxDataViewEvent &) {
        if (!isSubjectBusy())
            post_menu(this, ID_MOUNT_TARGET);
    });
    targetList->Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, [this](wxDataViewEvent &event) {
        auto *target = reinterpret_cast<const targetObject *>(targetList->GetItemData(event.GetItem()));
        if (!target || isSubjectBusy())
            return;
        post_menu(this, target->mount_path.empty() ? ID_MOUNT_TARGET : ID_BROWSE_TARGET);
    });
    search->Bind(wxEVT_SEARCHCTRL_SEARCH_BTN, &subjectPanel::onSubjectSearch, this);
    search->Bind(wxEVT_TEXT_ENTER, &subjectPanel::onSubjectSearch, this);
    search->Bind(wxEVT_TEXT, &subjectPanel::onSubjectSearchEmpty, this);
    search->SetDescriptiveText("Search (extended regular expression)");
    search->SetToolTip("Filters the subjects as you type: host name, url, edition, version, platform or "
                       "fingerprint, as an extended regular expression.");
}

subjectPanel::~subjectPanel()
{
    // The lists go with the panel; only the objects are freed here.
    std::vector<targetObject *> targets;
    getTargetList(targets);
    for (targetObject *target : targets)
        delete target;
    for (auto *map : {&ordinaryMap, &infiniteMap}) {
        for (auto &[url, subject] : *map) {
            vn_lock_unregister(subject);
            delete subject;
        }
        map->clear();
    }
}

namespace {
std::string state_text(const subjectObject *subject, bool infinite)
{
    if (infinite)
        return "stored";  // vn_ace's own subjects do not check in here
    return subject->offline ? "offline" : "online";
}
std::string checkin_text(const subjectObject *subject)
{
    if (subject->offline && !subject->checkin.empty())
        return subject->checkin + " (offline)";
    return subject->checkin;
}
}  // namespace

wxDataViewItem subjectPanel::addSubject(subjectObject *subject)
{
    vn_lock_register(subject);
    wxVector<wxVariant> row;
    row.push_back(icon_text(subject->type, host_icon(subject->type)));
    std::string checkin = checkin_text(subject), state = state_text(subject, isInfiniteSubject(subject));
    for (const std::string *value : {&subject->hostname, &subject->url, &subject->edition, &subject->version,
                                     &subject->platform, &checkin, &state, &subject->fingerprint})
        row.push_back(text(*value));
    subjectList->AppendItem(row, wxUIntPtr(subject));
    return subjectList->RowToItem(subjectList->GetItemCount() - 1);
}

void subjectPanel::showRow(const subjectObject *subject)
{
    int row = row_of(subjectList, subject);
    if (row == wxNOT_FOUND)
        return;
    std::string checkin = checkin_text(subject), state = state_text(subject, isInfiniteSubject(subject));
    const std::string *values[] = {
        &subject->hostname, &subject->url, &subject->edition,    &subject->version, &subject->platform,
        &checkin,           &state,        &subject->fingerprint};
    for (unsigned column = 1; column <= 8; column++) {
        wxVariant now = text(*values[column - 1]), before;
        subjectList->GetValue(before, unsigned(row), column);
        if (before.GetString() != now.GetString())
            subjectList->SetValue(now, unsigned(row), column);
    }
}

void subjectPanel::removeSubject(subjectObject *subject)
{
    int row = row_of(subjectList, subject);
    if (row != wxNOT_FOUND)
        subjectList->DeleteItem(unsigned(row));
    vn_lock_unregister(subject);
    delete subject;
}

void subjectPanel::reconcile(std::map<std::string, subjectObject *> &shown, vn_object_map<subjectObject> &fresh)
{
    // The selection follows its subject: kept when it stays, emptied when
    // it goes, never moved to another row.
    subjectObject *selected = getSubjectSelected();
    bool lost = false;
    vn_reconcile(
        shown, fresh,
        [this, &selected, &lost](subjectObject *gone) {
            if (gone == selected) {
                selected = nullptr;
                lost = true;
            }
            removeSubject(gone);
        },
        [this](subjectObject *kept, const subjectObject &update) {
            kept->refresh(update);
            showRow(kept);
        },
        [this](subjectObject *added) { addSubject(added); });
    int row = selected ? row_of(subjectList, selected) : wxNOT_FOUND;
    if (row != wxNOT_FOUND && subjectList->GetSelectedRow() != row) {
        subjectList->SelectRow(unsigned(row));
    } else if (lost || (!selected && subjectList->GetSelectedRow() != wxNOT_FOUND)) {
        subjectList->UnselectAll();
        clearTargetList();
    }
}

void subjectPanel::setListing(bool infinite, vn_object_map<subjectObject> &all)
{
    if (!infinite)
        for (const auto &[url, subject] : all)
            checkins.seen(url, subject->checkin_unix);
    (infinite ? infiniteAll : ordinaryAll) = std::move(all);
    all.clear();
    applySearch();
}

bool subjectPanel::applySearch()
{
    vn_filter filter(vn_utf8(search->GetValue()));
    if (!filter.valid())
        return false;
    auto ordinary = vn_filtered(ordinaryAll, filter, vn_subject_visible);
    auto infinite = vn_filtered(infiniteAll, filter, vn_subject_visible);
    reconcile(ordinaryMap, ordinary);
    reconcile(infiniteMap, infinite);
    updateStates();
    frame_->applySubjectMenu();
    return true;
}

void subjectPanel::setCoordinatorOnline(bool online)
{
    coordinatorOnline = online;
    updateStates();
}

void subjectPanel::updateStates()
{
    int64_t now = int64_t(time(nullptr));
    bool changed = false;
    for (auto &[url, subject] : ordinaryMap) {
        bool offline = !coordinatorOnline || checkins.offline(url, now);
        if (offline == subject->offline)
            continue;
        subject->offline = offline;
        showRow(subject);
        changed = true;
    }
    if (changed)
        subjectList->Refresh();  // the grey of the rows
}

void subjectPanel::updateSubjectList(vn_object_map<subjectObject> &fresh)
{
    setListing(false, fresh);
}
void subjectPanel::updateInfiniteSubjectList(vn_object_map<subjectObject> &fresh)
{
    setListing(true, fresh);
}

void subjectPanel::clearKind(std::map<std::string, subjectObject *> &shown)
{
    subjectObject *selected = getSubjectSelected();
    for (auto &[url, subject] : shown) {
        if (subject == selected) {
            subjectList->UnselectAll();
            clearTargetList();
        }
        removeSubject(subject);
    }
    shown.clear();
}

void subjectPanel::clearSubjectList()
{
    ordinaryAll.clear();
    clearKind(ordinaryMap);
}
void subjectPanel::clearInfiniteSubjectList()
{
    infiniteAll.clear();
    clearKind(infiniteMap);
}

void subjectPanel::addTarget(targetObject *target)
{
    bool connected = !target->pid.empty();
    wxVector<wxVariant> row;
    row.push_back(
        icon_text(connected ? "connected" : "disconnected", connected ? target_active_xpm : target_inactive_xpm));
    for (const std::string *value : {&target->name, &target->size, &target->bytes, &target->pid, &target->mount_path})
        row.push_back(text(*value));
    targetList->AppendItem(row, wxUIntPtr(target));
}

std::string subjectPanel::getTargetSelected() const
{
    int row = targetList->GetSelectedRow();
    if (row == wxNOT_FOUND)
        return std::string();
    auto *target = reinterpret_cast<const targetObject *>(targetList->GetItemData(targetList->RowToItem(row)));
    return target ? target->name : std::string();
}

void subjectPanel::selectTarget(const std::string &name)
{
    if (name.empty())
        return;
    std::vector<targetObject *> targets;
    getTargetList(targets);
    for (size_t row = 0; row < targets.size(); row++)
        if (targets[row]->name == name)
            targetList->SelectRow(unsigned(row));
}

void subjectPanel::removeTarget(unsigned index)
{
    if (int(index) >= targetList->GetItemCount())
        return;
    delete reinterpret_cast<targetObject *>(targetList->GetItemData(targetList->RowToItem(int(index))));
    targetList->DeleteItem(index);
}

void subjectPanel::updateTargetList(std::vector<std::unique_ptr<targetObject>> &targets)
{
    for (auto &target : targets)
        addTarget(target.release());
    targets.clear();
}

void subjectPanel::clearTargetList()
{
    while (targetList->GetItemCount() > 0)
        removeTarget(unsigned(targetList->GetItemCount() - 1));
}

subjectObject *subjectPanel::getSubjectSelected() const
{
    int row = subjectList->GetSelectedRow();
    if (row == wxNOT_FOUND)
        return nullptr;
    return reinterpret_cast<subjectObject *>(subjectList->GetItemData(subjectList->RowToItem(row)));
}

bool subjectPanel::isSubjectBusy() const
{
    const subjectObject *subject = getSubjectSelected();
    return !subject || subject->locked;
}

void subjectPanel::getSubjectList(std::vector<subjectObject *> &out) const
{
    for (const auto &[url, subject] : ordinaryMap)
        out.push_back(subject);
}

void subjectPanel::getInfiniteSubjectList(std::vector<subjectObject *> &out) const
{
    for (const auto &[url, subject] : infiniteMap)
        out.push_back(subject);
}

bool subjectPanel::isInfiniteSubject(const subjectObject *subject) const
{
    return subject && infiniteMap.count(subject->url) != 0;
}

void subjectPanel::getTargetList(std::vector<targetObject *> &out) const
{
    for (int row = 0; row < targetList->GetItemCount(); row++)
        out.push_back(reinterpret_cast<targetObject *>(targetList->GetItemData(targetList->RowToItem(row))));
}

std::string subjectPanel::getSubjectSearch() const
{
    return vn_filter(vn_utf8(search->GetValue())).pattern();
}

void subjectPanel::queryTargetList()
{
    const subjectObject *subject = getSubjectSelected();
    if (!subject) {
        clearTargetList();
        return;
    }
    if (isInfiniteSubject(subject))
        frame_->vn_ace_cache_target(subject->url);
    else
        frame_->vn_exa_cache_target(subject->url);
}

void subjectPanel::onSubjectSelect(wxDataViewEvent &event)
{
    event.Skip();
    queryTargetList();
    frame_->applySubjectMenu();
}

void subjectPanel::onSubjectSearch(wxCommandEvent &)
{
    if (!search_now(search))
        return;
    applySearch();
}

bool subjectPanel::isSearchValid() const
{
    return vn_filter(vn_utf8(search->GetValue())).valid();
}

// Every change of the text: the list follows at once, from the listing
// it holds (no command runs).
void subjectPanel::onSubjectSearchEmpty(wxCommandEvent &event)
{
    event.Skip();
    if (mark_search(search))
        applySearch();
}

// ----------------------------------------------------------- Targets page

targetPanel::targetPanel(wxWindow *parent, examinerFrame *frame) : wxPanel(parent, wxID_ANY), frame_(frame)
{
    vn_lock_register(this);
    search = new_search(this, ID_ACTIVE_SEARCH);
    activeHint = new listHint(this, [this] {
        if (!isSearchValid())
            return wxString("The search pattern is not a valid regular expression.");
        if (searching(search))
            return wxString("No mounted target matches the search.");
        return wxString("Nothing is mounted: mount a target with Subject > Mount Target on the Subjects page.");
    });
    activeList = new_list(
        activeHint, wxID_ANY,
        {"host name", "host url", "device name", "device size", "mount pid", "mount path", "bytes", "state"}, false);
    activeHint->attach(activeList);
    sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(search, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 3);
    sizer->Add(activeHint, 1, wxEXPAND | wxALL, 3);
    SetSizer(sizer);
    activeList->Bind(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU, [this](wxDataViewEvent &event) {
        if (!event.GetItem().IsOk())
            return;
        activeList->Select(event.GetItem());
        popup(this,
              {{ID_BROWSE_TARGET, "Browse Target"},
               {ID_HASH_TARGET, "Hash Target"},
               {ID_UNMOUNT_ACTIVE, "Unmount Target"}},
              !locked);
    });
    search->Bind(wxEVT_SEARCHCTRL_SEARCH_BTN, &targetPanel::onActiveSearch, this);
    search->Bind(wxEVT_TEXT_ENTER, &targetPanel::onActiveSearch, this);
    search->Bind(wxEVT_TEXT, &targetPanel::onActiveSearchEmpty, this);
    search->SetDescriptiveText("Search (extended regular expression)");
    search->SetToolTip("Filters the mounted targets as you type: host name, url, device, size, mount pid, "
                       "mount path or state, as an extended regular expression.");
}

targetPanel::~targetPanel()
{
    for (auto *map : {&ordinaryMap, &infiniteMap}) {
        for (auto &[key, active] : *map)
            delete active;
        map->clear();
    }
    vn_lock_unregister(this);
}

namespace {
// A row's cells in column order (a new column goes last: cells are
// addressed by their index).
wxVector<wxVariant> active_row(const activeObject *a)
{
    wxVector<wxVariant> row;
    for (const std::string *value : {&a->subject.hostname, &a->subject.url, &a->target.name, &a->target.size,
                                     &a->target.pid, &a->target.mount_path, &a->target.bytes, &a->target.state})
        row.push_back(text(*value));
    return row;
}
}  // namespace

wxDataViewItem targetPanel::addActive(activeObject *active)
{
    activeList->AppendItem(active_row(active), wxUIntPtr(active));
    return activeList->RowToItem(activeList->GetItemCount() - 1);
}

// Only the cells that changed are set: the row, and so its selection, stays.
void targetPanel::showRow(const activeObject *active)
{
    int row = row_of(activeList, active);
    if (row == wxNOT_FOUND)
        return;
    wxVector<wxVariant> values = active_row(active);
    for (unsigned column = 0; column < values.size(); column++) {
        wxVariant before;
        activeList->GetValue(before, unsigned(row), column);
        if (before.GetString() != values[column].GetString())
            activeList->SetValue(values[column], unsigned(row), column);
    }
}

void targetPanel::removeActive(activeObject *active)
{
    int row = row_of(activeList, active);
    if (row != wxNOT_FOUND)
        activeList->DeleteItem(unsigned(row));
    delete active;
}

void targetPanel::reconcile(std::map<std::string, activeObject *> &shown, vn_object_map<activeObject> &fresh)
{
    // A kept mount takes the fresh listing's values (its state above all).
    vn_reconcile(
        shown, fresh, [this](activeObject *gone) { removeActive(gone); },
        [this](activeObject *kept, const activeObject &update) {
            *kept = update;
            showRow(kept);
        },
        [this](activeObject *added) { addActive(added); });
}

void targetPanel::setListing(bool infinite, vn_object_map<activeObject> &all)
{
    (infinite ? infiniteAll : ordinaryAll) = std::move(all);
    all.clear();
    applySearch();
}

bool targetPanel::applySearch()
{
    vn_filter filter(vn_utf8(search->GetValue()));
    if (!filter.valid())
        return false;
    auto ordinary = vn_filtered(ordinaryAll, filter, vn_active_visible);
    auto infinite = vn_filtered(infiniteAll, filter, vn_active_visible);
    reconcile(ordinaryMap, ordinary);
    reconcile(infiniteMap, infinite);
    return true;
}

void targetPanel::updateActiveList(vn_object_map<activeObject> &fresh)
{
    setListing(false, fresh);
}
void targetPanel::updateInfiniteActiveList(vn_object_map<activeObject> &fresh)
{
    setListing(true, fresh);
}

void targetPanel::clearKind(std::map<std::string, activeObject *> &shown)
{
    for (auto &[key, active] : shown)
        removeActive(active);
    shown.clear();
}

void targetPanel::clearActiveList()
{
    ordinaryAll.clear();
    clearKind(ordinaryMap);
}
void targetPanel::clearInfiniteActiveList()
{
    infiniteAll.clear();
    clearKind(infiniteMap);
}

void targetPanel::getActiveList(std::vector<activeObject *> &out) const
{
    for (int row = 0; row < activeList->GetItemCount(); row++)
        out.push_back(reinterpret_cast<activeObject *>(activeList->GetItemData(activeList->RowToItem(row))));
}

size_t targetPanel::getActiveCount() const
{
    return size_t(activeList->GetItemCount());
}

bool targetPanel::isInfiniteActive(const activeObject *active) const
{
    return active && infiniteMap.count(active->key) != 0;
}

std::string targetPanel::getActiveSearch() const
{
    return vn_filter(vn_utf8(search->GetValue())).pattern();
}

void targetPanel::onActiveSearch(wxCommandEvent &)
{
    if (search_now(search))
        applySearch();
}

bool targetPanel::isSearchValid() const
{
    return vn_filter(vn_utf8(search->GetValue())).valid();
}

void targetPanel::onActiveSearchEmpty(wxCommandEvent &event)
{
    event.Skip();
    if (mark_search(search))
        applySearch();
}
