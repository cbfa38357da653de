#include "vn_browse.h"

#include <wx/fileconf.h>
#include <wx/notebook.h>

#include "vn-exa-ui2.h"
#include "vn_aux.h"
#include "vn_error.h"

wxDEFINE_EVENT(EVT_FS_RESULT, wxCommandEvent);

namespace {

std::string output_text(vn_buffer *output)
{
    unsigned char *data = nullptr;
    uint64_t length = 0;
    if (!output || vn_buffer_ptr_(output, &data, &length) || length == 0)
        return {};
    return std::string(reinterpret_cast<const char *>(data), length - 1);  // without the runner's NUL
}

std::string member(vn_json_obj *json, const char *key)
{
    const char *text = nullptr;
    uint64_t length = 0;
    if (vn_json_obj_get_string(json, key, &text, &length) == 0)
        return std::string(text, length);
    int64_t number = 0;
    if (vn_json_obj_get_number(json, key, &number) == 0)
        return std::to_string(number);
    return {};
}

// Parses what the kind needs; false when the output is not what it should be.
bool parse(vn_fs_result &r, vn_buffer *output)
{
    if (r.kind == vn_fs_request::preview) {
        r.output = output_text(output);
        return true;
    }
    vn_json_obj *json = vn_json_result(0, output, "failed to decode vn_fs output");
    if (!json)
        return false;
    int rc = 0;
    if (r.kind == vn_fs_request::parts) {
        rc = vn_fs_parts_load(json, r.parts);
    } else if (r.kind == vn_fs_request::list) {
        rc = vn_fs_entries_load(json, r.entries);
    } else if (r.kind == vn_fs_request::hashed) {
        int64_t length = 0;
        if (vn_json_obj_get_number(json, "length", &length) == 0 && length >= 0)
            r.size = std::to_string(length);
        r.md5 = member(json, "md5");
        r.sha1 = member(json, "sha1");
        r.sha256 = member(json, "sha256");
        rc = r.sha256.empty() ? 1 : 0;
    } else {
        r.dest = member(json, "dest");
        r.size = member(json, "size");
        r.md5 = member(json, "md5");
        r.sha1 = member(json, "sha1");
        r.sha256 = member(json, "sha256");
    }
    vn_json_obj_deit(&json);
    return rc == 0;
}

const char *const columns[] = {"name", "size", "bytes", "type", "modified", "accessed", "changed", "created", "inode"};

}  // namespace

void vn_fs_result_cb(vn_work *work, int status, vn_buffer *output)
{
    auto *result = static_cast<vn_fs_result *>(work->data);
    result->status = status;
    if (status != 0) {
        result->output = vn_case_reason(status, output_text(output));
    } else if (!parse(*result, output)) {
        result->status = 1;
        result->output = "unreadable output";
    }
    wxGetApp().post(EVT_FS_RESULT, result, result->page);
}

// ------------------------------------------------------------ settings

namespace {
wxString settings_file()
{
    return wxFileConfig::GetLocalFileName("vn_console");
}
}  // namespace

std::string vn_setting(const std::string &key)
{
    wxFileConfig config(wxEmptyString, wxEmptyString, settings_file(), wxEmptyString, wxCONFIG_USE_LOCAL_FILE);
    return vn_utf8(config.Read(vn_wx(key), wxEmptyString));
}

void vn_setting_set(const std::string &key, const std::string &value)
{
    wxFileConfig config(wxEmptyString, wxEmptyString, settings_file(), wxEmptyString, wxCONFIG_USE_LOCAL_FILE);
    config.Write(vn_wx(key), vn_wx(value));
    if (!config.Flush())
        syserr("failed to save settings -- %s", vn_utf8(settings_file()).c_str());
}

std::string vn_settings_case_directory()
{
    return vn_setting("/Browse/CaseDirectory");
}

void vn_settings_set_case_directory(const std::string &dir)
{
    vn_setting_set("/Browse/CaseDirectory", dir);
}

// ------------------------------------------------------------ entry list

fsEntryList::fsEntryList(wxWindow *parent)
    : wxListView(parent, wxID_ANY, wxDefaultPosition, VN_LIST_SIZE, wxLC_REPORT | wxLC_VIRTUAL)
{
    for (const char *column : columns)
        AppendColumn(column);
    SetColumnWidth(0, 220);
    for (int time = 4; time <= 7; time++)
        SetColumnWidth(time, 170);
    deleted_.SetTextColour(wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
}

void fsEntryList::show(const std::vector<vn_fs_entry> *entries)
{
    entries_ = entries;
    SetItemCount(entries ? long(entries->size()) : 0);
    for (long row = GetFirstSelected(); row != -1; row = GetNextSelected(row))
        Select(row, false);
    Refresh();
}

const vn_fs_entry *fsEntryList::entry(long row) const
{
    if (!entries_ || row < 0 || size_t(row) >= entries_->size())
        return nullptr;
    return &(*entries_)[size_t(row)];
}

std::vector<const vn_fs_entry *> fsEntryList::selected() const
{
    std::vector<const vn_fs_entry *> out;
    for (long row = GetFirstSelected(); row != -1; row = GetNextSelected(row))
        if (const vn_fs_entry *e = entry(row))
            out.push_back(e);
    return out;
}

std::string fsEntryList::cell(long row, long column) const
{
    const vn_fs_entry *e = entry(row);
    if (!e)
        return {};
    switch (column) {
    case 0: return vn_fs_name_text(*e);
    case 1: return vn_binary_size_text(e->size);
    case 2: return std::to_string(e->size);
    case 3: return e->type;
    case 4: return e->modified;
    case 5: return e->accessed;
    case 6: return e->changed;
    case 7: return e->created;
    case 8: return std::to_string(e->inode);
    default: return {};
    }
}

wxString fsEntryList::OnGetItemText(long item, long column) const
{
    return vn_wx(cell(item, column));
}

wxListItemAttr *fsEntryList::OnGetItemAttr(long item) const
{
    const vn_fs_entry *e = entry(item);
    return e && !e->allocated ? &deleted_ : nullptr;
}

// ------------------------------------------------------------ the page

browsePanel::browsePanel(wxWindow *parent, examinerFrame *frame, targetPanel *targetPage)
    : wxPanel(parent, wxID_ANY), frame_(frame), targets_(targetPage)
{
    targets = new wxChoice(this, wxID_ANY);
    caseText = new wxStaticText(this, wxID_ANY, wxEmptyString);
    caseButton = new wxButton(this, wxID_ANY, "Case Directory...");
    exportButton = new wxButton(this, wxID_ANY, "Export");
    hashButton = new wxButton(this, ID_HASH_TARGET, "Hash Target");
    hashButton->SetToolTip("MD5, SHA-1 and SHA-256 of the whole target, computed by the subject's agent; "
                           "recorded in the case log.");
    hex = new wxCheckBox(this, wxID_ANY, "hex");
    auto *top = new wxBoxSizer(wxHORIZONTAL);
    top->Add(new wxStaticText(this, wxID_ANY, "target"), 0, wxALIGN_CENTER_VERTICAL | wxALL, 3);
    top->Add(targets, 1, wxEXPAND | wxALL, 3);
    top->Add(hashButton, 0, wxALL, 3);
    top->Add(caseButton, 0, wxALL, 3);
    top->Add(caseText, 1, wxALIGN_CENTER_VERTICAL | wxALL, 3);

    splitter = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, VN_SPLITTER_SIZE, wxSP_LIVE_UPDATE);
    tree = new wxTreeCtrl(splitter, wxID_ANY, wxDefaultPosition, VN_LIST_SIZE,
                          wxTR_DEFAULT_STYLE | wxTR_HIDE_ROOT | wxTR_SINGLE);
    auto *right = new wxPanel(splitter);
    list = new fsEntryList(right);
    preview = new wxTextCtrl(right, wxID_ANY, wxEmptyString, wxDefaultPosition, VN_LIST_SIZE,
                             wxTE_MULTILINE | wxTE_READONLY | wxHSCROLL);
    preview->SetFont(wxFont(wxFontInfo(9).Family(wxFONTFAMILY_TELETYPE)));
    exports = new wxDataViewListCtrl(right, wxID_ANY, wxDefaultPosition, VN_LIST_SIZE, wxDV_ROW_LINES);
    for (const char *column : {"exported", "destination", "bytes", "sha256", "md5", "sha1"})
        exports->AppendTextColumn(column, wxDATAVIEW_CELL_INERT, wxCOL_WIDTH_DEFAULT, wxALIGN_LEFT,
                                  wxDATAVIEW_COL_RESIZABLE);
    auto *tools = new wxBoxSizer(wxHORIZONTAL);
    tools->Add(new wxStaticText(right, wxID_ANY, "preview (first 64 KiB)"), 1, wxALIGN_CENTER_VERTICAL | wxALL, 3);
    tools->Add(hex, 0, wxALIGN_CENTER_VERTICAL | wxALL, 3);
    hex->Reparent(right);
    exportButton->Reparent(right);
    tools->Add(exportButton, 0, wxALL, 3);
    auto *column = new wxBoxSizer(wxVERTICAL);
    column->Add(list, 3, wxEXPAND | wxALL, 3);
    column->Add(tools, 0, wxEXPAND);
    column->Add(preview, 2, wxEXPAND | wxALL, 3);
    column->Add(exports, 1, wxEXPAND | wxALL, 3);
    right->SetSizer(column);
    splitter->SetMinimumPaneSize(120);
    splitter->SplitVertically(tree, right, 280);

    auto *sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(top, 0, wxEXPAND);
    sizer->Add(splitter, 1, wxEXPAND | wxALL, 3);
    SetSizer(sizer);

    std::string dir = vn_settings_case_directory();
    if (!dir.empty())
        vn_case_log_get().setDirectory(dir);
    caseText->SetLabel(dir.empty() ? wxString("no case directory") : vn_wx(dir));

    targets->Bind(wxEVT_CHOICE, &browsePanel::onTargetChoice, this);
    tree->Bind(wxEVT_TREE_ITEM_EXPANDING, &browsePanel::onTreeExpanding, this);
    tree->Bind(wxEVT_TREE_SEL_CHANGED, &browsePanel::onTreeSelect, this);
    list->Bind(wxEVT_LIST_ITEM_SELECTED, &browsePanel::onEntrySelect, this);
    list->Bind(wxEVT_LIST_ITEM_ACTIVATED, &browsePanel::onEntryActivated, this);
    hex->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent &) { showPreview(); });
    caseButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { chooseCaseDirectory(); });
    exportButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { exportSelected(); });
    hashButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { hashTarget(); });
    Bind(EVT_FS_RESULT, &browsePanel::onResult, this);
    // A double click on a mounted target of the Targets page opens it here.
    targets_->activeList->Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, [this](wxDataViewEvent &event) {
        auto *active = reinterpret_cast<activeObject *>(targets_->activeList->GetItemData(event.GetItem()));
        if (!active)
            return;
        updateTargets();
        open(active->key);
        auto *book = dynamic_cast<wxNotebook *>(GetParent());
        if (book)
            book->SetSelection(size_t(book->FindPage(this)));
    });
}

void browsePanel::updateTargets()
{
    std::vector<activeObject *> actives;
    targets_->getActiveList(actives);
    mounted_.clear();
    wxArrayString labels;
    int current = wxNOT_FOUND;
    for (const activeObject *a : actives) {
        if (a->target.mount_path.empty())
            continue;
        if (a->key == key_)
            current = int(mounted_.size());
        mounted_.push_back({a->key, a->subject.url, a->target.name,
                            vn_mounted_file(a->target.mount_path, a->target.name), targets_->isInfiniteActive(a)});
        labels.push_back(vn_wx(a->subject.hostname + " / " + a->target.name + " (" + a->target.mount_path + ")"));
    }
    targets->Set(labels);
    if (current != wxNOT_FOUND)
        targets->SetSelection(current);
    else if (!key_.empty())
        close();
}

void browsePanel::close()
{
    key_.clear();
    file.clear();
    serial_++;
    shown = nullptr;
    list->show(nullptr);
    tree->DeleteAllItems();
    previewData.clear();
    preview->Clear();
}

void browsePanel::open(const std::string &key)
{
    size_t index = 0;
    while (index < mounted_.size() && mounted_[index].key != key)
        index++;
    if (index == mounted_.size())
        return;
    close();
    key_ = key;
    file = mounted_[index].file;
    targets->SetSelection(int(index));
    vn_case_log_get().name(file, mounted_[index].subject, mounted_[index].target);
    tree->AddRoot(vn_wx(file));
    queue(vn_fs_request::parts, vn_cmd::fs_parts(wxGetApp().fsPath, file));
}

void browsePanel::onTargetChoice(wxCommandEvent &)
{
    int index = targets->GetSelection();
    if (index != wxNOT_FOUND && size_t(index) < mounted_.size())
        open(mounted_[size_t(index)].key);
}

void browsePanel::queue(vn_fs_request kind, const vn_command &command, fsNode *node, const std::string &name)
{
    if (wxGetApp().fsPath.empty()) {
        syserr("failed to find vn_fs on $PATH");
        return;
    }
    auto *request = new vn_fs_result;
    request->kind = kind;
    request->page = this;
    request->serial = serial_;
    request->node = node;
    request->name = name;
    frame_->queueCommand(command, vn_fs_result_cb, request);
}

void browsePanel::onResult(wxCommandEvent &event)
{
    std::unique_ptr<vn_fs_result> result(static_cast<vn_fs_result *>(event.GetClientData()));
    if (!result)
        return;
    // Exports are the user's whatever is shown now; the rest belongs to
    // the target it was asked for.
    if (result->kind == vn_fs_request::exported) {
        showExport(*result);
        return;
    }
    if (result->kind == vn_fs_request::hashed) {
        showHash(*result);
        return;
    }
    if (result->serial != serial_)
        return;
    if (result->kind == vn_fs_request::parts) {
        showParts(*result);
    } else if (result->kind == vn_fs_request::list) {
        showList(*result);
    } else {
        previewData = result->status == 0 ? result->output : std::string();
        if (result->status != 0)
            syserr("failed to preview -- %s", result->output.c_str());
        showPreview();
    }
}

void browsePanel::showParts(vn_fs_result &result)
{
    wxTreeItemId root = tree->GetRootItem();
    if (result.status != 0) {
        syserr("failed to read partitions -- %s", result.output.c_str());
        tree->AppendItem(root, vn_wx("unreadable: " + result.output));
        return;
    }
    fsNode *first = nullptr;
    size_t count = 0;
    for (const vn_fs_part &part : result.parts) {
        if (part.kind != "allocated")
            continue;
        auto *node = new fsNode;
        node->offset = part.start;
        node->root = true;
        std::string label = part.description + " (sector " + std::to_string(part.start) + ", " +
                            vn_binary_size_text(part.length * 512) + ")";
        wxTreeItemId id = tree->AppendItem(root, vn_wx(label), -1, -1, node);
        tree->SetItemHasChildren(id, true);
        if (!first)
            first = node;
        count++;
    }
    // One file system: open it at once.
    if (count == 1)
        openNode(first);
}

void browsePanel::openNode(fsNode *node)
{
    if (!node)
        return;
    if (tree->GetSelection() != node->GetId())
        tree->SelectItem(node->GetId());  // onTreeSelect lists it
    else
        expandNode(node);
}

void browsePanel::expandNode(fsNode *node)
{
    if (node->loaded || node->loading)
        return;
    node->loading = true;
    queue(vn_fs_request::list, vn_cmd::fs_ls(wxGetApp().fsPath, file, node->offset, node->root, node->inode), node);
}

void browsePanel::onTreeExpanding(wxTreeEvent &event)
{
    auto *node = event.GetItem().IsOk() ? dynamic_cast<fsNode *>(tree->GetItemData(event.GetItem())) : nullptr;
    if (node)
        expandNode(node);
}

void browsePanel::onTreeSelect(wxTreeEvent &event)
{
    // Emptying the tree for another target selects nothing.
    auto *node = event.GetItem().IsOk() ? dynamic_cast<fsNode *>(tree->GetItemData(event.GetItem())) : nullptr;
    shown = node;
    list->show(node && node->loaded ? &node->entries : nullptr);
    if (node)
        expandNode(node);
}

void browsePanel::showList(vn_fs_result &result)
{
    auto *node = static_cast<fsNode *>(result.node);
    node->loading = false;
    wxTreeItemId id = node->GetId();
    if (result.status != 0) {
        syserr("failed to list directory -- %s", result.output.c_str());
        tree->SetItemHasChildren(id, false);
        tree->SetItemText(id, tree->GetItemText(id) + " (unreadable)");
        return;
    }
    node->loaded = true;
    node->entries = std::move(result.entries);
    for (const vn_fs_entry &e : node->entries) {
        if (!e.directory())
            continue;
        auto *child = new fsNode;
        child->offset = node->offset;
        child->inode = e.inode;
        wxTreeItemId c = tree->AppendItem(id, vn_wx(vn_fs_name_text(e)), -1, -1, child);
        tree->SetItemHasChildren(c, true);
        if (!e.allocated)
            tree->SetItemTextColour(c, wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
    }
    tree->SetItemHasChildren(id, tree->GetChildrenCount(id, false) > 0);
    tree->Expand(id);
    if (shown == node)
        list->show(&node->entries);
}

void browsePanel::onEntrySelect(wxListEvent &event)
{
    const vn_fs_entry *e = list->entry(event.GetIndex());
    if (!e || e->directory() || !shown)
        return;
    queue(vn_fs_request::preview, vn_cmd::fs_preview(wxGetApp().fsPath, file, shown->offset, e->inode));
}

void browsePanel::onEntryActivated(wxListEvent &event)
{
    const vn_fs_entry *e = list->entry(event.GetIndex());
    if (!e || !e->directory() || !shown)
        return;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId c = tree->GetFirstChild(shown->GetId(), cookie); c.IsOk();
         c = tree->GetNextChild(shown->GetId(), cookie)) {
        auto *node = dynamic_cast<fsNode *>(tree->GetItemData(c));
        if (node && node->inode == e->inode) {
            openNode(node);
            return;
        }
    }
}

void browsePanel::setHex(bool on)
{
    hex->SetValue(on);
    showPreview();
}

void browsePanel::showPreview()
{
    std::string text = hex->GetValue() ? vn_preview_hex(previewData) : vn_preview_text(previewData);
    preview->ChangeValue(vn_wx(text));
}

bool browsePanel::chooseCaseDirectory()
{
    wxString path = vn_wx(vn_case_log_get().directory());
    if (!vn_choose_directory("Select case directory", path))
        return false;
    std::string dir = vn_utf8(path);
    vn_settings_set_case_directory(dir);
    vn_case_log_get().setDirectory(dir);
    caseText->SetLabel(path);
    return true;
}

void browsePanel::exportSelected()
{
    std::vector<const vn_fs_entry *> chosen;
    for (const vn_fs_entry *e : list->selected())
        if (!e->directory())
            chosen.push_back(e);
    if (!shown || chosen.empty()) {
        syserr("failed on empty file selection");
        return;
    }
    if (vn_case_log_get().directory().empty() && !chooseCaseDirectory())
        return;
    std::string dir = vn_case_log_get().directory();
    for (const vn_fs_entry *e : chosen)
        queue(vn_fs_request::exported,
              vn_cmd::fs_export(wxGetApp().fsPath, file, shown->offset, e->inode, dir + "/" + vn_fs_export_name(*e)),
              nullptr, e->name);
}

void browsePanel::showExport(vn_fs_result &result)
{
    wxVector<wxVariant> row;
    if (result.status != 0) {
        syserr("failed to export %s -- %s", result.name.c_str(), result.output.c_str());
        for (const std::string &value : {result.name, "failed: " + result.output})
            row.push_back(vn_wx(value));
        for (int i = 0; i < 4; i++)
            row.push_back(wxString());
    } else {
        for (const std::string *value :
             {&result.name, &result.dest, &result.size, &result.sha256, &result.md5, &result.sha1})
            row.push_back(vn_wx(*value));
    }
    exports->AppendItem(row);
}

void browsePanel::hashTarget()
{
    const mounted *shownTarget = nullptr;
    for (const mounted &m : mounted_)
        if (m.key == key_)
            shownTarget = &m;
    if (!shownTarget) {
        syserr("failed to hash -- no mounted target is shown");
        return;
    }
    if (shownTarget->infinite) {
        syserr("failed to hash %s -- hashing at the source needs a subject of the coordinator",
               shownTarget->target.c_str());
        return;
    }
    auto *request = new vn_fs_result;
    request->kind = vn_fs_request::hashed;
    request->page = this;
    request->serial = serial_;
    request->name = shownTarget->target + " of " + shownTarget->subject;
    frame_->queueCommand(vn_cmd::hash(wxGetApp().exaPath, shownTarget->subject, shownTarget->target), vn_fs_result_cb,
                         request);
}

// The digests in the list beside the exports, and a line on the Output
// page (the case log's record follows from the command itself).
void browsePanel::showHash(vn_fs_result &result)
{
    wxVector<wxVariant> row;
    if (result.status != 0) {
        syserr("failed to hash %s -- %s", result.name.c_str(), result.output.c_str());
        for (const std::string &value : {"whole target " + result.name, "failed: " + result.output})
            row.push_back(vn_wx(value));
        for (int i = 0; i < 4; i++)
            row.push_back(wxString());
    } else {
        for (const std::string &value : {"whole target " + result.name, std::string("(at the subject)"), result.size,
                                         result.sha256, result.md5, result.sha1})
            row.push_back(vn_wx(value));
        wxLogMessage("%s", vn_wx("Hash of " + result.name + ": " + result.size + " bytes, sha256 " + result.sha256 +
                                 ", md5 " + result.md5 + ", sha1 " + result.sha1 + "."));
    }
    exports->AppendItem(row);
}
