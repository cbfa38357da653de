// The console's dialogs: the selection dialogs, Add Subject(s), Authenticate
// Subject, Start Coordinator, Add User, Add Host(s) and Image Target.
#include <wx/display.h>
#include <wx/filedlg.h>
#include <wx/valnum.h>

#include <algorithm>

#include "vn-exa-ui2.h"
#include "vn_aux.h"
#include "vn_error.h"
#include "vn_fcache.h"
#include "vn_icons.h"

// --------------------------------------------------------- validation line

wxStaticText *vn_form_notice::create(wxWindow *parent)
{
    line_ = new wxStaticText(parent, wxID_ANY, wxEmptyString);
    line_->SetForegroundColour(wxColour(176, 0, 0));
    line_->Hide();
    return line_;
}

wxString vn_form_notice::text() const
{
    return line_ && line_->IsShown() ? line_->GetLabel() : wxString();
}

void vn_form_notice::clear()
{
    if (marked_) {
        marked_->SetBackgroundColour(wxNullColour);
        marked_->Refresh();
        marked_ = nullptr;
    }
}

void vn_form_notice::refuse(wxWindow *field, const std::string &message)
{
    syserr("%s", message.c_str());
    clear();
    marked_ = field;
    if (field) {
        field->SetBackgroundColour(vn_invalid_colour());
        field->Refresh();
        field->SetFocus();
        if (std::find(watched_.begin(), watched_.end(), field) == watched_.end()) {
            watched_.push_back(field);
            auto changed = [this, field](wxCommandEvent &event) {
                event.Skip();
                if (marked_ == field)
                    clear();
            };
            field->Bind(wxEVT_TEXT, changed);
            field->Bind(wxEVT_COMBOBOX, changed);
        }
    }
    if (!line_)
        return;
    line_->SetLabel(vn_wx(message));
    line_->Show();
    // Room for the line without shrinking what the examiner has sized.
    wxWindow *top = wxGetTopLevelParent(line_);
    top->Layout();
    if (wxSizer *sizer = top->GetSizer()) {
        wxSize need = sizer->ComputeFittingWindowSize(top), now = top->GetSize();
        if (need.x > now.x || need.y > now.y)
            top->SetSize(std::max(need.x, now.x), std::max(need.y, now.y));
    }
}

// ------------------------------------------------------- selection dialogs

selectDialog::selectDialog(wxWindow *parent, wxWindowID id, const wxString &title)
    : wxDialog(parent, id, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER)
{
    leftList = new wxListView(this, ID_LEFT_LIST, wxDefaultPosition, wxDefaultSize, wxLC_REPORT);
    rightList = new wxListView(this, ID_RIGHT_LIST, wxDefaultPosition, wxDefaultSize, wxLC_REPORT);
    leftAll = new wxButton(this, ID_LEFT_ALL, "<<");
    leftOne = new wxButton(this, ID_LEFT_ONE, "<");
    rightOne = new wxButton(this, ID_RIGHT_ONE, ">");
    rightAll = new wxButton(this, ID_RIGHT_ALL, ">>");
    selectButton = new wxButton(this, ID_SELECT, "Select");
    cancelButton = new wxButton(this, wxID_CANCEL, "Cancel");

    auto *buttons = new wxBoxSizer(wxVERTICAL);
    buttons->Add(leftAll, 0, wxTOP | wxBOTTOM, 3);
    buttons->Add(leftOne, 0, wxBOTTOM, 3);
    buttons->Add(rightOne, 0, wxBOTTOM, 3);
    buttons->Add(rightAll, 0, wxBOTTOM, 3);
    auto *lists = new wxBoxSizer(wxHORIZONTAL);
    lists->Add(leftList, 1, wxEXPAND);
    lists->Add(buttons, 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 3);
    lists->Add(rightList, 1, wxEXPAND);
    auto *bottom = new wxBoxSizer(wxHORIZONTAL);
    bottom->Add(selectButton, 0, wxRIGHT, 3);
    bottom->Add(cancelButton, 0);
    auto *top = new wxBoxSizer(wxVERTICAL);
    top->Add(lists, 1, wxEXPAND | wxALL, 3);
    top->Add(bottom, 0, wxALIGN_RIGHT | wxALL, 3);
    SetSizer(top);

    Bind(wxEVT_LIST_ITEM_SELECTED, &selectDialog::onLeftSelected, this, ID_LEFT_LIST);
    Bind(wxEVT_LIST_ITEM_DESELECTED, &selectDialog::onLeftSelected, this, ID_LEFT_LIST);
    Bind(wxEVT_LIST_ITEM_SELECTED, &selectDialog::onRightSelected, this, ID_RIGHT_LIST);
    Bind(wxEVT_LIST_ITEM_DESELECTED, &selectDialog::onRightSelected, this, ID_RIGHT_LIST);
    Bind(wxEVT_BUTTON, &selectDialog::onRightOneShift, this, ID_RIGHT_ONE);
    Bind(wxEVT_BUTTON, &selectDialog::onRightAllShift, this, ID_RIGHT_ALL);
    Bind(wxEVT_BUTTON, &selectDialog::onLeftOneShift, this, ID_LEFT_ONE);
    Bind(wxEVT_BUTTON, &selectDialog::onLeftAllShift, this, ID_LEFT_ALL);
    Bind(wxEVT_BUTTON, &selectDialog::onSelect, this, ID_SELECT);
}

void selectDialog::addRightList(void *) {}
void selectDialog::addLeftList(void *) {}

void selectDialog::setColumns(const std::vector<const char *> &columns)
{
    for (wxListView *list : {leftList, rightList})
        for (size_t i = 0; i < columns.size(); i++)
            list->InsertColumn(long(i), columns[i], wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE);
}

void selectDialog::appendRow(wxListView *list, const std::vector<std::string> &values, void *object)
{
    long row = list->InsertItem(list->GetItemCount(), vn_wx(values.empty() ? std::string() : values[0]));
    for (size_t i = 1; i < values.size(); i++)
        list->SetItem(row, long(i), vn_wx(values[i]));
    list->SetItemPtrData(row, wxUIntPtr(object));
}

void selectDialog::shiftRight(bool all)
{
    for (;;) {
        long row = all ? (leftList->GetItemCount() ? 0 : -1) : leftList->GetFirstSelected();
        if (row < 0)
            break;
        addRightList(reinterpret_cast<void *>(leftList->GetItemData(row)));
        leftList->DeleteItem(row);
    }
    fitColumns();
    updateButtons();
}

void selectDialog::shiftLeft(bool all)
{
    for (;;) {
        long row = all ? (rightList->GetItemCount() ? 0 : -1) : rightList->GetFirstSelected();
        if (row < 0)
            break;
        addLeftList(reinterpret_cast<void *>(rightList->GetItemData(row)));
        rightList->DeleteItem(row);
    }
    fitColumns();
    updateButtons();
}

// Every column as wide as its header or its widest text.
void selectDialog::fitColumns()
{
    for (wxListView *list : {leftList, rightList})
        for (int i = 0; i < list->GetColumnCount(); i++) {
            list->SetColumnWidth(i, wxLIST_AUTOSIZE_USEHEADER);
            int header = list->GetColumnWidth(i);
            if (list->GetItemCount()) {
                list->SetColumnWidth(i, wxLIST_AUTOSIZE);
                if (list->GetColumnWidth(i) < header)
                    list->SetColumnWidth(i, header);
            }
        }
}

// Room for every column and every candidate in both lists, within the
// screen: a dialog for one row is small, one for many rows scrolls.
void selectDialog::sizeToContent()
{
    int width = 0;
    for (int i = 0; i < leftList->GetColumnCount(); i++)
        width += std::max(leftList->GetColumnWidth(i), rightList->GetColumnWidth(i));
    int row = GetCharHeight() + 10;
    wxRect rect;
    if (leftList->GetItemCount() > 0 && leftList->GetItemRect(0, rect))
        row = rect.height;
    int rows = std::max(leftList->GetItemCount(), 4);
    // Header, rows, and room for a horizontal scroll bar and borders.
    wxSize content(width + 24, row * (rows + 1) + 36);
    int display = wxDisplay::GetFromWindow(GetParent() ? GetParent() : this);
    wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : unsigned(display)).GetClientArea();
    for (wxListView *list : {leftList, rightList})
        list->SetMinSize(content);
    wxSize wanted = GetSizer()->ComputeFittingWindowSize(this);
    // Small lists are allowed again once the dialog has its size: the
    // examiner may make it smaller.
    for (wxListView *list : {leftList, rightList})
        list->SetMinSize(wxSize(120, row * 3));
    SetMinSize(GetSizer()->ComputeFittingWindowSize(this));
    SetSize(std::min(wanted.x, area.width * 9 / 10), std::min(wanted.y, area.height * 9 / 10));
    CentreOnParent();
}

void selectDialog::finishLayout()
{
    fitColumns();
    updateButtons();
    sizeToContent();
}

void selectDialog::updateButtons()
{
    rightOne->Enable(leftList->GetSelectedItemCount() > 0);
    rightAll->Enable(leftList->GetItemCount() > 0);
    leftOne->Enable(rightList->GetSelectedItemCount() > 0);
    leftAll->Enable(rightList->GetItemCount() > 0);
}

void selectDialog::getSelectedObjects(std::vector<void *> &out) const
{
    for (long row = 0; row < rightList->GetItemCount(); row++)
        out.push_back(reinterpret_cast<void *>(rightList->GetItemData(row)));
}

void selectDialog::onLeftSelected(wxListEvent &)
{
    updateButtons();
}
void selectDialog::onRightSelected(wxListEvent &)
{
    updateButtons();
}
void selectDialog::onRightOneShift(wxCommandEvent &)
{
    shiftRight(false);
}
void selectDialog::onRightAllShift(wxCommandEvent &)
{
    shiftRight(true);
}
void selectDialog::onLeftOneShift(wxCommandEvent &)
{
    shiftLeft(false);
}
void selectDialog::onLeftAllShift(wxCommandEvent &)
{
    shiftLeft(true);
}

// Rows highlighted on the left count as chosen while nothing was moved
// to the right: "Select" takes what the examiner points at.
void selectDialog::onSelect(wxCommandEvent &)
{
    if (rightList->GetItemCount() == 0 && leftList->GetSelectedItemCount() > 0)
        shiftRight(false);
    EndModal(rightList->GetItemCount() > 0 ? wxID_OK : wxID_CANCEL);
}

namespace {
template <typename T> void fill(selectDialog *dialog, const std::vector<T *> &objects)
{
    for (T *object : objects)
        dialog->addLeftList(object);
}
template <typename T> void selected(const selectDialog *dialog, std::vector<T *> &out)
{
    std::vector<void *> objects;
    dialog->getSelectedObjects(objects);
    for (void *object : objects)
        out.push_back(static_cast<T *>(object));
}
}  // namespace

selectSubjectDialog::selectSubjectDialog(wxWindow *parent, wxWindowID id, const std::vector<subjectObject *> &subjects)
    : selectDialog(parent, id, "Select Subject(s)")
{
    setColumns({"host os", "host name", "host url", "subject edition", "subject version", "subject platform"});
    fill(this, subjects);
    finishLayout();
}

std::vector<std::string> selectSubjectDialog::rowValues(void *object) const
{
    auto *s = static_cast<subjectObject *>(object);
    return {s->type, s->hostname, s->url, s->edition, s->version, s->platform};
}
void selectSubjectDialog::addRightList(void *object)
{
    appendRow(rightList, rowValues(object), object);
}
void selectSubjectDialog::addLeftList(void *object)
{
    appendRow(leftList, rowValues(object), object);
}
void selectSubjectDialog::getSelected(std::vector<subjectObject *> &out) const
{
    selected(this, out);
}

selectTargetDialog::selectTargetDialog(wxWindow *parent, wxWindowID id, const std::vector<targetObject *> &targets,
                                       const subjectObject *subject)
    : selectDialog(parent, id, "Select Targets"), hostname_(subject->hostname), url_(subject->url)
{
    setColumns({"host name", "host url", "device name", "device size"});
    fill(this, targets);
    finishLayout();
}

std::vector<std::string> selectTargetDialog::rowValues(void *object) const
{
    auto *t = static_cast<targetObject *>(object);
    return {hostname_, url_, t->name, t->size};
}
void selectTargetDialog::addRightList(void *object)
{
    appendRow(rightList, rowValues(object), object);
}
void selectTargetDialog::addLeftList(void *object)
{
    appendRow(leftList, rowValues(object), object);
}
void selectTargetDialog::getSelected(std::vector<targetObject *> &out) const
{
    selected(this, out);
}

selectActiveDialog::selectActiveDialog(wxWindow *parent, wxWindowID id, const std::vector<activeObject *> &actives)
    : selectDialog(parent, id, "Select Targets")
{
    setColumns({"host name", "host url", "device name", "device size"});
    fill(this, actives);
    finishLayout();
}

std::vector<std::string> selectActiveDialog::rowValues(void *object) const
{
    auto *a = static_cast<activeObject *>(object);
    return {a->subject.hostname, a->subject.url, a->target.name, a->target.size};
}
void selectActiveDialog::addRightList(void *object)
{
    appendRow(rightList, rowValues(object), object);
}
void selectActiveDialog::addLeftList(void *object)
{
    appendRow(leftList, rowValues(object), object);
}
void selectActiveDialog::getSelected(std::vector<activeObject *> &out) const
{
    selected(this, out);
}

// ----------------------------------------------------- credential dialogs

namespace {

wxFlexGridSizer *grid()
{
    auto *g = new wxFlexGridSizer(2, 3, 3);
    g->AddGrowableCol(1);
    return g;
}

wxStaticText *row(wxWindow *parent, wxFlexGridSizer *g, const char *label, wxWindow *control)
{
    auto *text = new wxStaticText(parent, wxID_ANY, label);
    g->Add(text, 0, wxALIGN_CENTER_VERTICAL);
    g->Add(control, 1, wxEXPAND);
    return text;
}

// Labels of several groups as wide as the widest, so that their fields
// start in one column.
void align_labels(const std::vector<wxStaticText *> &labels)
{
    int width = 0;
    for (wxStaticText *label : labels)
        width = std::max(width, label->GetBestSize().x);
    for (wxStaticText *label : labels)
        label->SetMinSize(wxSize(width, -1));
}

std::string value(const wxTextCtrl *text)
{
    return vn_trim_right(vn_utf8(text->GetValue()));
}

wxTextCtrl *port_text(wxWindow *parent, const wxString &initial)
{
    wxIntegerValidator<unsigned short> validator;
    return new wxTextCtrl(parent, wxID_ANY, initial, wxDefaultPosition, wxDefaultSize, 0, validator);
}

}  // namespace

wxStaticBoxSizer *vn_auth_group::create(wxWindow *parent, const examinerFrame *frame)
{
    auto *box = new wxStaticBoxSizer(wxVERTICAL, parent, "Coordinator Authentication");
    wxWindow *p = box->GetStaticBox();
    username = new wxTextCtrl(p, wxID_ANY, vn_wx(frame->coordUsername));
    password =
        new wxTextCtrl(p, wxID_ANY, vn_wx(frame->coordPassword), wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    cache = new wxCheckBox(p, wxID_ANY, wxEmptyString);
    bool running = vn_coord_check_pid();
    cache->SetValue(!running);
    cache->Enable(!running);
    auto *g = grid();
    row(p, g, "username", username);
    row(p, g, "password", password);
    row(p, g, "cache", cache);
    box->Add(g, 1, wxEXPAND | wxALL, 3);
    return box;
}

bool vn_auth_group::accept(examinerFrame *frame, vn_form_notice &notice)
{
    std::string user = value(username), secret = value(password);
    if (user.empty()) {
        notice.refuse(username, "invalid username");
        return false;
    }
    if (secret.empty()) {
        notice.refuse(password, "invalid password");
        return false;
    }
    if (cache->GetValue()) {
        frame->coordUsername = user;
        frame->coordPassword = secret;
    }
    return true;
}

addSubjectDialog::addSubjectDialog(wxWindow *parent, examinerFrame *frame)
    : wxDialog(parent, wxID_ANY, "Add Subject(s)", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      frame_(frame)
{
    auto *top = new wxBoxSizer(wxVERTICAL);
    top->Add(auth.create(this, frame), 0, wxEXPAND | wxALL, 3);

    auto *box = new wxStaticBoxSizer(wxVERTICAL, this, "Subject Addresses");
    wxWindow *p = box->GetStaticBox();
    port = port_text(p, "5682");
    path = new wxTextCtrl(p, wxID_ANY, "subject");
    path->Disable();
    auto *g = grid();
    row(p, g, "default port", port);
    row(p, g, "default path", path);
    box->Add(g, 0, wxEXPAND | wxALL, 3);
    box->Add(new wxStaticText(p, wxID_ANY,
                              "format: <hostname|address>[:port][/path]\nipv4 or ipv6 addresses (separated by line)"),
             0, wxALL, 3);
    addresses = new wxTextCtrl(p, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(420, 160), wxTE_MULTILINE);
    box->Add(addresses, 1, wxEXPAND | wxALL, 3);
    top->Add(box, 1, wxEXPAND | wxALL, 3);
    top->Add(notice.create(this), 0, wxEXPAND | wxLEFT | wxRIGHT, 6);

    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(this, ID_ADD_SUBJECT_BUTTON, "Add"), 0, wxRIGHT, 3);
    buttons->Add(new wxButton(this, ID_CHECK_SUBJECT_BUTTON, "Check"), 0, wxRIGHT, 3);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0);
    top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 3);
    SetSizerAndFit(top);
    Bind(wxEVT_BUTTON, &addSubjectDialog::onCheckSubject, this, ID_CHECK_SUBJECT_BUTTON);
    Bind(wxEVT_BUTTON, &addSubjectDialog::onAddSubject, this, ID_ADD_SUBJECT_BUTTON);
}

void addSubjectDialog::check()
{
    std::string text = vn_utf8(addresses->GetValue());
    addresses->SetValue(vn_wx(vn_address_check(text, value(port), vn_test_connect)));
}

void addSubjectDialog::onCheckSubject(wxCommandEvent &)
{
    check();
}

void addSubjectDialog::onAddSubject(wxCommandEvent &)
{
    const std::pair<wxTextCtrl *, const char *> required[] = {{auth.username, "invalid username"},
                                                              {auth.password, "invalid password"},
                                                              {port, "invalid default port"},
                                                              {path, "invalid default path"}};
    for (const auto &[field, message] : required)
        if (value(field).empty()) {
            notice.refuse(field, message);
            return;
        }
    check();
    if (getSubjectList().empty()) {
        notice.refuse(addresses, "empty subject address list");
        return;
    }
    if (auth.cache->GetValue()) {
        frame_->coordUsername = getUsername();
        frame_->coordPassword = getPassword();
    }
    EndModal(wxID_OK);
}

std::vector<std::string> addSubjectDialog::getSubjectList() const
{
    return vn_subject_addresses(vn_utf8(addresses->GetValue()), value(port), value(path));
}

std::string addSubjectDialog::getUsername() const
{
    return value(auth.username);
}
std::string addSubjectDialog::getPassword() const
{
    return value(auth.password);
}

authenticateSubjectDialog::authenticateSubjectDialog(wxWindow *parent, examinerFrame *frame,
                                                     const subjectObject *subject)
    : wxDialog(parent, wxID_ANY, "Authenticate Subject"), frame_(frame)
{
    auto *top = new wxBoxSizer(wxVERTICAL);
    auto *box = new wxStaticBoxSizer(wxVERTICAL, this, "Subject Information");
    info = new wxStaticText(box->GetStaticBox(), wxID_ANY,
                            vn_wx("host os: " + subject->type + "\nhost url: " + subject->url +
                                  "\nsubject edition: " + subject->edition + "\nsubject version: " + subject->version +
                                  "\nsubject platform: " + subject->platform));
    box->Add(info, 0, wxALL, 3);
    top->Add(box, 0, wxEXPAND | wxALL, 3);
    top->Add(auth.create(this, frame), 0, wxEXPAND | wxALL, 3);
    top->Add(notice.create(this), 0, wxEXPAND | wxLEFT | wxRIGHT, 6);
    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(this, ID_AUTH_BUTTON, "Ok"), 0, wxRIGHT, 3);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0);
    top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 3);
    SetSizerAndFit(top);
    Bind(wxEVT_BUTTON, &authenticateSubjectDialog::onAuth, this, ID_AUTH_BUTTON);
}

void authenticateSubjectDialog::onAuth(wxCommandEvent &)
{
    if (auth.accept(frame_, notice))
        EndModal(wxID_OK);
}

std::string authenticateSubjectDialog::getUsername() const
{
    return value(auth.username);
}
std::string authenticateSubjectDialog::getPassword() const
{
    return value(auth.password);
}

// --------------------------------------------------- start the coordinator

startManagerDialog::startManagerDialog(wxWindow *parent)
    : wxDialog(parent, wxID_ANY, "Start Coordinator", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER)
{
    auto *top = new wxBoxSizer(wxVERTICAL);
    auto *box = new wxStaticBoxSizer(wxVERTICAL, this, "Coordinator Settings");
    wxWindow *p = box->GetStaticBox();
    username = new wxTextCtrl(p, wxID_ANY);
    password = new wxTextCtrl(p, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    port = port_text(p, wxEmptyString);
    regenerate = new wxCheckBox(p, wxID_ANY, "Regenerate Diffie-Hellman parameters");
    auto *g = grid();
    row(p, g, "username", username);
    row(p, g, "password", password);
    row(p, g, "port", port);
    g->AddSpacer(0);
    g->Add(regenerate);
    box->Add(g, 1, wxEXPAND | wxALL, 3);
    top->Add(box, 1, wxEXPAND | wxALL, 3);
    top->Add(notice.create(this), 0, wxEXPAND | wxLEFT | wxRIGHT, 6);
    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(this, ID_START_BUTTON, "Start"), 0, wxRIGHT, 3);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0);
    top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 3);
    SetSizerAndFit(top);
    Bind(wxEVT_BUTTON, &startManagerDialog::onStart, this, ID_START_BUTTON);
}

void startManagerDialog::initializeDialog(const char *config_path)
{
    vn_start_defaults d = vn_start_defaults_load(config_path);
    username->SetValue(vn_wx(d.username));
    password->SetValue(vn_wx(d.password));
    port->SetValue(vn_wx(d.port));
}

void startManagerDialog::onStart(wxCommandEvent &)
{
    if (getUsername().empty())
        notice.refuse(username, "failed to start coordinator -- empty username");
    else if (getPassword().empty())
        notice.refuse(password, "failed to start coordinator -- empty password");
    else
        EndModal(wxID_OK);
}

std::string startManagerDialog::getUsername() const
{
    return value(username);
}
std::string startManagerDialog::getPassword() const
{
    return value(password);
}
std::string startManagerDialog::getPort() const
{
    return value(port);
}
bool startManagerDialog::getRegenerate() const
{
    return regenerate->GetValue();
}

// ----------------------------------------------------- hosts and images

selectHostDialog::selectHostDialog(wxWindow *parent, wxWindowID id, const std::vector<hostObject *> &hosts)
    : selectDialog(parent, id, "Select Host(s)")
{
    setColumns({"host"});
    fill(this, hosts);
    finishLayout();
}

std::vector<std::string> selectHostDialog::rowValues(void *object) const
{
    return {static_cast<hostObject *>(object)->host};
}
void selectHostDialog::addRightList(void *object)
{
    appendRow(rightList, rowValues(object), object);
}
void selectHostDialog::addLeftList(void *object)
{
    appendRow(leftList, rowValues(object), object);
}
void selectHostDialog::getSelected(std::vector<hostObject *> &out) const
{
    selected(this, out);
}
void selectHostDialog::getSelected(wxArrayString &out) const
{
    std::vector<hostObject *> hosts;
    selected(this, hosts);
    for (hostObject *host : hosts)
        out.Add(vn_wx(host->host));
}

selectImageDialog::selectImageDialog(wxWindow *parent, wxWindowID id, const std::vector<imageObject *> &images)
    : selectDialog(parent, id, "Select Image(s)")
{
    setColumns({"name", "info", "status"});
    fill(this, images);
    finishLayout();
}

std::vector<std::string> selectImageDialog::rowValues(void *object) const
{
    auto *i = static_cast<imageObject *>(object);
    return {i->name, i->info, i->status};
}
void selectImageDialog::addRightList(void *object)
{
    appendRow(rightList, rowValues(object), object);
}
void selectImageDialog::addLeftList(void *object)
{
    appendRow(leftList, rowValues(object), object);
}
void selectImageDialog::getSelected(std::vector<imageObject *> &out) const
{
    selected(this, out);
}

// ------------------------------------------------------------- Add User

namespace {

wxComboBox *combo(wxWindow *parent, int id)
{
    return new wxComboBox(parent, id, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxCB_READONLY);
}

wxTextCtrl *secret_text(wxWindow *parent)
{
    return new wxTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
}

void set_items(wxComboBox *box, const std::vector<const char *> &items)
{
    box->Clear();
    for (const char *item : items)
        box->Append(item);
}

std::string combo_value(const wxComboBox *box)
{
    return vn_utf8(box->GetValue());
}

}  // namespace

addUserDialog::addUserDialog(wxWindow *parent)
    : wxDialog(parent, wxID_ANY, "Add User", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE)
{
    top = new wxBoxSizer(wxVERTICAL);

    auto *settings = new wxStaticBoxSizer(wxVERTICAL, this, "Deployment Settings");
    wxWindow *p = settings->GetStaticBox();
    deployment = combo(p, ID_DEPLOYMENT_COMBO);
    set_items(deployment, {sshUnix, smbWindows});
    authentication = combo(p, ID_AUTHENTICATION_COMBO);
    administrator = combo(p, ID_ADMINISTRATOR_COMBO);
    authentication->Disable();
    administrator->Disable();
    infinite = new wxCheckBox(p, wxID_ANY, wxEmptyString);
    auto *g = grid();
    row(p, g, "deployment", deployment);
    row(p, g, "authentication", authentication);
    row(p, g, "administrator", administrator);
    row(p, g, "infinite subject mode", infinite);
    settings->Add(g, 1, wxEXPAND | wxALL, 3);
    top->Add(settings, 0, wxEXPAND | wxALL, 3);

    keyGroup = new wxStaticBoxSizer(wxVERTICAL, this, "Private Key Settings");
    p = keyGroup->GetStaticBox();
    keyPath = new wxTextCtrl(p, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(260, -1));
    keyPassword = secret_text(p);
    auto *pathRow = new wxBoxSizer(wxHORIZONTAL);
    pathRow->Add(keyPath, 1, wxEXPAND | wxRIGHT, 3);
    pathRow->Add(new wxBitmapButton(p, ID_KEY_PATH_BUTTON, wxBitmap(folder_xpm)), 0);
    g = grid();
    g->Add(new wxStaticText(p, wxID_ANY, "key path"), 0, wxALIGN_CENTER_VERTICAL);
    g->Add(pathRow, 1, wxEXPAND);
    row(p, g, "key password", keyPassword);
    keyGroup->Add(g, 1, wxEXPAND | wxALL, 3);
    top->Add(keyGroup, 0, wxEXPAND | wxALL, 3);

    authGroup = new wxStaticBoxSizer(wxVERTICAL, this, "Authentication Settings");
    p = authGroup->GetStaticBox();
    domain = new wxTextCtrl(p, wxID_ANY);
    username = new wxTextCtrl(p, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(260, -1));
    password = secret_text(p);
    rootPassword = secret_text(p);
    authGrid = grid();
    for (auto [label, control] : std::vector<std::pair<const char *, wxTextCtrl *>>{
             {"domain", domain}, {"username", username}, {"password", password}, {"root password", rootPassword}}) {
        auto *text = new wxStaticText(p, wxID_ANY, label);
        authGrid->Add(text, 0, wxALIGN_CENTER_VERTICAL);
        authGrid->Add(control, 1, wxEXPAND);
        labels_[control] = text;
    }
    authGroup->Add(authGrid, 1, wxEXPAND | wxALL, 3);
    top->Add(authGroup, 0, wxEXPAND | wxALL, 3);
    top->Add(notice.create(this), 0, wxEXPAND | wxLEFT | wxRIGHT, 6);

    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(this, ID_ADD_USER_BUTTON, "Add"), 0, wxRIGHT, 3);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0);
    top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 3);
    SetSizer(top);
    authenticationRule();
    administratorRule();

    Bind(wxEVT_COMBOBOX, &addUserDialog::onDeploymentChanged, this, ID_DEPLOYMENT_COMBO);
    Bind(wxEVT_COMBOBOX, &addUserDialog::onAuthenticationChanged, this, ID_AUTHENTICATION_COMBO);
    Bind(wxEVT_COMBOBOX, &addUserDialog::onAdministratorChanged, this, ID_ADMINISTRATOR_COMBO);
    Bind(wxEVT_BUTTON, &addUserDialog::onKeyPath, this, ID_KEY_PATH_BUTTON);
    Bind(wxEVT_BUTTON, &addUserDialog::onAddUser, this, ID_ADD_USER_BUTTON);
}

void addUserDialog::showRow(wxTextCtrl *control, bool show)
{
    authGrid->Show(control, show);
    authGrid->Show(labels_[control], show);
}

void addUserDialog::deploymentRule()
{
    std::string chosen = combo_value(deployment);
    authentication->Clear();
    administrator->Clear();
    if (chosen == sshUnix) {
        set_items(authentication, {pwdAuth, keyAuth});
        authentication->SetSelection(0);
        authentication->Enable();
        set_items(administrator, {rootAdmin, sudoAdmin, suAdmin});
    } else if (chosen == smbWindows) {
        set_items(authentication, {pwdAuth});
        authentication->SetSelection(0);
        authentication->Disable();
        set_items(administrator, {domainAdmin, localAdmin});
    }
    administrator->Enable(!chosen.empty());
    administrator->SetValue(wxEmptyString);
    authenticationRule();
}

void addUserDialog::authenticationRule()
{
    top->Show(keyGroup, combo_value(authentication) == keyAuth);
    administratorRule();
}

void addUserDialog::administratorRule()
{
    std::string admin = combo_value(administrator);
    bool key = combo_value(authentication) == keyAuth;
    if (admin == rootAdmin) {
        username->SetValue("root");
        username->Disable();
    } else {
        username->SetValue(wxEmptyString);
        username->Enable();
    }
    top->Show(authGroup, !admin.empty());
    showRow(domain, admin == domainAdmin);
    showRow(password, !(key && (admin == rootAdmin || admin == suAdmin)));
    showRow(rootPassword, admin == suAdmin);
    top->Layout();
    Fit();
}

void addUserDialog::onDeploymentChanged(wxCommandEvent &)
{
    deploymentRule();
}
void addUserDialog::onAuthenticationChanged(wxCommandEvent &)
{
    authenticationRule();
}
void addUserDialog::onAdministratorChanged(wxCommandEvent &)
{
    administratorRule();
}

void addUserDialog::choose(int id, const std::string &value)
{
    auto *box = dynamic_cast<wxComboBox *>(FindWindow(id));
    if (!box)
        return;
    int index = box->FindString(vn_wx(value), true);
    if (index == wxNOT_FOUND)
        return;
    box->SetSelection(index);
    if (id == ID_DEPLOYMENT_COMBO)
        deploymentRule();
    else if (id == ID_AUTHENTICATION_COMBO)
        authenticationRule();
    else
        administratorRule();
}

void addUserDialog::onKeyPath(wxCommandEvent &)
{
    wxString path;
    if (vn_hooks.path) {
        if (!vn_hooks.path("Select Private Key File", path))
            return;
    } else {
        wxFileDialog dialog(nullptr, "Select Private Key File", wxEmptyString, wxEmptyString,
                            wxFileSelectorDefaultWildcardStr, wxFD_OPEN | wxFD_FILE_MUST_EXIST);
        if (dialog.ShowModal() != wxID_OK)
            return;
        path = dialog.GetPath();
    }
    keyPath->SetValue(path);
}

void addUserDialog::modifyUser(userObject &user) const
{
    user.deployment = combo_value(deployment);
    user.authentication = combo_value(authentication);
    user.administrator = combo_value(administrator);
    user.key_path = value(keyPath);
    user.key_password = value(keyPassword);
    user.domain = value(domain);
    user.username = value(username);
    user.password = value(password);
    user.root_password = value(rootPassword);
    user.infinite_subject = infinite->GetValue() ? "yes" : "no";
}

std::unique_ptr<userObject> addUserDialog::createUser() const
{
    auto user = std::make_unique<userObject>();
    modifyUser(*user);
    return user;
}

void addUserDialog::onAddUser(wxCommandEvent &)
{
    userObject typed;
    modifyUser(typed);
    if (const char *message = vn_user_invalid(typed)) {
        const std::map<std::string, wxWindow *> fields = {{"invalid deployment type", deployment},
                                                          {"invalid authentication type", authentication},
                                                          {"invalid administrator type", administrator},
                                                          {"invalid private key path", keyPath},
                                                          {"invalid username", username},
                                                          {"invalid password", password},
                                                          {"invalid root password", rootPassword},
                                                          {"invalid domain", domain}};
        auto field = fields.find(message);
        notice.refuse(field == fields.end() ? nullptr : field->second, message);
        return;
    }
    EndModal(wxID_OK);
}

void addUserDialog::fillFrom(const userObject &user)
{
    choose(ID_DEPLOYMENT_COMBO, user.deployment);
    choose(ID_AUTHENTICATION_COMBO, user.authentication);
    choose(ID_ADMINISTRATOR_COMBO, user.administrator);
    keyPath->SetValue(vn_wx(user.key_path));
    keyPassword->SetValue(vn_wx(user.key_password));
    domain->SetValue(vn_wx(user.domain));
    username->SetValue(vn_wx(user.username));
    password->SetValue(vn_wx(user.password));
    rootPassword->SetValue(vn_wx(user.root_password));
    infinite->SetValue(user.isInfinite());
}

// ------------------------------------------------------------- Add Host

addHostDialog::addHostDialog(wxWindow *parent, bool windows)
    : wxDialog(parent, wxID_ANY, "Add Host(s)", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      windows_(windows)
{
    auto *top = new wxBoxSizer(wxVERTICAL);
    auto *box = new wxStaticBoxSizer(wxVERTICAL, this, "Hosts");
    wxWindow *p = box->GetStaticBox();
    port = port_text(p, windows ? "445" : "22");
    auto *g = grid();
    auto *label = new wxStaticText(p, wxID_ANY, "default ssh port");
    g->Add(label, 0, wxALIGN_CENTER_VERTICAL);
    g->Add(port, 1, wxEXPAND);
    box->Add(g, 0, wxEXPAND | wxALL, 3);
    if (windows) {
        label->Hide();
        port->Hide();
    }
    box->Add(new wxStaticText(p, wxID_ANY, "enter an ipv4 address, ipv6 address, or hostname per line"), 0, wxALL, 3);
    hosts = new wxTextCtrl(p, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(420, 160), wxTE_MULTILINE | wxHSCROLL);
    box->Add(hosts, 1, wxEXPAND | wxALL, 3);
    top->Add(box, 1, wxEXPAND | wxALL, 3);
    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(this, ID_ADD_HOST_BUTTON, "Add"), 0, wxRIGHT, 3);
    buttons->Add(new wxButton(this, ID_CHECK_HOST_BUTTON, "Check"), 0, wxRIGHT, 3);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0);
    top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 3);
    SetSizerAndFit(top);
    Bind(wxEVT_BUTTON, &addHostDialog::onCheckHost, this, ID_CHECK_HOST_BUTTON);
    Bind(wxEVT_BUTTON, &addHostDialog::onAddHost, this, ID_ADD_HOST_BUTTON);
}

void addHostDialog::onCheckHost(wxCommandEvent &)
{
    std::string text = vn_utf8(hosts->GetValue());
    hosts->SetValue(vn_wx(vn_address_check(text, value(port), vn_test_connect)));
}

void addHostDialog::onAddHost(wxCommandEvent &event)
{
    onCheckHost(event);
    EndModal(wxID_OK);
}

std::vector<std::string> addHostDialog::getHostList() const
{
    return vn_host_list(vn_utf8(hosts->GetValue()), windows_);
}

// --------------------------------------------------------- Image Target

imageTargetDialog::imageTargetDialog(wxWindow *parent, const std::string &user, const std::string &secret,
                                     const std::string &url, const std::vector<std::string> &targets)
    : wxDialog(parent, wxID_ANY, "Image Target", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER)
{
    std::vector<wxStaticText *> labels;
    auto *top = new wxBoxSizer(wxVERTICAL);
    auto *ewf = new wxStaticBoxSizer(wxVERTICAL, this, "EWF");
    wxWindow *p = ewf->GetStaticBox();
    // The fields are wide enough for a path; every group's fields grow with the dialog.
    caseNumber = new wxTextCtrl(p, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(360, -1));
    evidenceNumber = new wxTextCtrl(p, wxID_ANY);
    examinerName = new wxTextCtrl(p, wxID_ANY);
    uniqueDescription = new wxTextCtrl(p, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(-1, 50), wxTE_MULTILINE);
    notes = new wxTextCtrl(p, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(-1, 50), wxTE_MULTILINE);
    auto *g = grid();
    labels.push_back(row(p, g, "case number", caseNumber));
    labels.push_back(row(p, g, "evidence number", evidenceNumber));
    labels.push_back(row(p, g, "examiner name", examinerName));
    labels.push_back(row(p, g, "unique description", uniqueDescription));
    labels.push_back(row(p, g, "notes", notes));
    g->AddGrowableRow(3);
    g->AddGrowableRow(4);
    ewf->Add(g, 1, wxEXPAND | wxALL, 3);
    top->Add(ewf, 1, wxEXPAND | wxALL, 3);

    auto *varnel = new wxStaticBoxSizer(wxVERTICAL, this, "Varnel");
    p = varnel->GetStaticBox();
    username = new wxTextCtrl(p, wxID_ANY, vn_wx(user));
    password = new wxTextCtrl(p, wxID_ANY, vn_wx(secret), wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    subject = new wxTextCtrl(p, wxID_ANY, vn_wx(url));
    subject->Disable();
    target = combo(p, wxID_ANY);
    for (const auto &name : targets)
        target->Append(vn_wx(name));
    g = grid();
    labels.push_back(row(p, g, "username", username));
    labels.push_back(row(p, g, "password", password));
    labels.push_back(row(p, g, "subject", subject));
    labels.push_back(row(p, g, "target", target));
    varnel->Add(g, 0, wxEXPAND | wxALL, 3);
    top->Add(varnel, 0, wxEXPAND | wxALL, 3);

    auto *image = new wxStaticBoxSizer(wxVERTICAL, this, "Image");
    p = image->GetStaticBox();
    hash = combo(p, wxID_ANY);
    set_items(hash, {"md5", "sha1", "md5 & sha1"});
    hash->SetSelection(0);
    imageName = new wxTextCtrl(p, wxID_ANY);
    imageDirectory = new wxTextCtrl(p, wxID_ANY);
    // The check box carries its own label: a long label in the label
    // column would push this group's fields out of line with the others.
    recover = new wxCheckBox(p, wxID_ANY, "auto-recover from subject disconnect");
    auto *dirRow = new wxBoxSizer(wxHORIZONTAL);
    dirRow->Add(imageDirectory, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 3);
    dirRow->Add(new wxBitmapButton(p, ID_IMAGE_PATH_BUTTON, wxBitmap(folder_xpm)), 0, wxALIGN_CENTER_VERTICAL);
    g = grid();
    labels.push_back(row(p, g, "hash", hash));
    labels.push_back(row(p, g, "image name", imageName));
    auto *dirLabel = new wxStaticText(p, wxID_ANY, "image directory");
    labels.push_back(dirLabel);
    g->Add(dirLabel, 0, wxALIGN_CENTER_VERTICAL);
    g->Add(dirRow, 1, wxEXPAND);
    g->AddSpacer(0);
    g->Add(recover, 0);
    image->Add(g, 0, wxEXPAND | wxALL, 3);
    top->Add(image, 0, wxEXPAND | wxALL, 3);
    align_labels(labels);

    top->Add(notice.create(this), 0, wxEXPAND | wxLEFT | wxRIGHT, 6);
    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(this, ID_IMAGE_START_BUTTON, "Start"), 0, wxRIGHT, 3);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0);
    top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 3);
    SetSizerAndFit(top);
    Bind(wxEVT_BUTTON, &imageTargetDialog::onImagePath, this, ID_IMAGE_PATH_BUTTON);
    Bind(wxEVT_BUTTON, &imageTargetDialog::onStart, this, ID_IMAGE_START_BUTTON);
}

void imageTargetDialog::onImagePath(wxCommandEvent &)
{
    wxString path = imageDirectory->GetValue();
    if (vn_choose_directory("Select Image Directory", path))
        imageDirectory->SetValue(path);
}

void imageTargetDialog::onStart(wxCommandEvent &)
{
    vn_image_problem problem = vn_image_job_check(getJob(), VN_FCACHE_STATE_ROOT);
    const std::map<vn_image_field, wxWindow *> fields = {{vn_image_field::username, username},
                                                         {vn_image_field::password, password},
                                                         {vn_image_field::target, target},
                                                         {vn_image_field::image_name, imageName},
                                                         {vn_image_field::image_directory, imageDirectory}};
    auto field = fields.find(problem.field);
    if (field != fields.end()) {
        notice.refuse(field->second, problem.message);
        return;
    }
    EndModal(wxID_OK);
}

int imageTargetDialog::getObject(vn_json_obj **json) const
{
    return vn_image_job_object(getJob(), json);
}

vn_image_job imageTargetDialog::getJob() const
{
    vn_image_job job;
    job.case_number = value(caseNumber);
    job.evidence_number = value(evidenceNumber);
    job.examiner_name = value(examinerName);
    job.unique_description = value(uniqueDescription);
    job.notes = value(notes);
    job.username = value(username);
    job.password = value(password);
    job.subject = vn_utf8(subject->GetValue());
    job.target = combo_value(target);
    job.hash = combo_value(hash);
    job.image_name = getImageName();
    job.image_path = getImageDirectory();
    return job;
}

std::string imageTargetDialog::getImageName() const
{
    return value(imageName);
}
std::string imageTargetDialog::getImageDirectory() const
{
    return value(imageDirectory);
}
bool imageTargetDialog::getRecover() const
{
    return recover->GetValue();
}
