// The console's Deploy page under a private Xvfb server with the real
// tools: vn_ssh deploys the real agent to a test host (a real OpenSSH server
// in a namespace of its own), the agent registers with the real coordinator
// and its target is mounted from the Subjects page through the real
// vn_exa; a second host that goes away fails, and its chain stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "console_display.h"
#include "console_driver.h"
#include "ssh_host.h"

// GTK and fontconfig keep allocations for the life of the process.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}

namespace {

using namespace console_driver;

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class ConsoleDeploy : public ::testing::Test {
protected:
    std::string dir, tools_dir, mount, image;
    int coord_port = 0, agent_port = 0;
    tools::SshHost good, bad;
    examinerFrame *frame = nullptr;

    void SetUp() override
    {
        if (!g_skip.empty())
            GTEST_SKIP() << g_skip;
        dir = "/tmp/vn-console-deploy-" + std::to_string(getpid());
        tools_dir = dir + "/bin";
        mount = dir + "/mnt";
        image = dir + "/disk.img";
        fs::create_directories(mount);
        // The console finds all its tools, the real ones, on PATH.
        write_stand_ins(tools_dir);
        use_real_tools(tools_dir);
        for (const char *tool : {"vn_ace"}) {
            fs::remove(tools_dir + "/" + tool);
            fs::create_symlink(std::string(VN_TOOLS_DIR) + "/" + tool, tools_dir + "/" + tool);
        }
        fs::create_symlink(VN_COORD_DIR "/vn_coord", tools_dir + "/vn_coord");
        fs::create_symlink(VN_EXA_DIR "/vn_exa", tools_dir + "/vn_exa");
        setenv("PATH", (tools_dir + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
        std::string disk(2 << 20, '\0');
        std::mt19937 random(11);
        for (auto &c : disk)
            c = char(random());
        write_file(image, disk);

        coord_port = free_port();
        agent_port = free_port();
        run(vn_escape(tools_dir + "/vn_coord") + " set -u examiner -p " + vn_escape("pw word") + " --port " +
            std::to_string(coord_port));
        run(vn_escape(tools_dir + "/vn_coord") + " start -d");
        std::string why;
        ASSERT_TRUE(good.start(&why)) << why;
        ASSERT_TRUE(bad.start(&why)) << why;
        write_file(good.path("/etc/varnel/subject.args"),
                   "-l\n:" + std::to_string(agent_port) + "/subject\n-t\ndisk0=" + image + "\n");

        examinerApp &app = wxGetApp();
        ASSERT_TRUE(app.OnInit());
        frame = app.frame;
        ASSERT_TRUE(pump_until([&] { return frame->workBook->queue->getWorkCount() == 0; }));
    }

    void TearDown() override
    {
        vn_hooks = {};
        if (frame) {
            frame->Destroy();
            pump();
            wxGetApp().OnExit();
        }
        if (dir.empty())
            return;
        std::string point = mount + "/" + hostname() + "/disk0";
        if (is_mount_point(point))
            run("fusermount -u " + vn_escape(point));
        good.stop();
        bad.stop();
        run(vn_escape(tools_dir + "/vn_coord") + " stop");
        fs::remove_all(dir);
    }

    static std::string hostname()
    {
        char name[256] = {};
        gethostname(name, sizeof name - 1);
        return name;
    }

    // The host's row: status, host, installed, started.
    std::vector<std::string> host_row(deployPanel *page, const std::string &host)
    {
        int r = 0;
        while (r < page->hostList->GetItemCount() && cell(page->hostList, r, 1) != host)
            r++;
        std::vector<std::string> v;
        for (int c = 0; c < 4; c++)
            v.push_back(cell(page->hostList, r, c));
        return v;
    }
};

TEST_F(ConsoleDeploy, DeployingStartsTheAgentWhoseTargetMountsAndAFailingHostStopsItsChain)
{
    deployPanel *page = frame->listBook->deploy;
    std::vector<bool> shown_rows;
    answer_with([&](wxDialog &dialog) {
        auto &add = dynamic_cast<addUserDialog &>(dialog);
        EXPECT_FALSE(add.authentication->IsEnabled());
        add.choose(ID_DEPLOYMENT_COMBO, "ssh");
        EXPECT_EQ(vn_utf8(add.authentication->GetValue()), "password");
        add.choose(ID_ADMINISTRATOR_COMBO, "sudo");
        shown_rows = {add.keyGroup->IsShown(size_t(0)), add.password->IsShown(), add.rootPassword->IsShown(),
                      add.domain->IsShown()};
        add.username->SetValue(std::string(tools::SshHost::USER) + "  ");
        add.password->SetValue(tools::SshHost::PASSWORD);
        add.infinite->SetValue(true);
        click(&dialog, ID_ADD_USER_BUTTON);
    });
    menu(frame, ID_ADD_USER);
    EXPECT_EQ(shown_rows, (std::vector<bool>{false, true, false, false}));
    ASSERT_EQ(page->userList->GetItemCount(), 1);
    std::vector<std::string> cells;
    for (int c = 0; c < 6; c++)
        cells.push_back(cell(page->userList, 0, c));
    EXPECT_EQ(cells, (std::vector<std::string>{"ssh", "password", "sudo", "yes", tools::SshHost::USER, ""}));
    page->userList->SelectRow(0);
    page->updateHostList(page->getUserSelected());
    frame->applyDeployMenu();
    EXPECT_TRUE(frame->menu->IsEnabled(ID_ADD_HOST));
    userObject *user = page->getUserSelected();
    ASSERT_NE(user, nullptr);

    answer_with([&](wxDialog &dialog) {
        auto &add = dynamic_cast<addHostDialog &>(dialog);
        add.hosts->SetValue(vn_wx(good.address() + "\n" + bad.address() + "\n"));
        click(&dialog, ID_ADD_HOST_BUTTON);
    });
    menu(frame, ID_ADD_HOST);
    EXPECT_TRUE(user->locked);
    EXPECT_FALSE(frame->menu->IsEnabled(ID_DEPLOY_SUBJECT));
    ASSERT_EQ(page->hostList->GetItemCount(), 2);
    EXPECT_EQ(cell(page->hostList, 0, 0), "");  // no status result yet
    ASSERT_TRUE(pump_until([&] { return !user->locked && host_row(page, bad.address())[0] == "stopped"; }, 180s))
        << output_text(frame);
    EXPECT_EQ(host_row(page, good.address()), (std::vector<std::string>{"stopped", good.address(), "no", "no"}));

    // The second host goes away before the deployment reaches it.
    bad.stop();
    std::vector<std::string> offered;
    answer_with([&](wxDialog &dialog) {
        auto &select = dynamic_cast<selectHostDialog &>(dialog);
        for (long row = 0; row < select.leftList->GetItemCount(); row++)
            offered.push_back(vn_utf8(select.leftList->GetItemText(row, 0)));
        click(&dialog, ID_RIGHT_ALL);
        click(&dialog, ID_SELECT);
    });
    menu(frame, ID_DEPLOY_SUBJECT);
    std::vector<std::string> both = {good.address(), bad.address()};
    std::sort(both.begin(), both.end());  // hosts are offered in host-text order
    EXPECT_EQ(offered, both);
    std::vector<std::string> queued = queue_rows(frame);
    EXPECT_NE(
        std::find(queued.begin(), queued.end(),
                  tools_dir + "/vn_ssh start -s " + good.address() + " -u " + tools::SshHost::USER + " -p ******** -i"),
        queued.end())
        << ::testing::PrintToString(queued);
    ASSERT_TRUE(pump_until([&] { return frame->workBook->queue->getWorkCount() == 0 && !user->locked; }, 300s))
        << output_text(frame);
    EXPECT_EQ(host_row(page, good.address()), (std::vector<std::string>{"started", good.address(), "yes", "yes"}))
        << output_text(frame);
    EXPECT_EQ(host_row(page, bad.address())[0], "failed") << output_text(frame);
    std::string out = output_text(frame);
    EXPECT_NE(out.find("Started the agent in the background"), std::string::npos) << out;
    // The install failed (the status query's failure shows only in the
    // row); the start that depended on the install never ran.
    EXPECT_EQ(count(out, "Failed to connect to host " + bad.address() + " -- "), 1u) << out;
    EXPECT_EQ(count(out, "Installing on " + bad.address() + " failed: Failed to connect to host " + bad.address()), 1u)
        << out;
    EXPECT_EQ(count(out, "Starting " + bad.address() + " was not run: a step it depends on failed."), 1u) << out;
    EXPECT_EQ(out.find(tools::SshHost::PASSWORD), std::string::npos);
    // An infinite subject: the agent accepts the coordinator's examiner on
    // its own, and vn_ace would keep it under the host with the agent's
    // defaults, but only once it has logged in there. This host's agent
    // serves another port, so the register step says why it stored nothing.
    EXPECT_TRUE(exists(good.path("/etc/varnel/credentials.json")));
    EXPECT_NE(out.find("Failed to connect to subject 127.0.0.1:5682/subject.\n"
                       "Subject 127.0.0.1:5682/subject was not added."),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Added subject"), std::string::npos) << out;

    // The new subject, registered with the coordinator, mounts from the
    // Subjects page.
    subjectPanel *subjects = frame->listBook->subject;
    std::string url = "127.0.0.1:" + std::to_string(agent_port) + "/subject";
    auto listed = [&] {
        for (int r = 0; r < subjects->subjectList->GetItemCount(); r++)
            if (cell(subjects->subjectList, r, 2) == url)
                return r;
        return -1;
    };
    ASSERT_TRUE(pump_until(
        [&] {
            if (listed() >= 0)
                return true;
            if (frame->workBook->queue->getWorkCount() == 0)
                menu(frame, ID_REFRESH);
            return false;
        },
        120s))
        << output_text(frame);
    subjects->subjectList->SelectRow(listed());
    subjects->queryTargetList();
    frame->applySubjectMenu();
    ASSERT_TRUE(pump_until([&] { return subjects->targetList->GetItemCount() == 1; })) << output_text(frame);
    answer_with([&](wxDialog &dialog) {
        click(&dialog, ID_RIGHT_ALL);
        click(&dialog, ID_SELECT);
    });
    vn_hooks.path = [&](const wxString &, wxString &path) {
        path = vn_wx(mount);
        return true;
    };
    menu(frame, ID_MOUNT_TARGET);
    targetPanel *actives = frame->listBook->target;
    ASSERT_TRUE(pump_until([&] { return actives->getActiveCount() == 1; })) << output_text(frame);
    std::string point = mount + "/" + hostname() + "/disk0";
    EXPECT_TRUE(read_file(point + "/disk0") == read_file(image));
    run(vn_escape(tools_dir + "/vn_exa") + " umount -s " + vn_escape(url) + " -t disk0");

    // Undeploying stops and removes the agent.
    answer_with([&](wxDialog &dialog) {
        auto &select = dynamic_cast<selectHostDialog &>(dialog);
        for (long row = 0; row < select.leftList->GetItemCount(); row++)
            offered.push_back(vn_utf8(select.leftList->GetItemText(row, 0)));
        click(&dialog, ID_RIGHT_ALL);
        click(&dialog, ID_SELECT);
    });
    offered.clear();
    menu(frame, ID_UNDEPLOY_SUBJECT);
    EXPECT_EQ(offered, (std::vector<std::string>{good.address()}));
    ASSERT_TRUE(pump_until([&] { return frame->workBook->queue->getWorkCount() == 0 && !user->locked; }, 300s));
    EXPECT_EQ(host_row(page, good.address()), (std::vector<std::string>{"stopped", good.address(), "no", "no"}))
        << output_text(frame);
    EXPECT_FALSE(exists(good.path("/usr/local/sbin/vn_subject")));
    // Nothing was stored to unregister; the rest of the chain ran all the same.
    EXPECT_NE(output_text(frame).find("Subject 127.0.0.1 does not exist."), std::string::npos) << output_text(frame);

    // Export: answering no writes nothing; yes writes an owner-only file.
    std::string file = dir + "/users.JSON";
    int saves = 0;
    vn_hooks.path = [&](const wxString &title, wxString &path) {
        EXPECT_EQ(title, "Save File");
        saves++;
        path = vn_wx(file);
        return true;
    };
    vn_hooks.modal = [](wxDialog &dialog) {
        EXPECT_EQ(dialog.GetTitle(), "Confirmation");
        return int(wxID_NO);
    };
    menu(frame, ID_EXPORT_USERS);
    EXPECT_EQ(saves, 0);
    EXPECT_FALSE(exists(file));
    answer_with([](wxDialog &) { ADD_FAILURE() << "only the confirmation is expected"; });
    menu(frame, ID_EXPORT_USERS);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(read_file(file).find(std::string("\"password\": \"") + tools::SshHost::PASSWORD + "\""),
              std::string::npos);
}

}  // namespace
