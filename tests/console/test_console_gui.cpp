// The console's real main window under a private Xvfb server, driven through
// its menu handlers with the real coordinator, examiner tool and a real
// subject agent; the four outside tools are small scripts. Dialogs are
// answered by the test through the console's dialog hooks, inside their
// real modal loops.
#include <gtest/gtest.h>

#include <wx/display.h>

#include "console_display.h"
#include "console_driver.h"

// GTK and fontconfig keep allocations for the life of the process.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}

namespace {

using namespace console_driver;

class ConsoleWindow : public ::testing::Test {
protected:
    static inline std::string dir, tools, image, mount;
    static inline int coord_port = 0;
    static inline pid_t agent = -1;
    static inline examinerFrame *frame = nullptr;
    static inline std::vector<std::string> first_queue;  // the queue right after start-up

    static std::string coord() { return vn_escape(tools + "/vn_coord"); }
    static std::string exa() { return vn_escape(tools + "/vn_exa"); }

    static void SetUpTestSuite()
    {
        if (!g_skip.empty())
            return;
        dir = "/tmp/vn-console-gui-" + std::to_string(getpid());
        // The real tools sit in a directory whose name holds a blank.
        tools = dir + "/my tools";
        mount = dir + "/mnt";
        image = dir + "/disk.img";
        fs::create_directories(tools);
        fs::create_directories(mount);
        write_stand_ins(dir + "/bin");
        use_real_tools(dir + "/bin");
        fs::create_symlink(VN_TOOLS_DIR "/vn_fs", dir + "/bin/vn_fs");
        // The console's settings file goes into the test's directory.
        setenv("HOME", dir.c_str(), 1);
        fs::create_symlink(VN_COORD_DIR "/vn_coord", tools + "/vn_coord");
        fs::create_symlink(VN_EXA_DIR "/vn_exa", tools + "/vn_exa");
        setenv("PATH", (dir + "/bin:" + tools + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);

        std::string disk(1 << 20, '\0');
        std::mt19937 random(7);
        for (auto &c : disk)
            c = char(random());
        write_file(image, disk);

        coord_port = free_port();
        run(coord() + " set -u examiner -p " + vn_escape("pw word") + " --port " + std::to_string(coord_port));
        run(coord() + " start -d");
        agent = start_agent(image, "labhost", coord_port, dir + "/agent.state", dir + "/agent.out");
        for (int i = 0; i < 300 && run(exa() + " cache --json").find("labhost") == std::string::npos; i++)
            std::this_thread::sleep_for(100ms);

        // The console itself, with its first refresh done.
        examinerApp &app = wxGetApp();
        if (!app.OnInit())
            return;
        frame = app.frame;
        first_queue = queue_rows(frame);
        pump_until([&] { return frame->workBook->queue->getWorkCount() == 0 && splash_shown(); });
    }

    static bool splash_shown()
    {
        for (wxWindow *w : wxTopLevelWindows)
            if (dynamic_cast<wxSplashScreen *>(w))
                return true;
        return false;
    }

    static void TearDownTestSuite()
    {
        vn_hooks = {};
        if (frame) {
            frame->Destroy();
            pump();
            wxGetApp().OnExit();
            frame = nullptr;
        }
        if (dir.empty())
            return;
        if (is_mount_point(mount + "/labhost/disk0"))
            run("fusermount -u " + vn_escape(mount + "/labhost/disk0"));
        if (agent > 0) {
            kill(agent, SIGTERM);
            waitpid(agent, nullptr, 0);
        }
        run(coord() + " stop");
        fs::remove_all(dir);
    }

    void SetUp() override
    {
        if (!g_skip.empty())
            GTEST_SKIP() << g_skip;
        vn_hooks = {};
        ASSERT_NE(frame, nullptr) << "the console did not start; agent: " << read_file(dir + "/agent.out");
    }
};

TEST_F(ConsoleWindow, OpensWithItsPagesAndMenusAndTheFirstRefreshListsTheAgent)
{
    examinerApp &app = wxGetApp();
    EXPECT_EQ(app.coordPath, coord());
    EXPECT_EQ(frame->GetId(), ID_FRAME);
    EXPECT_EQ(frame->GetTitle(), "Varnel Management Console");

    std::vector<std::string> pages, work, menus;
    for (size_t i = 0; i < frame->listBook->GetPageCount(); i++)
        pages.push_back(vn_utf8(frame->listBook->GetPageText(i)));
    for (size_t i = 0; i < frame->workBook->GetPageCount(); i++)
        work.push_back(vn_utf8(frame->workBook->GetPageText(i)));
    for (size_t i = 0; i < frame->menu->GetMenuCount(); i++)
        menus.push_back(vn_utf8(frame->menu->GetMenuLabelText(i)));
    EXPECT_EQ(pages, (std::vector<std::string>{"Deploy", "Subjects", "Targets", "Images", "Browse"}));
    EXPECT_EQ(work, (std::vector<std::string>{"Output", "Queue"}));
    EXPECT_EQ(menus, (std::vector<std::string>{"File", "Console", "Manager", "Deploy", "Subject", "Target", "Image"}));
    EXPECT_EQ(frame->listBook->GetSelection(), 0);
    EXPECT_EQ(frame->workBook->GetSelection(), 0);
    EXPECT_EQ(frame->menu->FindItem(ID_MOUNT_TARGET)->GetItemLabelText(), "Mount Target");
    EXPECT_EQ(frame->menu->FindItem(ID_UNMOUNT_ACTIVE)->GetItemLabelText(), "Unmount Target");
    EXPECT_EQ(frame->menu->FindItem(ID_START_MANAGER)->GetItemLabelText(), "Start the Coordinator");
    // The main actions have keys of their own.
    EXPECT_EQ(frame->menu->GetLabel(ID_MOUNT_TARGET), "Mount Target\tCtrl+M");
    EXPECT_EQ(frame->menu->GetLabel(ID_REFRESH), "Refresh\tF5");
    // One version for the console, the tools and the packages.
    EXPECT_EQ(frame->status->GetStatusText(1), VN_VERSION_TEXT);

    // The first refresh is queued at once, the about marker behind it; the
    // about box shows once all of it has run.
    ASSERT_FALSE(first_queue.empty());
    EXPECT_EQ(first_queue.front(), tools + "/vn_coord status --json");  // shown without backslashes
    EXPECT_EQ(first_queue.back(), "echo \"display about\"");
    subjectPanel *subjects = frame->listBook->subject;
    EXPECT_EQ(frame->workBook->queue->getWorkCount(), 0u);
    EXPECT_TRUE(splash_shown());
    // The coordinator's subject, then vn_ace's two in url order.
    ASSERT_EQ(subjects->subjectList->GetItemCount(), 3) << output_text(frame);
    EXPECT_EQ(cell(subjects->subjectList, 0, 0), "lin");
    EXPECT_EQ(cell(subjects->subjectList, 0, 1), "labhost");
    std::string url = cell(subjects->subjectList, 0, 2);
    EXPECT_EQ(url.rfind("127.0.0.1:", 0), 0u) << url;
    EXPECT_EQ(url.substr(url.size() - 8), "/subject");
    EXPECT_FALSE(cell(subjects->subjectList, 0, 6).empty());  // last checked in
    EXPECT_EQ(cell(subjects->subjectList, 1, 1), "secure-box");
    EXPECT_EQ(cell(subjects->subjectList, 1, 0), "osx");
    EXPECT_EQ(cell(subjects->subjectList, 2, 2), "10.9.9.9:3262/sub");
    EXPECT_EQ(cell(subjects->subjectList, 2, 3), "tactical");

    EXPECT_EQ(frame->status->GetStatusText(0), "Coordinator server is online.");
    EXPECT_FALSE(frame->menu->IsEnabled(ID_START_MANAGER));
    EXPECT_TRUE(frame->menu->IsEnabled(ID_STOP_MANAGER));
    EXPECT_EQ(frame->coordUsername, "examiner");
    EXPECT_EQ(frame->coordPassword, "pw word");
    // Nothing selected, nothing mounted, no deployment user, no image.
    EXPECT_FALSE(frame->menu->IsEnabled(ID_MOUNT_TARGET));
    EXPECT_FALSE(frame->menu->IsEnabled(ID_UNMOUNT_ACTIVE));
    EXPECT_FALSE(frame->menu->IsEnabled(ID_EDIT_USER));
    EXPECT_FALSE(frame->menu->IsEnabled(ID_STOP_IMAGE));
    EXPECT_TRUE(frame->menu->IsEnabled(ID_ADD_SUBJECT));

    // A second refresh keeps the row and its object.
    auto *object = subjects->getSubjectSelected();
    EXPECT_EQ(object, nullptr);
    void *before = reinterpret_cast<void *>(subjects->subjectList->GetItemData(subjects->subjectList->RowToItem(0)));
    menu(frame, ID_REFRESH);
    ASSERT_TRUE(pump_until([&] { return frame->workBook->queue->getWorkCount() == 0; }));
    ASSERT_EQ(subjects->subjectList->GetItemCount(), 3);
    EXPECT_EQ(reinterpret_cast<void *>(subjects->subjectList->GetItemData(subjects->subjectList->RowToItem(0))),
              before);
}

TEST_F(ConsoleWindow, MountsATargetFromTheSubjectMenuAndUnmountsItFromTheTargetMenu)
{
    subjectPanel *subjects = frame->listBook->subject;
    targetPanel *actives = frame->listBook->target;
    ASSERT_EQ(subjects->subjectList->GetItemCount(), 3);
    subjects->subjectList->SelectRow(0);
    subjects->queryTargetList();
    frame->applySubjectMenu();
    EXPECT_TRUE(frame->menu->IsEnabled(ID_MOUNT_TARGET));
    ASSERT_TRUE(pump_until([&] { return subjects->targetList->GetItemCount() == 1; })) << output_text(frame);
    EXPECT_EQ(cell(subjects->targetList, 0, 0), "disconnected");
    EXPECT_EQ(cell(subjects->targetList, 0, 1), "disk0");
    EXPECT_EQ(cell(subjects->targetList, 0, 2), "1.00 MiB");
    EXPECT_EQ(cell(subjects->targetList, 0, 3), "1,048,576 bytes");
    subjectObject *subject = subjects->getSubjectSelected();
    ASSERT_NE(subject, nullptr);

    // Nothing mounted yet: "Unmount Target" of the Subject menu has no candidate.
    menu(frame, ID_UNMOUNT_TARGET);
    bool offered = false;
    answer_with([&](wxDialog &dialog) {
        offered = dynamic_cast<selectTargetDialog *>(&dialog) != nullptr;
        click(&dialog, ID_RIGHT_ALL);
        click(&dialog, ID_SELECT);
    });
    vn_hooks.path = [&](const wxString &title, wxString &path) {
        EXPECT_EQ(title, "Select mount directory");
        path = vn_wx(mount);
        return true;
    };
    menu(frame, ID_MOUNT_TARGET);
    EXPECT_TRUE(offered);
    EXPECT_TRUE(subject->locked);
    std::vector<std::string> queued = queue_rows(frame);
    std::string expected = tools + "/vn_exa mount -s " + subject->url + " -t disk0 -m " + mount + " -d";
    EXPECT_NE(std::find(queued.begin(), queued.end(), expected), queued.end()) << ::testing::PrintToString(queued);
    EXPECT_EQ(queued.back(), "echo \"refresh graphical interface\"");
    // While the mount is in flight the subject's items stay disabled.
    frame->applySubjectMenu();
    EXPECT_FALSE(frame->menu->IsEnabled(ID_MOUNT_TARGET));

    std::string point = mount + "/labhost/disk0";
    ASSERT_TRUE(pump_until([&] { return actives->getActiveCount() == 1 && !subject->locked; })) << output_text(frame);
    EXPECT_TRUE(is_mount_point(point));
    EXPECT_EQ(cell(actives->activeList, 0, 0), "labhost");
    EXPECT_EQ(cell(actives->activeList, 0, 2), "disk0");
    EXPECT_EQ(cell(actives->activeList, 0, 3), "1.00 MiB");
    EXPECT_EQ(cell(actives->activeList, 0, 6), "1,048,576 bytes");
    EXPECT_FALSE(cell(actives->activeList, 0, 4).empty());
    EXPECT_EQ(cell(actives->activeList, 0, 5), point);
    EXPECT_TRUE(frame->menu->IsEnabled(ID_UNMOUNT_ACTIVE));
    EXPECT_NE(output_text(frame).find("Exported target on " + point), std::string::npos);
    // The remote disk reads back through the mount.
    std::string served = read_file(point + "/disk0");
    EXPECT_TRUE(served == read_file(image)) << served.size();
    // The target list shows it mounted; nothing left to mount.
    ASSERT_TRUE(pump_until(
        [&] { return subjects->targetList->GetItemCount() == 1 && cell(subjects->targetList, 0, 0) == "connected"; }));
    offered = false;
    menu(frame, ID_MOUNT_TARGET);
    EXPECT_FALSE(offered);
    ASSERT_TRUE(
        pump_until([&] { return output_text(frame).find("Failed on empty target list.") != std::string::npos; }));

    // Unmount from the Target menu; a second request while it is queued is refused.
    answer_with([&](wxDialog &dialog) {
        offered = dynamic_cast<selectActiveDialog *>(&dialog) != nullptr;
        click(&dialog, ID_RIGHT_ALL);
        click(&dialog, ID_SELECT);
    });
    menu(frame, ID_UNMOUNT_ACTIVE);
    EXPECT_TRUE(offered);
    EXPECT_TRUE(actives->locked);
    menu(frame, ID_UNMOUNT_ACTIVE);
    ASSERT_TRUE(pump_until([&] { return actives->getActiveCount() == 0 && !actives->locked; })) << output_text(frame);
    EXPECT_FALSE(is_mount_point(point));
    EXPECT_FALSE(frame->menu->IsEnabled(ID_UNMOUNT_ACTIVE));
    EXPECT_NE(output_text(frame).find("Active object is busy."), std::string::npos);
    EXPECT_NE(output_text(frame).find("Successfully unmounted " + point), std::string::npos);
}

// A mount whose connection is being won back says so on the Targets page,
// and says "mounted" again once it is back: the refresh updates the row in
// place, so it stays selected. The mount is vn_ace's, as its listing gives it.
TEST_F(ConsoleWindow, AMountsRowSaysReconnectingAndThenMountedAgainAsItsListingChanges)
{
    targetPanel *actives = frame->listBook->target;
    const std::string listing = dir + "/bin/vn_ace.active";
    auto list = [&](const std::string &state) {
        std::string member = state.empty() ? std::string() : R"(, "state": ")" + state + "\"";
        write_file(listing, R"({"subjects": [{"hostname": "field-kit", "address": "10.9.9.9", "port": "3262",
  "path": "/sub", "module": "tactical", "targets": [{"name": "sda", "block_count": "8", "block_size": 512,
  "pid": "4242", "mount_path": "/mnt/field-kit/sda")" +
                                member + "}]}]}");
        menu(frame, ID_REFRESH);
    };
    auto row = [&] {
        for (int r = 0; r < actives->activeList->GetItemCount(); r++)
            if (cell(actives->activeList, r, 0) == "field-kit")
                return r;
        return -1;
    };
    // Whatever happens here, the later tests see vn_ace without mounts.
    struct Unlisted {
        std::function<void()> done;
        ~Unlisted() { done(); }
    } unlisted{[&] {
        fs::remove(listing);
        menu(frame, ID_REFRESH);
        EXPECT_TRUE(pump_until([&] { return row() < 0 && frame->workBook->queue->getWorkCount() == 0; }));
    }};

    list("reconnecting");
    ASSERT_TRUE(pump_until([&] { return row() >= 0 && frame->workBook->queue->getWorkCount() == 0; }))
        << output_text(frame);
    EXPECT_EQ(vn_utf8(actives->activeList->GetColumn(7)->GetTitle()), "state");
    EXPECT_EQ(cell(actives->activeList, row(), 2), "sda");
    EXPECT_EQ(cell(actives->activeList, row(), 6), "4,096 bytes");
    EXPECT_EQ(cell(actives->activeList, row(), 7), "reconnecting");
    actives->activeList->SelectRow(unsigned(row()));

    // The search finds it by its state (a row the search hides is removed,
    // its object with it).
    for (const auto &[typed, shown] : {std::pair{"^reconnecting$", true}, std::pair{"^mounted$", false}}) {
        actives->search->SetValue(typed);
        pump();
        EXPECT_EQ(row() >= 0, shown) << typed;
    }
    actives->search->SetValue("");
    pump();
    ASSERT_GE(row(), 0);
    actives->activeList->SelectRow(unsigned(row()));
    void *object = reinterpret_cast<void *>(actives->activeList->GetItemData(actives->activeList->RowToItem(row())));

    // Back: the listing has no state for it any more.
    list("");
    ASSERT_TRUE(pump_until([&] { return row() >= 0 && cell(actives->activeList, row(), 7) == "mounted"; }))
        << output_text(frame);
    EXPECT_EQ(reinterpret_cast<void *>(actives->activeList->GetItemData(actives->activeList->RowToItem(row()))),
              object);
    EXPECT_EQ(actives->activeList->GetSelectedRow(), row());
    EXPECT_EQ(cell(actives->activeList, row(), 5), "/mnt/field-kit/sda");

    // And lost again.
    list("reconnecting");
    ASSERT_TRUE(pump_until([&] { return row() >= 0 && cell(actives->activeList, row(), 7) == "reconnecting"; }))
        << output_text(frame);
    EXPECT_EQ(actives->activeList->GetSelectedRow(), row());
}

TEST_F(ConsoleWindow, TheManagerMenuStopsAndStartsTheCoordinatorWithoutShowingThePassword)
{
    answer_with([](wxDialog &) { ADD_FAILURE() << "only the confirmation is expected"; });
    menu(frame, ID_STOP_MANAGER);  // the confirmation is answered yes
    ASSERT_TRUE(pump_until([&] { return frame->status->GetStatusText(0) == "Coordinator server is offline."; }))
        << output_text(frame);
    EXPECT_TRUE(frame->menu->IsEnabled(ID_START_MANAGER));
    EXPECT_FALSE(frame->menu->IsEnabled(ID_STOP_MANAGER));
    ASSERT_TRUE(pump_until([&] { return frame->workBook->queue->getWorkCount() == 0; }));
    // Nobody records check-ins now: the coordinator's subjects are offline,
    // vn_ace's keep their state.
    subjectPanel *subjects = frame->listBook->subject;
    for (int row = 0; row < subjects->subjectList->GetItemCount(); row++)
        EXPECT_EQ(cell(subjects->subjectList, row, 7),
                  cell(subjects->subjectList, row, 1) == "labhost" ? "offline" : "stored")
            << cell(subjects->subjectList, row, 1);

    // The start dialog is filled from the configuration; an empty password
    // starts nothing.
    std::string user, port;
    answer_with([&](wxDialog &dialog) {
        auto &start = dynamic_cast<startManagerDialog &>(dialog);
        user = vn_utf8(start.username->GetValue());
        port = vn_utf8(start.port->GetValue());
        start.password->SetValue("");
        click(&dialog, ID_START_BUTTON);
        // Refused: the dialog stays open with the field marked.
        EXPECT_TRUE(dialog.IsModal());
        EXPECT_EQ(start.notice.marked(), start.password);
        if (dialog.IsModal())
            dialog.EndModal(wxID_CANCEL);
    });
    menu(frame, ID_START_MANAGER);
    EXPECT_EQ(user, "examiner");
    EXPECT_EQ(port, std::to_string(coord_port));
    EXPECT_EQ(frame->workBook->queue->getWorkCount(), 0u);
    ASSERT_TRUE(pump_until(
        [&] { return output_text(frame).find("Failed to start coordinator: empty password.") != std::string::npos; }));

    const std::string secret = "n3w s3cret";
    answer_with([&](wxDialog &dialog) {
        auto &start = dynamic_cast<startManagerDialog &>(dialog);
        start.username->SetValue("examiner2");
        start.password->SetValue(vn_wx(secret));
        click(&dialog, ID_START_BUTTON);
    });
    menu(frame, ID_START_MANAGER);
    std::vector<std::string> queued = queue_rows(frame);
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0], tools + "/vn_coord set -u examiner2 -p ******** --port " + std::to_string(coord_port));
    EXPECT_EQ(queued[1], tools + "/vn_coord start -d");
    ASSERT_TRUE(pump_until([&] {
        return frame->status->GetStatusText(0) == "Coordinator server is online." &&
               frame->workBook->queue->getWorkCount() == 0;
    })) << output_text(frame);
    EXPECT_FALSE(frame->menu->IsEnabled(ID_START_MANAGER));
    EXPECT_TRUE(frame->menu->IsEnabled(ID_STOP_MANAGER));
    EXPECT_EQ(frame->coordUsername, "examiner2");
    EXPECT_EQ(frame->coordPassword, secret);
    EXPECT_EQ(output_text(frame).find("s3cret"), std::string::npos);
}

TEST_F(ConsoleWindow, SubjectsOfTheAccessToolAreMountedStoppedAndRemovedThroughIt)
{
    subjectPanel *subjects = frame->listBook->subject;
    std::string log = dir + "/bin/vn_ace.log";
    auto select_row = [&](const std::string &host) {
        for (int row = 0; row < subjects->subjectList->GetItemCount(); row++)
            if (cell(subjects->subjectList, row, 1) == host) {
                subjects->subjectList->SelectRow(unsigned(row));
                subjects->queryTargetList();
                frame->applySubjectMenu();
                return true;
            }
        return false;
    };

    // A subject that needs credentials: its targets and its mount go
    // through vn_ace, with the password as one word that is never shown.
    ASSERT_TRUE(select_row("secure-box"));
    ASSERT_TRUE(pump_until(
        [&] { return subjects->targetList->GetItemCount() == 1 && cell(subjects->targetList, 0, 1) == "sda"; }));
    EXPECT_NE(read_file(log).find("[cache][--json][-s][10.9.9.8:3262/sub]"), std::string::npos);
    const std::string secret = "pass word; $(id)";
    int authentications = 0;
    answer_with([&](wxDialog &dialog) {
        if (auto *auth = dynamic_cast<authenticateSubjectDialog *>(&dialog)) {
            authentications++;
            EXPECT_NE(vn_utf8(auth->info->GetLabel()).find("host url: 10.9.9.8:3262/sub"), std::string::npos);
            auth->auth.username->SetValue("analyst");
            auth->auth.password->SetValue(vn_wx(secret));
            click(&dialog, ID_AUTH_BUTTON);
        } else {
            // A refresh result replacing the target list while the dialog
            // is open must not take the chosen targets with it.
            subjects->clearTargetList();
            click(&dialog, ID_RIGHT_ALL);
            click(&dialog, ID_SELECT);
        }
    });
    vn_hooks.path = [&](const wxString &, wxString &path) {
        path = vn_wx(mount);
        return true;
    };
    menu(frame, ID_MOUNT_TARGET);
    EXPECT_EQ(authentications, 1);
    std::vector<std::string> queued = queue_rows(frame);
    std::string shown =
        dir + "/bin/vn_ace mount -s 10.9.9.8:3262/sub -t sda -m " + mount + " -u analyst -p ******** -d";
    EXPECT_NE(std::find(queued.begin(), queued.end(), shown), queued.end()) << ::testing::PrintToString(queued);
    ASSERT_TRUE(pump_until([&] { return frame->workBook->queue->getWorkCount() == 0; }));
    EXPECT_NE(read_file(log).find("[mount][-s][10.9.9.8:3262/sub][-t][sda][-m][" + mount + "][-u][analyst][-p][" +
                                  secret + "][-d]"),
              std::string::npos)
        << read_file(log);
    EXPECT_EQ(output_text(frame).find("pass word"), std::string::npos);

    // Stop: the tactical subject needs no credentials, the ordinary one
    // goes through vn_exa (not chosen here).
    std::vector<std::string> offered;
    answer_with([&](wxDialog &dialog) {
        auto *select = dynamic_cast<selectSubjectDialog *>(&dialog);
        ASSERT_NE(select, nullptr) << "no credentials are asked for";
        for (long row = 0; row < select->leftList->GetItemCount(); row++)
            offered.push_back(vn_utf8(select->leftList->GetItemText(row, 2)));
        select->leftList->Select(long(offered.size() - 1));
        // The subject list emptied by a result arriving meanwhile.
        subjects->clearInfiniteSubjectList();
        click(&dialog, ID_RIGHT_ONE);
        click(&dialog, ID_SELECT);
    });
    menu(frame, ID_STOP_SUBJECT);
    ASSERT_EQ(offered.size(), 3u);
    EXPECT_EQ(offered[2], "10.9.9.9:3262/sub");
    ASSERT_TRUE(pump_until([&] { return frame->workBook->queue->getWorkCount() == 0; }));
    EXPECT_NE(read_file(log).find("[stop][-s][10.9.9.9:3262/sub]\n"), std::string::npos) << read_file(log);
    ASSERT_TRUE(pump_until([&] { return subjects->subjectList->GetItemCount() == 3; }));  // after the refresh

    // Remove offers only vn_ace's subjects.
    offered.clear();
    answer_with([&](wxDialog &dialog) {
        auto &select = dynamic_cast<selectSubjectDialog &>(dialog);
        for (long row = 0; row < select.leftList->GetItemCount(); row++)
            offered.push_back(vn_utf8(select.leftList->GetItemText(row, 2)));
        click(&dialog, ID_RIGHT_ALL);
        click(&dialog, ID_SELECT);
    });
    menu(frame, ID_REMOVE_SUBJECT);
    EXPECT_EQ(offered, (std::vector<std::string>{"10.9.9.8:3262/sub", "10.9.9.9:3262/sub"}));
    ASSERT_TRUE(pump_until([&] { return frame->workBook->queue->getWorkCount() == 0; }));
    std::string calls = read_file(log);
    EXPECT_NE(calls.find("[remove][-s][10.9.9.8:3262/sub]\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("[remove][-s][10.9.9.9:3262/sub]\n"), std::string::npos) << calls;
}

// The Deploy page with the real deployment tool: test_console_deploy.cpp.

// Imaging through the Subject menu with the real vn_img against the real
// agent, followed on the Images page.
TEST_F(ConsoleWindow, AnImagingJobStartedThroughTheDialogRunsToCompletedAndPollingFollowsThePage)
{
    subjectPanel *subjects = frame->listBook->subject;
    imagePanel *images = frame->listBook->image;
    std::string evidence = dir + "/evidence";
    fs::create_directories(evidence);
    frame->listBook->SetSelection(1);
    ASSERT_TRUE(pump_until([&] { return subjects->subjectList->GetItemCount() >= 1; }));
    subjects->subjectList->SelectRow(0);
    subjects->queryTargetList();
    frame->applySubjectMenu();
    ASSERT_TRUE(pump_until([&] { return subjects->targetList->GetItemCount() == 1; }));
    subjectObject *subject = subjects->getSubjectSelected();
    ASSERT_NE(subject, nullptr);
    ASSERT_EQ(subject->hostname, "labhost");

    auto start_job = [&](const std::string &name, const std::string &directory) {
        answer_with([&, name, directory](wxDialog &dialog) {
            auto &image = dynamic_cast<imageTargetDialog &>(dialog);
            EXPECT_EQ(vn_utf8(image.username->GetValue()), "examiner");
            EXPECT_EQ(vn_utf8(image.subject->GetValue()), subject->url);
            EXPECT_FALSE(image.subject->IsEnabled());
            image.target->SetSelection(0);
            image.hash->SetSelection(2);
            image.caseNumber->SetValue("2026-117");
            image.imageName->SetValue(vn_wx(name));
            image.imageDirectory->SetValue(vn_wx(directory));
            click(&dialog, ID_IMAGE_START_BUTTON);
            if (dialog.IsModal())  // refused: the dialog stays open until cancelled
                dialog.EndModal(wxID_CANCEL);
        });
        menu(frame, ID_IMAGE_TARGET);
    };
    start_job("", evidence);
    EXPECT_FALSE(subject->locked);
    start_job("case-1", evidence);
    EXPECT_TRUE(subject->locked);
    std::string job = "/var/lib/varnel/image/case-1/json";
    ASSERT_TRUE(exists(job));
    EXPECT_EQ(read_file(job).find("pw word"), std::string::npos);  // obfuscated
    std::vector<std::string> queued = queue_rows(frame);
    EXPECT_NE(std::find(queued.begin(), queued.end(), dir + "/bin/vn_img start -c " + job + " -d -v"), queued.end())
        << ::testing::PrintToString(queued);
    ASSERT_TRUE(pump_until([&] { return !subject->locked; }));
    EXPECT_NE(output_text(frame).find("Empty image name."), std::string::npos);

    // The Images page polls while shown.
    frame->listBook->SetSelection(3);
    EXPECT_TRUE(frame->listBook->imageTimer.IsRunning());
    ASSERT_TRUE(
        pump_until([&] { return images->getImageCount() == 1 && cell(images->imageList, 0, 1) == "completed"; }, 120s))
        << output_text(frame);
    EXPECT_EQ(cell(images->imageList, 0, 0), "case-1");
    EXPECT_EQ(cell(images->imageList, 0, 2), "100%");
    EXPECT_EQ(cell(images->imageList, 0, 3), "100");
    EXPECT_EQ(cell(images->imageList, 0, 4), "1.00 MiB of 1.00 MiB");
    for (int column : {5, 6, 7})  // rate, elapsed and time left: only while copying
        EXPECT_EQ(cell(images->imageList, 0, column), "") << column;
    EXPECT_TRUE(frame->menu->IsEnabled(ID_REMOVE_IMAGE));
    // The console chooses no format, so the job wrote an E01 set and
    // verified it after acquisition.
    EXPECT_TRUE(exists(evidence + "/case-1.E01"));
    EXPECT_NE(read_file(evidence + "/case-1.txt").find("\nVerification:           verified\n"), std::string::npos);
    std::string md5 = run("md5sum " + vn_escape(image)).substr(0, 32);
    EXPECT_NE(read_file(evidence + "/case-1.txt").find(md5), std::string::npos) << read_file(evidence + "/case-1.txt");

    // Nothing is stopped, so nothing to restart: no dialog.
    answer_with([](wxDialog &) { ADD_FAILURE() << "no dialog expected"; });
    menu(frame, ID_RESTART_IMAGE);
    ASSERT_TRUE(
        pump_until([&] { return output_text(frame).find("Failed on empty image list.") != std::string::npos; }));

    // Leaving the page stops the polling; returning queues a status at once.
    frame->listBook->SetSelection(0);
    EXPECT_FALSE(frame->listBook->imageTimer.IsRunning());
    ASSERT_TRUE(pump_until([&] { return frame->workBook->queue->getWorkCount() == 0; }));
    std::this_thread::sleep_for(3500ms);
    pump();
    EXPECT_EQ(frame->workBook->queue->getWorkCount(), 0u);

    // The same name again is refused before anything is queued (checked
    // while no poll can queue a status beside it).
    start_job("case-1", evidence);
    EXPECT_EQ(frame->workBook->queue->getWorkCount(), 0u);
    EXPECT_FALSE(subject->locked);
    ASSERT_TRUE(
        pump_until([&] { return output_text(frame).find("Image name already exist: " + job) != std::string::npos; }));
    frame->listBook->SetSelection(3);
    queued = queue_rows(frame);
    ASSERT_FALSE(queued.empty());
    EXPECT_EQ(queued.back(), dir + "/bin/vn_img status --json");

    // Remove the completed job: it leaves the list; the image stays.
    answer_with([&](wxDialog &dialog) {
        EXPECT_EQ(dialog.GetTitle(), "Select Image(s)");
        click(&dialog, ID_RIGHT_ALL);
        click(&dialog, ID_SELECT);
    });
    menu(frame, ID_REMOVE_IMAGE);
    ASSERT_TRUE(pump_until([&] { return images->getImageCount() == 0; }, 30s)) << output_text(frame);
    EXPECT_FALSE(frame->menu->IsEnabled(ID_STOP_IMAGE));
    EXPECT_TRUE(exists(evidence + "/case-1.E01"));
    frame->listBook->SetSelection(0);
}

// Stop and restart of a job that runs long enough: a second agent serving
// a large sparse disk.
TEST_F(ConsoleWindow, AJobIsStoppedAndRestartedFromTheImageMenu)
{
    imagePanel *images = frame->listBook->image;
    std::string big = dir + "/big.img", evidence = dir + "/evidence2";
    fs::create_directories(evidence);
    {
        std::ofstream(big).close();
    }
    fs::resize_file(big, 8ull << 30);
    pid_t second = start_agent(big, "bighost", coord_port, dir + "/big.state", dir + "/big.out");
    struct stop_at_end {
        pid_t pid;
        std::string image, evidence;
        ~stop_at_end()
        {
            // A job left running (after a failed check) is removed first.
            run("vn_img remove -n big-1");
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            fs::remove(evidence + "/big-1.E01");
            fs::remove(image);
        }
    } guard{second, big, evidence};
    for (int i = 0; i < 300 && run(exa() + " cache --json").find("bighost") == std::string::npos; i++)
        std::this_thread::sleep_for(100ms);
    subjectPanel *subjects = frame->listBook->subject;
    menu(frame, ID_REFRESH);
    int found = -1;
    ASSERT_TRUE(pump_until([&] {
        for (int r = 0; r < subjects->subjectList->GetItemCount(); r++)
            if (cell(subjects->subjectList, r, 1) == "bighost")
                found = r;
        return found >= 0;
    }));
    subjects->subjectList->SelectRow(unsigned(found));
    subjects->queryTargetList();
    frame->applySubjectMenu();
    ASSERT_TRUE(pump_until([&] { return subjects->targetList->GetItemCount() == 1; }));
    answer_with([&](wxDialog &dialog) {
        auto &image = dynamic_cast<imageTargetDialog &>(dialog);
        image.target->SetSelection(0);
        image.imageName->SetValue("big-1");
        image.imageDirectory->SetValue(vn_wx(evidence));
        click(&dialog, ID_IMAGE_START_BUTTON);
    });
    menu(frame, ID_IMAGE_TARGET);
    frame->listBook->SetSelection(3);
    auto status = [&] { return images->getImageCount() == 1 ? cell(images->imageList, 0, 1) : std::string(); };
    ASSERT_TRUE(pump_until([&] { return status() == "started"; }, 60s)) << output_text(frame);

    auto pick_all = [](wxDialog &dialog) {
        click(&dialog, ID_RIGHT_ALL);
        click(&dialog, ID_SELECT);
    };
    answer_with(pick_all);
    menu(frame, ID_STOP_IMAGE);
    ASSERT_TRUE(pump_until([&] { return status() == "stopped"; }, 60s)) << output_text(frame);
    std::string stopped_at = cell(images->imageList, 0, 2);
    menu(frame, ID_RESTART_IMAGE);
    ASSERT_TRUE(pump_until([&] { return status() == "started" || status() == "completed"; }, 60s))
        << output_text(frame);
    menu(frame, ID_STOP_IMAGE);
    ASSERT_TRUE(pump_until([&] { return status() == "stopped"; }, 60s)) << output_text(frame);
    menu(frame, ID_REMOVE_IMAGE);
    ASSERT_TRUE(pump_until([&] { return images->getImageCount() == 0; }, 30s)) << output_text(frame);
    EXPECT_NE(stopped_at, "");
    frame->listBook->SetSelection(0);
}

// Selects the subject listed under `host` on the Subjects page and waits
// for its targets.
bool select_subject(examinerFrame *frame, const std::string &host)
{
    subjectPanel *subjects = frame->listBook->subject;
    for (int row = 0; row < subjects->subjectList->GetItemCount(); row++)
        if (cell(subjects->subjectList, row, 1) == host) {
            subjects->clearTargetList();
            subjects->subjectList->SelectRow(unsigned(row));
            subjects->queryTargetList();
            frame->applySubjectMenu();
            return pump_until([&] { return subjects->targetList->GetItemCount() > 0; });
        }
    return false;
}

// Image Target refused for a missing field keeps the dialog with all that
// was typed; once complete it starts, and the Subject menu comes back as
// soon as the start has run, without a refresh by hand.
TEST_F(ConsoleWindow, ImageTargetRefusalKeepsTheDialogAndItsFieldsAndTheMenuReturnsAfterTheStart)
{
    subjectPanel *subjects = frame->listBook->subject;
    frame->listBook->SetSelection(1);
    ASSERT_TRUE(select_subject(frame, "labhost")) << output_text(frame);
    subjectObject *subject = subjects->getSubjectSelected();
    ASSERT_NE(subject, nullptr);
    std::string evidence = dir + "/evidence-refusal";
    fs::create_directories(evidence);

    struct attempt {
        wxString marked, message, case_number, notes;
        bool open = false;
    };
    std::vector<attempt> attempts;
    answer_with([&](wxDialog &dialog) {
        auto &image = dynamic_cast<imageTargetDialog &>(dialog);
        image.caseNumber->SetValue("2026-118");
        image.notes->SetValue("bag 9\nsealed");
        image.imageName->SetValue("refusal-1");
        image.imageDirectory->SetValue(vn_wx(evidence));
        auto press = [&] {
            click(&dialog, ID_IMAGE_START_BUTTON);
            attempt a;
            a.open = dialog.IsModal();
            a.marked = image.notice.marked() ? image.notice.marked()->GetName() : wxString();
            a.message = image.notice.text();
            a.case_number = image.caseNumber->GetValue();
            a.notes = image.notes->GetValue();
            attempts.push_back(a);
            return image.notice.marked();
        };
        // The target selected on the page is chosen already.
        EXPECT_EQ(vn_utf8(image.target->GetStringSelection()), "disk0");
        image.examinerName->SetValue("A. Examiner");
        // No target chosen: refused, the target marked.
        image.target->Clear();  // the choices again, none chosen
        image.target->Append("disk0");
        ASSERT_EQ(image.target->GetValue(), "");
        EXPECT_EQ(press(), image.target);
        EXPECT_EQ(image.target->GetBackgroundColour(), vn_invalid_colour());
        // Choosing it clears the mark; a directory that does not exist is refused next.
        image.target->SetSelection(0);
        wxCommandEvent chosen(wxEVT_COMBOBOX, image.target->GetId());
        image.target->GetEventHandler()->ProcessEvent(chosen);
        EXPECT_EQ(image.notice.marked(), nullptr);
        image.imageDirectory->SetValue(vn_wx(evidence + "/missing"));
        EXPECT_EQ(press(), image.imageDirectory);
        image.imageDirectory->SetValue(vn_wx(evidence));
        press();
    });
    menu(frame, ID_IMAGE_TARGET);
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_TRUE(attempts[0].open);
    EXPECT_EQ(attempts[0].message, "empty target");
    EXPECT_EQ(attempts[0].case_number, "2026-118");
    EXPECT_EQ(attempts[0].notes, "bag 9\nsealed");
    EXPECT_TRUE(attempts[1].open);
    EXPECT_EQ(attempts[1].message, vn_wx("invalid image directory -- " + evidence + "/missing"));
    EXPECT_FALSE(attempts[2].open);

    // The job started: the subject is locked and its items disabled until
    // the start has run; then they return by themselves. Checked before any
    // event is pumped: the worker may run the whole start meanwhile, but its
    // unlock only arrives through the event loop.
    EXPECT_TRUE(subject->locked);
    EXPECT_FALSE(frame->menu->IsEnabled(ID_IMAGE_TARGET));
    std::vector<std::string> queued = queue_rows(frame);
    ASSERT_GE(queued.size(), 2u);
    EXPECT_EQ(queued[queued.size() - 2], "echo \"unlock active object\"");
    EXPECT_EQ(queued.back(), "echo \"refresh graphical interface\"");
    ASSERT_TRUE(pump_until([&] { return output_text(frame).find("Empty target.") != std::string::npos; }));
    ASSERT_TRUE(pump_until([&] { return !subject->locked; })) << output_text(frame);
    EXPECT_TRUE(frame->menu->IsEnabled(ID_IMAGE_TARGET));
    EXPECT_TRUE(frame->menu->IsEnabled(ID_MOUNT_TARGET));
    EXPECT_TRUE(frame->menu->IsEnabled(ID_UNMOUNT_TARGET));
    ASSERT_TRUE(pump_until([&] { return frame->workBook->queue->getWorkCount() == 0; }));
    // The next job's dialog remembers the examiner and the directory.
    wxString examiner, directory;
    answer_with([&](wxDialog &dialog) {
        auto &image = dynamic_cast<imageTargetDialog &>(dialog);
        examiner = image.examinerName->GetValue();
        directory = image.imageDirectory->GetValue();
        dialog.EndModal(wxID_CANCEL);
    });
    menu(frame, ID_IMAGE_TARGET);
    EXPECT_EQ(examiner, "A. Examiner");
    EXPECT_EQ(vn_utf8(directory), evidence);
    // The job may still be writing its evidence: stop it before removing.
    run("vn_img stop -n refusal-1");
    run("vn_img remove -n refusal-1");
    std::error_code ignored;
    fs::remove_all(evidence, ignored);
}

// A job whose subject cannot be reached stops; the Images page says why,
// and so does the status bar when it happens.
TEST_F(ConsoleWindow, AStoppedJobShowsWhyOnTheImagesPageAndInTheStatusBar)
{
    imagePanel *images = frame->listBook->image;
    std::string evidence = dir + "/evidence-gone";
    fs::create_directories(evidence);
    pid_t gone = start_agent(image, "gonehost", coord_port, dir + "/gone.state", dir + "/gone.out");
    for (int i = 0; i < 300 && run(exa() + " cache --json").find("gonehost") == std::string::npos; i++)
        std::this_thread::sleep_for(100ms);
    menu(frame, ID_REFRESH);
    ASSERT_TRUE(pump_until([&] { return frame->workBook->queue->getWorkCount() == 0; }));
    ASSERT_TRUE(select_subject(frame, "gonehost")) << output_text(frame);
    // The Images page has had its first listing before the job starts.
    frame->listBook->SetSelection(3);
    ASSERT_TRUE(pump_until([&] { return frame->workBook->queue->getWorkCount() == 0 && images->listedOnce; }));
    // The agent goes away without a word: its subject is still listed.
    kill(gone, SIGKILL);
    waitpid(gone, nullptr, 0);

    answer_with([&](wxDialog &dialog) {
        auto &image = dynamic_cast<imageTargetDialog &>(dialog);
        image.target->SetSelection(0);
        image.imageName->SetValue("gone-1");
        image.imageDirectory->SetValue(vn_wx(evidence));
        click(&dialog, ID_IMAGE_START_BUTTON);
    });
    menu(frame, ID_IMAGE_TARGET);
    auto row = [&] {
        std::vector<imageObject *> jobs;
        images->getImageList(jobs);
        for (size_t r = 0; r < jobs.size(); r++)
            if (jobs[r]->name == "gone-1")
                return int(r);
        return -1;
    };
    ASSERT_TRUE(pump_until([&] { return row() >= 0 && cell(images->imageList, row(), 1) == "stopped"; }, 120s))
        << output_text(frame);
    std::string info = cell(images->imageList, row(), 8);
    EXPECT_NE(info.find("error: failed to mount the target"), std::string::npos) << info;
    // The reason goes on with what vn_exa's background mount said: the
    // subject is gone.
    const std::string stopped =
        "Image gone-1 stopped: failed to mount the target: Failed to connect to subject -- examiner @ 127.0.0.1:";
    std::string status = vn_utf8(frame->status->GetStatusText(0));
    EXPECT_EQ(status.rfind(stopped, 0), 0u) << status;
    EXPECT_TRUE(status.size() > 9 && status.compare(status.size() - 9, 9, "/subject.") == 0) << status;
    EXPECT_NE(output_text(frame).find(stopped), std::string::npos);
    EXPECT_FALSE(images->imageHint->line->IsShown());  // the list has a row

    run("vn_img remove -n gone-1");
    ASSERT_TRUE(pump_until([&] { return row() < 0; }, 30s));
    frame->listBook->SetSelection(0);
    fs::remove_all(evidence);
}

TEST_F(ConsoleWindow, AnInvalidSearchPatternIsMarkedAndTheListsKeepTheirRows)
{
    subjectPanel *subjects = frame->listBook->subject;
    frame->listBook->SetSelection(1);
    menu(frame, ID_REFRESH);
    ASSERT_TRUE(pump_until([&] { return frame->workBook->queue->getWorkCount() == 0; }));
    int shown = subjects->subjectList->GetItemCount();
    ASSERT_GE(shown, 3);
    auto enter = [&](const char *text) {
        subjects->search->SetValue(text);
        wxCommandEvent event(wxEVT_TEXT_ENTER, ID_SUBJECT_SEARCH);
        subjects->onSubjectSearch(event);
        pump_until([&] { return frame->workBook->queue->getWorkCount() == 0; });
    };

    enter("lab[");
    EXPECT_FALSE(subjects->isSearchValid());
    EXPECT_EQ(subjects->search->GetBackgroundColour(), vn_invalid_colour());
    EXPECT_TRUE(subjects->search->GetToolTipText().StartsWith("invalid search pattern: "))
        << subjects->search->GetToolTipText();
    ASSERT_TRUE(
        pump_until([&] { return output_text(frame).find("Invalid search pattern: lab[") != std::string::npos; }));
    // A refresh with the pattern still there keeps the rows.
    menu(frame, ID_REFRESH);
    ASSERT_TRUE(pump_until([&] { return frame->workBook->queue->getWorkCount() == 0; }));
    EXPECT_EQ(subjects->subjectList->GetItemCount(), shown);

    // Mended, the mark goes and the search applies.
    enter("^secure");
    EXPECT_TRUE(subjects->isSearchValid());
    EXPECT_NE(subjects->search->GetBackgroundColour(), vn_invalid_colour());
    EXPECT_EQ(subjects->search->GetToolTipText(), "");
    ASSERT_TRUE(pump_until([&] { return subjects->subjectList->GetItemCount() == 1; }));
    EXPECT_EQ(cell(subjects->subjectList, 0, 1), "secure-box");
    enter("^nothing-like-this$");
    ASSERT_TRUE(pump_until([&] { return subjects->subjectList->GetItemCount() == 0; }));
    EXPECT_TRUE(subjects->subjectHint->line->IsShown());
    EXPECT_EQ(subjects->subjectHint->line->GetLabel(), "No subject matches the search.");
    subjects->search->SetValue("");  // emptied: everything again
    ASSERT_TRUE(pump_until([&] { return subjects->subjectList->GetItemCount() == shown; }));
    EXPECT_FALSE(subjects->subjectHint->line->IsShown());
    frame->listBook->SetSelection(0);
}

TEST_F(ConsoleWindow, SaveAsksBeforeReplacingAnExistingFile)
{
    wxLogMessage("a line worth keeping");
    pump();
    std::string file = dir + "/output.txt";
    vn_hooks.path = [&](const wxString &title, wxString &path) {
        EXPECT_EQ(title, "Save File");
        path = vn_wx(file);
        return true;
    };
    struct {
        const char *label;
        bool exists;
        int answer;  // to the question, if asked
        bool asked;
        bool written;
    } cases[] = {
        {"a new file is written without a question", false, wxID_NO, false, true},
        {"an existing file is kept when the answer is no", true, wxID_NO, true, false},
        {"an existing file is replaced when the answer is yes", true, wxID_YES, true, true},
    };
    for (const auto &c : cases) {
        fs::remove(file);
        if (c.exists)
            write_file(file, "evidence notes\n");
        bool asked = false;
        wxString question;
        vn_hooks.modal = [&](wxDialog &dialog) {
            asked = true;
            question = dynamic_cast<wxMessageDialog &>(dialog).GetMessage();
            return c.answer;
        };
        menu(frame, ID_SAVE_CONSOLE);
        EXPECT_EQ(asked, c.asked) << c.label;
        if (c.asked) {
            EXPECT_EQ(question, vn_wx(file + " already exists. Replace it?")) << c.label;
        }
        std::string text = read_file(file);
        EXPECT_EQ(text.find("a line worth keeping") != std::string::npos, c.written) << c.label << ": " << text;
        EXPECT_EQ(text == "evidence notes\n", c.exists && !c.written) << c.label;
    }
    fs::remove(file);
}

TEST_F(ConsoleWindow, AFailedCommandRaisesTheOutputPageWithTheCommandMasked)
{
    frame->workBook->SetSelection(1);  // the Queue page in front
    answer_with([&](wxDialog &dialog) {
        if (auto *auth = dynamic_cast<authenticateSubjectDialog *>(&dialog)) {
            auth->auth.username->SetValue("analyst");
            auth->auth.password->SetValue("pass word");
            click(&dialog, ID_AUTH_BUTTON);
            return;
        }
        // The highlighted row is taken by "Select" with nothing moved right.
        auto &select = dynamic_cast<selectSubjectDialog &>(dialog);
        for (long row = 0; row < select.leftList->GetItemCount(); row++)
            if (vn_utf8(select.leftList->GetItemText(row, 2)) == "10.9.9.8:3262/sub")
                select.leftList->Select(row);
        click(&dialog, ID_SELECT);
    });
    menu(frame, ID_STOP_SUBJECT);
    // What failed and why, as a sentence; the command line goes to the
    // system log.
    ASSERT_TRUE(pump_until([&] {
        return output_text(frame).find("Stopping 10.9.9.8:3262/sub failed: Failed to connect to subject: "
                                       "10.9.9.8:3262/sub.") != std::string::npos;
    })) << output_text(frame);
    EXPECT_EQ(vn_utf8(frame->status->GetStatusText(0)),
              "Stopping 10.9.9.8:3262/sub failed: Failed to connect to subject: 10.9.9.8:3262/sub.");
    EXPECT_EQ(frame->workBook->GetSelection(), 0);
    EXPECT_NE(output_text(frame).find("Failed to connect to subject -- 10.9.9.8:3262/sub."), std::string::npos);
    EXPECT_EQ(output_text(frame).find("pass word"), std::string::npos);
    ASSERT_TRUE(pump_until([&] { return frame->workBook->queue->getWorkCount() == 0; }));

    // A command that succeeds leaves the lower area as the examiner chose it.
    frame->workBook->SetSelection(1);
    menu(frame, ID_REFRESH);
    ASSERT_TRUE(pump_until([&] { return frame->workBook->queue->getWorkCount() == 0; }));
    EXPECT_EQ(frame->workBook->GetSelection(), 1);
    frame->workBook->SetSelection(0);
}

// Add Subject for a subject that refuses the login: the tool gets the
// password on its standard input and the Output page says why nothing was
// added.
TEST_F(ConsoleWindow, AnAddedSubjectThatRefusesTheLoginIsReportedWithTheReason)
{
    answer_with([&](wxDialog &dialog) {
        auto &add = dynamic_cast<addSubjectDialog &>(dialog);
        add.auth.username->SetValue("examiner");
        add.auth.password->SetValue("pw word");
        add.addresses->SetValue("10.9.9.7\n");
        click(&dialog, ID_ADD_SUBJECT_BUTTON);
    });
    menu(frame, ID_ADD_SUBJECT);
    ASSERT_TRUE(pump_until([&] { return frame->workBook->queue->getWorkCount() == 0; }));
    std::string out = output_text(frame);
    EXPECT_NE(out.find("Failed to log into subject -- examiner @ 10.9.9.7:5682/subject.\n"
                       "Subject 10.9.9.7:5682/subject was not added."),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("pw word"), std::string::npos) << out;
    EXPECT_NE(read_file(dir + "/bin/vn_ace.log").find("[add][-s][10.9.9.7:5682/subject][-u][examiner][-p][pw word]"),
              std::string::npos)
        << read_file(dir + "/bin/vn_ace.log");
}

// Dialogs refusing a value stay open with it marked; the selection dialog
// is as large as its rows need; Image Target's fields line up.
TEST_F(ConsoleWindow, DialogsKeepTheirInputOnRefusalAndAreSizedAndAlignedForTheirContent)
{
    // Add Subject(s): the agent's port and path by default; nothing to add keeps it open.
    std::vector<std::string> seen;
    answer_with([&](wxDialog &dialog) {
        auto &add = dynamic_cast<addSubjectDialog &>(dialog);
        seen = {vn_utf8(add.port->GetValue()), vn_utf8(add.path->GetValue())};
        add.auth.username->SetValue("examiner");
        add.auth.password->SetValue("pw word");
        add.addresses->SetValue("-- nothing above this line\n10.0.0.9\n");
        click(&dialog, ID_ADD_SUBJECT_BUTTON);
        seen.push_back(dialog.IsModal() ? "open" : "closed");
        seen.push_back(vn_utf8(add.notice.text()));
        seen.push_back(add.notice.marked() == add.addresses ? "addresses marked" : "");
        seen.push_back(vn_utf8(add.auth.password->GetValue()));
        dialog.EndModal(wxID_CANCEL);
    });
    menu(frame, ID_ADD_SUBJECT);
    EXPECT_EQ(seen, (std::vector<std::string>{"5682", "subject", "open", "empty subject address list",
                                              "addresses marked", "pw word"}));

    // Add User: a missing password keeps the dialog and its choices.
    seen.clear();
    answer_with([&](wxDialog &dialog) {
        auto &add = dynamic_cast<addUserDialog &>(dialog);
        add.choose(ID_DEPLOYMENT_COMBO, "ssh");
        add.choose(ID_ADMINISTRATOR_COMBO, "sudo");
        add.username->SetValue("deployer");
        click(&dialog, ID_ADD_USER_BUTTON);
        seen = {dialog.IsModal() ? "open" : "closed", vn_utf8(add.notice.text()),
                add.notice.marked() == add.password ? "password marked" : "", vn_utf8(add.deployment->GetValue()),
                vn_utf8(add.username->GetValue())};
        dialog.EndModal(wxID_CANCEL);
    });
    size_t users = size_t(frame->listBook->deploy->userList->GetItemCount());
    menu(frame, ID_ADD_USER);
    EXPECT_EQ(seen, (std::vector<std::string>{"open", "invalid password", "password marked", "ssh", "deployer"}));
    EXPECT_EQ(size_t(frame->listBook->deploy->userList->GetItemCount()), users);

    // A selection dialog for one row is not maximised and fits the screen;
    // after a move every column of the right list shows its whole text.
    targetObject disk;
    disk.name = "disk0";
    disk.size = "64.00 MB";
    subjectObject owner;
    owner.hostname = "a-rather-long-host-name.lab.example";
    owner.url = "[fe80::1234:5678:9abc:def0]:5682/subject";
    selectTargetDialog select(frame, wxID_ANY, {&disk}, &owner);
    select.Show();
    pump();
    wxRect screen = wxDisplay(0u).GetClientArea();
    EXPECT_FALSE(select.IsMaximized());
    EXPECT_LE(select.GetSize().x, screen.width);
    EXPECT_LT(select.GetSize().y, screen.height / 2);
    click(&select, ID_RIGHT_ALL);
    ASSERT_EQ(select.rightList->GetItemCount(), 1);
    for (int column = 0; column < select.rightList->GetColumnCount(); column++) {
        wxString text = select.rightList->GetItemText(0, column);
        EXPECT_GE(select.rightList->GetColumnWidth(column), select.rightList->GetTextExtent(text).x)
            << "column " << column << ": " << text;
    }
    select.Hide();

    // Image Target: the fields of the three groups start in one column,
    // and the image directory is as wide as the other fields.
    imageTargetDialog image(frame, "examiner", "pw", "127.0.0.1:5682/subject", {"disk0"});
    image.Show();
    pump();
    int left = image.caseNumber->GetScreenPosition().x;
    for (wxWindow *field :
         std::vector<wxWindow *>{image.username, image.target, image.hash, image.imageName, image.imageDirectory})
        EXPECT_EQ(field->GetScreenPosition().x, left) << vn_utf8(field->GetName());
    EXPECT_GE(image.imageDirectory->GetSize().x, image.imageName->GetSize().x * 3 / 4);
    image.Hide();
}

TEST_F(ConsoleWindow, EmptyListsSayWhatTheirEmptinessMeans)
{
    pump();
    targetPanel *actives = frame->listBook->target;
    deployPanel *deploy = frame->listBook->deploy;
    subjectPanel *subjects = frame->listBook->subject;
    ASSERT_EQ(actives->getActiveCount(), 0u);
    EXPECT_TRUE(actives->activeHint->line->IsShown());
    EXPECT_EQ(actives->activeHint->line->GetLabel(),
              "Nothing is mounted: mount a target with Subject > Mount Target on the Subjects page.");
    // A list with rows has no hint.
    ASSERT_GT(subjects->subjectList->GetItemCount(), 0);
    EXPECT_FALSE(subjects->subjectHint->line->IsShown());
    // The targets hint follows the selection.
    subjects->subjectList->UnselectAll();
    subjects->queryTargetList();
    pump();
    EXPECT_TRUE(subjects->targetHint->line->IsShown());
    EXPECT_EQ(subjects->targetHint->line->GetLabel(), "Select a subject to see its targets.");
    // The hosts hint, with no user selected.
    deploy->userList->UnselectAll();
    deploy->updateHostList(nullptr);
    pump();
    EXPECT_EQ(deploy->hostHint->line->GetLabel(), "Select a user to see its hosts.");
    EXPECT_TRUE(deploy->hostHint->line->IsShown());
}

// The row of the subject listed under `host` on the Subjects page, or -1.
int subject_row(subjectPanel *subjects, const std::string &host)
{
    for (int row = 0; row < subjects->subjectList->GetItemCount(); row++)
        if (cell(subjects->subjectList, row, 1) == host)
            return row;
    return -1;
}

// Subjects whose state is true, with real agents that check in every two
// seconds: while the Subjects page is shown its lists refresh on their own;
// a subject that leaves takes the selection with it (never to another
// row); an agent killed with SIGKILL is shown offline within two of its
// intervals, the grace and one refresh (2 * 2 + 10 + 3 = 17 s), with its last
// check-in; a mount of its target fails in the background and says why,
// in the tool's own words.
TEST_F(ConsoleWindow, AKilledAgentIsShownOfflineAndAMountOfItsTargetSaysWhyItFailed)
{
    subjectPanel *subjects = frame->listBook->subject;
    frame->listBook->SetSelection(1);
    ASSERT_TRUE(frame->listBook->listTimer.IsRunning());
    pid_t leaving = start_agent(image, "leavehost", coord_port, dir + "/leave.state", dir + "/leave.out", 2);
    pid_t killed = start_agent(image, "killhost", coord_port, dir + "/kill.state", dir + "/kill.out", 2);
    // Whatever the test's end, no agent of it outlives it.
    struct reap {
        pid_t pid;
        ~reap()
        {
            if (pid <= 0)
                return;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reap_leaving{leaving}, reap_killed{killed};
    ASSERT_GT(leaving, 0);
    ASSERT_GT(killed, 0);
    // Listed without a refresh by hand.
    ASSERT_TRUE(pump_until(
        [&] { return subject_row(subjects, "leavehost") >= 0 && subject_row(subjects, "killhost") >= 0; }, 30s))
        << output_text(frame);
    EXPECT_EQ(cell(subjects->subjectList, subject_row(subjects, "killhost"), 7), "online");
    EXPECT_EQ(cell(subjects->subjectList, subject_row(subjects, "killhost"), 8).rfind("SHA256:", 0), 0u)
        << "the identity the coordinator recorded";

    // The subject that leaves takes the selection with it.
    subjects->subjectList->SelectRow(unsigned(subject_row(subjects, "leavehost")));
    ASSERT_NE(subjects->getSubjectSelected(), nullptr);
    kill(leaving, SIGTERM);
    waitpid(leaving, nullptr, 0);
    reap_leaving.pid = 0;
    ASSERT_TRUE(pump_until([&] { return subject_row(subjects, "leavehost") < 0; }, 30s)) << output_text(frame);
    EXPECT_EQ(subjects->getSubjectSelected(), nullptr);
    EXPECT_EQ(subjects->subjectList->GetSelectedRow(), wxNOT_FOUND);

    // Its last check-in moves with every check-in.
    std::string first = cell(subjects->subjectList, subject_row(subjects, "killhost"), 6);
    ASSERT_TRUE(
        pump_until([&] { return cell(subjects->subjectList, subject_row(subjects, "killhost"), 6) != first; }, 30s))
        << first;
    subjects->subjectList->SelectRow(unsigned(subject_row(subjects, "killhost")));
    subjectObject *selected = subjects->getSubjectSelected();
    ASSERT_NE(selected, nullptr);
    const std::string url = selected->url;
    ASSERT_TRUE(pump_until([&] { return subjects->targetList->GetItemCount() == 1; }, 30s));

    kill(killed, SIGKILL);
    waitpid(killed, nullptr, 0);
    reap_killed.pid = 0;
    auto killed_at = std::chrono::steady_clock::now();
    auto state = [&] { return cell(subjects->subjectList, subject_row(subjects, "killhost"), 7); };
    ASSERT_TRUE(pump_until([&] { return state() == "offline"; }, 60s)) << output_text(frame);
    auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - killed_at);
    printf("offline %lld s after SIGKILL\n", (long long)took.count());
    EXPECT_LE(took.count(), 2 * 2 + VN_CHECKIN_GRACE + VN_LIST_REFRESH_MS / 1000 + 2);
    std::string checkin = cell(subjects->subjectList, subject_row(subjects, "killhost"), 6);
    EXPECT_EQ(checkin.size(), std::string("2027-01-01T00:00:00Z (offline)").size()) << checkin;
    EXPECT_TRUE(selected->offline);
    EXPECT_EQ(subjects->getSubjectSelected(), selected) << "the selection stays on the subject";

    // The same mount by hand says why it fails; the console says it so.
    const std::string by_hand = dir + "/by-hand";
    fs::create_directories(by_hand);
    std::string printed = run(exa() + " mount -s " + vn_escape(url) + " -t disk0 -m " + vn_escape(by_hand) + " -d");
    std::string reason = vn_output_reason(printed);
    ASSERT_FALSE(reason.empty()) << printed;
    answer_with([&](wxDialog &dialog) {
        click(&dialog, ID_RIGHT_ALL);
        click(&dialog, ID_SELECT);
    });
    vn_hooks.path = [&](const wxString &, wxString &path) {
        path = vn_wx(mount);
        return true;
    };
    menu(frame, ID_MOUNT_TARGET);
    const std::string sentence = "The mount of disk0 of " + url + " failed: " + reason;
    printf("the console says: %s\n", sentence.c_str());
    ASSERT_TRUE(pump_until([&] { return vn_utf8(frame->status->GetStatusText(0)) == sentence; }, 60s))
        << frame->status->GetStatusText(0) << "\n"
        << output_text(frame);
    EXPECT_NE(output_text(frame).find(sentence), std::string::npos);
    EXPECT_EQ(output_text(frame).find("[syserr]"), std::string::npos) << output_text(frame);
    menu(frame, ID_REFRESH);  // read: the status bar says the coordinator's state again
    EXPECT_EQ(frame->status->GetStatusText(0), "Coordinator server is online.");
    vn_hooks = {};
    subjects->subjectList->UnselectAll();
    subjects->clearTargetList();
    frame->listBook->SetSelection(0);
    ASSERT_TRUE(pump_until([&] { return frame->workBook->queue->getWorkCount() == 0; }));
}

// The search filters as it is typed, from the listing the page holds: no
// command runs for it.
TEST_F(ConsoleWindow, TheSubjectSearchFiltersAsItIsTyped)
{
    subjectPanel *subjects = frame->listBook->subject;
    menu(frame, ID_REFRESH);
    ASSERT_TRUE(pump_until([&] { return frame->workBook->queue->getWorkCount() == 0; }));
    int all = subjects->subjectList->GetItemCount();
    ASSERT_GE(all, 3);
    struct {
        const char *typed;
        int rows;  // -1: all
    } steps[] = {{"s", -1}, {"^secu", 1},          {"^secur", 1},           {"^securx", 0}, {"^secur", 1},
                 {"", -1},  {"^10\\.9\\.9\\.", 2}, {"tactical|labhost", 2}, {"SHA256:", 1}};
    for (const auto &step : steps) {
        subjects->search->SetValue(step.typed);  // as typing does: one text event
        pump();
        EXPECT_EQ(subjects->subjectList->GetItemCount(), step.rows < 0 ? all : step.rows) << step.typed;
        EXPECT_EQ(frame->workBook->queue->getWorkCount(), 0u) << step.typed;
    }
    subjects->search->SetValue("");
    pump();
    EXPECT_EQ(subjects->subjectList->GetItemCount(), all);
}

// An ext4 disk holding known files, served by a second real agent, mounted
// through the console, browsed, previewed and exported on the Browse page;
// the case log holds the mount, the export and the unmount.
TEST_F(ConsoleWindow, ATargetsFilesAreBrowsedPreviewedAndExportedIntoTheCaseDirectoryWithACaseLog)
{
    const std::string work = dir + "/browse", casedir = dir + "/case files", disk = work + "/ext.img";
    fs::create_directories(casedir);
    std::string built = run("set -e; mkdir -p " + vn_escape(work + "/src/evidence") + "; cd " + vn_escape(work) +
                            "; head -c 200000 /dev/urandom > src/evidence/report.bin"
                            "; mkdir src/many; for i in $(seq 1 1500); do : > src/many/f$i; done"
                            "; printf 'gone\\n' > src/gone.txt; printf 'odd' > \"src/$(printf 'odd\\377name')\""
                            "; truncate -s 16M ext.img; mkfs.ext4 -q -N 4096 -d src ext.img"
                            "; debugfs -w -R 'rm gone.txt' ext.img >/dev/null 2>&1; echo built");
    ASSERT_NE(built.find("built"), std::string::npos) << built;
    const std::string source = read_file(work + "/src/evidence/report.bin");
    // vn_fs records how it is called.
    const std::string calls = dir + "/vn_fs.log";
    fs::remove(dir + "/bin/vn_fs");
    write_file(dir + "/bin/vn_fs",
               "#!/bin/sh\necho \"$1\" >> " + vn_escape(calls) + "\nexec " + vn_escape(VN_TOOLS_DIR "/vn_fs") +
                   " \"$@\"\n",
               0755);
    pid_t second = start_agent(disk, "fshost", coord_port, dir + "/fs-agent.state", dir + "/fs-agent.out");
    struct stop_agent {
        pid_t pid;
        ~stop_agent()
        {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop{second};
    for (int i = 0; i < 300 && run(exa() + " cache --json").find("fshost") == std::string::npos; i++)
        std::this_thread::sleep_for(100ms);

    // Mount it from the Subjects page; the case directory is not chosen yet.
    subjectPanel *subjects = frame->listBook->subject;
    targetPanel *actives = frame->listBook->target;
    browsePanel *browse = frame->listBook->browse;
    auto row_of_host = [&](wxDataViewListCtrl *list, int column) {
        for (int row = 0; row < list->GetItemCount(); row++)
            if (cell(list, row, column) == "fshost")
                return row;
        return -1;
    };
    menu(frame, ID_REFRESH);
    ASSERT_TRUE(pump_until([&] { return row_of_host(subjects->subjectList, 1) >= 0; })) << output_text(frame);
    subjects->subjectList->SelectRow(unsigned(row_of_host(subjects->subjectList, 1)));
    subjects->queryTargetList();
    frame->applySubjectMenu();
    ASSERT_TRUE(pump_until([&] { return subjects->targetList->GetItemCount() == 1; }));
    answer_with([&](wxDialog &dialog) {
        click(&dialog, ID_RIGHT_ALL);
        click(&dialog, ID_SELECT);
    });
    std::vector<std::string> asked;
    vn_hooks.path = [&](const wxString &title, wxString &path) {
        asked.push_back(vn_utf8(title));
        path = vn_wx(title == "Select case directory" ? casedir : mount);
        return true;
    };
    menu(frame, ID_MOUNT_TARGET);
    const std::string point = mount + "/fshost/disk0";
    ASSERT_TRUE(pump_until([&] { return row_of_host(actives->activeList, 0) >= 0; })) << output_text(frame);
    // The Output page shows the mount's record.
    const std::string url = cell(actives->activeList, row_of_host(actives->activeList, 0), 1);
    EXPECT_NE(output_text(frame).find("Z mount " + url + " disk0: success"), std::string::npos) << output_text(frame);

    // A double click on its row opens it on the Browse page, whose only
    // file system is listed at once.
    wxDataViewEvent activated(wxEVT_DATAVIEW_ITEM_ACTIVATED, actives->activeList,
                              actives->activeList->RowToItem(row_of_host(actives->activeList, 0)));
    actives->activeList->ProcessWindowEvent(activated);
    EXPECT_EQ(frame->listBook->GetSelection(), frame->listBook->FindPage(browse));
    EXPECT_EQ(browse->file, point + "/disk0");
    EXPECT_NE(browse->targets->GetSelection(), wxNOT_FOUND);
    ASSERT_TRUE(pump_until([&] { return browse->shown && browse->shown->loaded; })) << output_text(frame);
    auto row_named = [&](const std::string &name) { return browse_row(browse, name); };
    long gone = row_named("gone.txt (deleted)");
    ASSERT_GE(gone, 0) << "the deleted file is listed and marked";
    EXPECT_EQ(browse->list->cell(gone, 2), "5");
    EXPECT_NE(browse->list->OnGetItemAttr(gone), nullptr);  // greyed
    EXPECT_GE(row_named("odd\xef\xbf\xbdname"), 0);
    long evidence = row_named("evidence");
    ASSERT_GE(evidence, 0);
    EXPECT_EQ(browse->list->OnGetItemAttr(evidence), nullptr);

    // A large directory is listed by one command and shown in one go.
    browse_event(browse, wxEVT_LIST_ITEM_ACTIVATED, row_named("many"));
    ASSERT_TRUE(pump_until([&] { return browse->list->GetItemCount() == 1500; })) << output_text(frame);
    EXPECT_GE(browse_row(browse, "f1500"), 0);
    EXPECT_GE(browse_row(browse, "f1"), 0);
    wxTreeItemId up = browse->tree->GetItemParent(browse->shown->GetId());
    browse->tree->SelectItem(up);  // back to the root, listed already
    ASSERT_NE(row_named("evidence"), -1);
    evidence = row_named("evidence");

    // Into the directory, then the file: its preview is its first 64 KiB.
    browse_event(browse, wxEVT_LIST_ITEM_ACTIVATED, evidence);
    ASSERT_TRUE(pump_until([&] { return row_named("report.bin") >= 0; })) << output_text(frame);
    long report = row_named("report.bin");
    EXPECT_EQ(browse->list->cell(report, 1), "195.3 KiB");
    EXPECT_EQ(browse->list->cell(report, 2), "200000");
    EXPECT_EQ(browse->list->cell(report, 4).size(), 20u);  // "%FT%TZ"
    browse_event(browse, wxEVT_LIST_ITEM_SELECTED, report);
    ASSERT_TRUE(pump_until([&] { return browse->previewData.size() == 65536; })) << browse->previewData.size();
    // One command per directory opened and per preview, none per entry.
    EXPECT_EQ(read_file(calls), "parts\nls\nls\nls\ncat\n");
    EXPECT_TRUE(browse->previewData == source.substr(0, 65536));
    browse->setHex(true);
    std::string shown = vn_utf8(browse->preview->GetValue());
    EXPECT_EQ(shown.substr(0, 60), vn_preview_hex(source.substr(0, 16)).substr(0, 60));
    browse->setHex(false);
    EXPECT_EQ(vn_utf8(browse->preview->GetValue()).size(), vn_utf8(vn_wx(vn_preview_text(browse->previewData))).size());

    // Export: the case directory is asked for once and remembered; the
    // hashes shown are the source file's.
    browse->exportSelected();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "Select case directory"), 1);
    EXPECT_EQ(vn_settings_case_directory(), casedir);
    ASSERT_TRUE(pump_until([&] { return browse->exports->GetItemCount() == 1; })) << output_text(frame);
    std::string sha256 = run("sha256sum " + vn_escape(work + "/src/evidence/report.bin")).substr(0, 64);
    EXPECT_EQ(cell(browse->exports, 0, 0), "report.bin");
    EXPECT_EQ(cell(browse->exports, 0, 3), sha256);
    std::string dest = cell(browse->exports, 0, 1);
    EXPECT_EQ(dest.rfind(casedir + "/", 0), 0u) << dest;
    EXPECT_TRUE(read_file(dest) == source);
    EXPECT_EQ(run("sha256sum " + vn_escape(dest)).substr(0, 64), sha256);

    // The whole target hashed at the subject, from the Browse page: the
    // digests are the image's.
    menu(frame, ID_HASH_TARGET);
    ASSERT_TRUE(pump_until([&] { return browse->exports->GetItemCount() == 2; })) << output_text(frame);
    const std::string disk_sha256 = run("sha256sum " + vn_escape(disk)).substr(0, 64);
    const std::string disk_md5 = run("md5sum " + vn_escape(disk)).substr(0, 32);
    EXPECT_EQ(cell(browse->exports, 1, 0), "whole target disk0 of " + url);
    EXPECT_EQ(cell(browse->exports, 1, 2), std::to_string(16 << 20));
    EXPECT_EQ(cell(browse->exports, 1, 3), disk_sha256) << output_text(frame);
    EXPECT_EQ(cell(browse->exports, 1, 4), disk_md5);
    EXPECT_NE(output_text(frame).find("Z hash " + url + " disk0 md5 " + disk_md5), std::string::npos)
        << output_text(frame);

    // Unmounting closes the page.
    answer_with([&](wxDialog &dialog) {
        click(&dialog, ID_RIGHT_ALL);
        click(&dialog, ID_SELECT);
    });
    menu(frame, ID_UNMOUNT_ACTIVE);
    ASSERT_TRUE(pump_until([&] { return actives->getActiveCount() == 0 && !actives->locked; })) << output_text(frame);
    EXPECT_EQ(browse->file, "");

    // The case log: the mount (made before the directory was chosen), the
    // export with its hashes, the unmount; one JSON object per line, 0600.
    const std::string log = casedir + "/case-log.jsonl";
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::vector<vn_json_obj *> records;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
        vn_json_obj *json = nullptr;
        ASSERT_EQ(vn_json_obj_decode(&json, line.c_str(), line.size() + 1), 0) << line;
        records.push_back(json);
    }
    auto text = [](vn_json_obj *json, const char *key) {
        const char *t = nullptr;
        uint64_t n = 0;
        return vn_json_obj_get_string(json, key, &t, &n) ? std::string() : std::string(t, n);
    };
    std::vector<std::string> actions;
    for (vn_json_obj *r : records) {
        actions.push_back(text(r, "action"));
        EXPECT_EQ(text(r, "examiner"), "examiner");
        EXPECT_EQ(text(r, "result"), "success");
        EXPECT_EQ(text(r, "target"), "disk0");
        EXPECT_EQ(text(r, "subject").substr(0, 10), "127.0.0.1:");
        EXPECT_EQ(text(r, "date").size(), 20u);
        if (text(r, "action") == "export") {
            EXPECT_EQ(text(r, "sha256"), sha256);
            EXPECT_EQ(text(r, "dest"), dest);
        }
        if (text(r, "action") == "hash") {
            EXPECT_EQ(text(r, "sha256"), disk_sha256);
            EXPECT_EQ(text(r, "md5"), disk_md5);
        }
        vn_json_obj_deit(&r);
    }
    EXPECT_EQ(actions, (std::vector<std::string>{"mount", "export", "hash", "unmount"}));

    // Save offers a name of the day in the case directory.
    wxString offered;
    vn_hooks.path = [&](const wxString &, wxString &path) {
        offered = path;
        return false;
    };
    menu(frame, ID_SAVE_CONSOLE);
    EXPECT_EQ(vn_utf8(offered), casedir + "/" + vn_utf8(wxDateTime::Now().ToUTC().Format("case-log-%Y%m%d.txt")));
}

// Start-up of the real program with tools missing from PATH.
class ConsoleStartUp : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_skip.empty())
            GTEST_SKIP() << g_skip;
        dir = "/tmp/vn-console-start-" + std::to_string(getpid());
        write_stand_ins(dir);
        write_file(dir + "/vn_coord", "#!/bin/sh\nexit 9\n", 0755);
        write_file(dir + "/vn_exa", "#!/bin/sh\nexit 1\n", 0755);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs vn_console with PATH holding only dir; its exit status, or -1
    // when it still runs after `wait`, and what it wrote.
    std::pair<int, std::string> start(std::chrono::milliseconds wait)
    {
        std::string err = dir + ".err";
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            setenv("PATH", dir.c_str(), 1);
            chdir(dir.c_str());
            execl(VN_CONSOLE_PATH, "vn_console", static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                std::string text = read_file(err);
                unlink(err.c_str());
                return {-1, text};
            }
            std::this_thread::sleep_for(20ms);
        }
        std::string text = read_file(err);
        unlink(err.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -2, text};
    }
    std::string dir;
};

TEST_F(ConsoleStartUp, AMissingToolEndsStartUpWithTheMessageForTheFirstMissingOne)
{
    struct {
        std::vector<const char *> missing;
        const char *message;
    } cases[] = {
        {{"vn_img"}, "failed to find vn_img on $PATH"},
        {{"vn_ace", "vn_ssh"}, "failed to find vn_ace on $PATH"},
        {{"vn_coord", "vn_exa"}, "failed to find vn_coord on $PATH"},
        {{"vn_exa"}, "failed to find vn_exa on $PATH"},
        {{"vn_ssh", "vn_win"}, "failed to find vn_ssh on $PATH"},
    };
    for (const auto &c : cases) {
        SetUp();
        for (const char *tool : c.missing)
            fs::remove(dir + "/" + tool);
        auto [status, text] = start(30s);
        EXPECT_NE(status, 0) << c.message;
        EXPECT_NE(status, -1) << c.message << ": still running";
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_EQ(text.find("failed to find", text.find(c.message) + 1), std::string::npos) << text;
        TearDown();
    }
}

TEST_F(ConsoleStartUp, WithoutTheWindowsDeploymentToolTheConsoleStarts)
{
    fs::remove(dir + "/vn_win");
    auto [status, text] = start(3s);
    EXPECT_EQ(status, -1) << "ended with " << status << ": " << text;
    EXPECT_EQ(text.find("failed to find"), std::string::npos) << text;
}

TEST_F(ConsoleStartUp, TheWindowOpensWithoutAToolkitWarning)
{
    auto [status, text] = start(5s);
    EXPECT_EQ(status, -1) << "ended with " << status << ": " << text;
    for (const char *warning : {"-CRITICAL", "-WARNING", "Invalid rectangle"})
        EXPECT_EQ(text.find(warning), std::string::npos) << warning << " in: " << text;
}

}  // namespace
