// The Browse page: the files of a mounted target, read through `vn_fs`.
//
// A choice of the targets mounted now (the Targets page's rows; a double
// click on one of them opens it here) picks the file read: the target's
// file inside its mount. Its partitions become the top nodes of a tree,
// each directory a node whose entries are listed when it is first expanded
// or selected (one `vn_fs ls` per directory, never one per entry). The list
// shows the selected directory's entries, deleted ones greyed and marked;
// selecting a file previews its first 64 KiB as text or hex; Export writes
// the selected files into the case directory (chosen once, remembered in
// the console's settings) and shows their hashes. "Hash Target" has the
// subject's agent hash the whole target (`vn_exa hash`, nothing of the disk
// crosses the network) and shows its digests beside the exports.
//
// Every command runs on the worker; its callback parses the output there
// and posts EVT_FS_RESULT with a vn_fs_result to this page. A result for a
// target no longer shown is dropped.
#pragma once

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dataview.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/splitter.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/treectrl.h>

#include <string>
#include <vector>

#include "vn_browse_model.h"
#include "vn_work.h"

wxDECLARE_EVENT(EVT_FS_RESULT, wxCommandEvent);

class examinerFrame;
struct activeObject;
class targetPanel;

enum class vn_fs_request { parts, list, preview, exported, hashed };

// A command of the Browse page and, once it ran, its parsed result.
struct vn_fs_result {
    vn_fs_request kind = vn_fs_request::parts;
    wxEvtHandler *page = nullptr;
    uint64_t serial = 0;             // the page's target generation at queueing
    wxTreeItemData *node = nullptr;  // list: the directory's node
    std::string name;                // exported: the entry's name
    int status = 0;
    std::string output;  // preview: the bytes; failures: the reason
    std::vector<vn_fs_part> parts;
    std::vector<vn_fs_entry> entries;
    std::string dest, size, md5, sha1, sha256;  // exported, hashed ("size": the bytes hashed)
};
// Worker thread: parses the output for the request's kind and posts it.
void vn_fs_result_cb(vn_work *work, int status, vn_buffer *output);

// A directory of the tree (or a partition's root directory).
struct fsNode : wxTreeItemData {
    uint64_t offset = 0;  // first sector of the file system
    uint64_t inode = 0;
    bool root = false;
    bool loading = false, loaded = false;
    std::vector<vn_fs_entry> entries;
};

// The entries of one directory: a virtual list, so a directory of any
// size shows at once.
class fsEntryList : public wxListView {
public:
    explicit fsEntryList(wxWindow *parent);
    void show(const std::vector<vn_fs_entry> *entries);
    const vn_fs_entry *entry(long row) const;
    std::vector<const vn_fs_entry *> selected() const;
    std::string cell(long row, long column) const;
    wxString OnGetItemText(long item, long column) const override;
    wxListItemAttr *OnGetItemAttr(long item) const override;

private:
    const std::vector<vn_fs_entry> *entries_ = nullptr;
    mutable wxListItemAttr deleted_;
};

class browsePanel : public wxPanel {
public:
    browsePanel(wxWindow *parent, examinerFrame *frame, targetPanel *targets);
    // The choice from the targets mounted now; a target that is gone is
    // closed.
    void updateTargets();
    // Shows that target (its key, as the Targets page keys it).
    void open(const std::string &key);
    void openNode(fsNode *node);  // select and list
    void expandNode(fsNode *node);
    bool chooseCaseDirectory();
    void exportSelected();
    // Hashes the whole target shown (a subject of the coordinator's).
    void hashTarget();
    void setHex(bool hex);

    void onTargetChoice(wxCommandEvent &event);
    void onTreeExpanding(wxTreeEvent &event);
    void onTreeSelect(wxTreeEvent &event);
    void onEntrySelect(wxListEvent &event);
    void onEntryActivated(wxListEvent &event);
    void onResult(wxCommandEvent &event);

    wxChoice *targets;
    wxStaticText *caseText;
    wxButton *caseButton, *exportButton, *hashButton;
    wxCheckBox *hex;
    wxSplitterWindow *splitter;
    wxTreeCtrl *tree;
    fsEntryList *list;
    wxTextCtrl *preview;
    wxDataViewListCtrl *exports;
    std::string file;         // the file read now, empty when none
    std::string previewData;  // the bytes previewed
    fsNode *shown = nullptr;  // the directory listed

private:
    struct mounted {
        std::string key, subject, target, file;
        bool infinite = false;  // a subject of vn_ace's
    };
    void queue(vn_fs_request kind, const vn_command &command, fsNode *node = nullptr, const std::string &name = {});
    void showParts(vn_fs_result &result);
    void showList(vn_fs_result &result);
    void showExport(vn_fs_result &result);
    void showHash(vn_fs_result &result);
    void showPreview();
    void close();
    examinerFrame *frame_;
    targetPanel *targets_;
    std::vector<mounted> mounted_;
    std::string key_;
    uint64_t serial_ = 0;
};

// A value remembered in the console's settings file ("/Image/ExaminerName"
// and the like), or empty.
std::string vn_setting(const std::string &key);
void vn_setting_set(const std::string &key, const std::string &value);
// The remembered case directory (the console's settings file), or empty.
std::string vn_settings_case_directory();
void vn_settings_set_case_directory(const std::string &dir);
