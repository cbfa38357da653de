// Makes the pictures of the console for its documentation: the real main
// window on each page, with a real coordinator and subject agent behind it,
// and its main dialogs. Run by scripts/screenshots.sh inside a private mount
// namespace; writes PNG files into the directory given as argument.
#include <sys/mount.h>

#include <cstdio>

#include "console_driver.h"

using namespace console_driver;

namespace {

std::string g_out;

bool mount_tmpfs(const char *path)
{
    return ::mount("varnel-shots", path, "tmpfs", 0, "mode=0755") == 0;
}

// Lets the toolkit paint for a moment, then captures the screen (or the
// rectangle of `window`) with ImageMagick.
void shoot(const std::string &name, wxWindow *window = nullptr, std::chrono::milliseconds settle = 700ms)
{
    auto until = std::chrono::steady_clock::now() + settle;
    while (std::chrono::steady_clock::now() < until) {
        pump();
        std::this_thread::sleep_for(20ms);
    }
    std::string crop;
    if (window) {
        wxRect r = window->GetScreenRect();
        crop = " -crop " + std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
               std::to_string(r.y) + " +repage";
    }
    std::string file = g_out + "/" + name + ".png";
    std::string out = run("import -window root" + crop + " " + vn_escape(file));
    printf("%s %s\n", exists(file) ? "wrote" : "failed", file.c_str());
    if (!out.empty())
        printf("%s", out.c_str());
}

// Shows a dialog without a modal loop, centred, for its picture.
void shoot_dialog(const std::string &name, wxDialog &dialog, wxSize size = wxDefaultSize)
{
    if (size != wxDefaultSize)
        dialog.SetSize(size);
    dialog.CentreOnScreen();
    dialog.Show();
    shoot(name, &dialog);
    dialog.Hide();
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT-DIRECTORY\n", argv[0]);
        return 2;
    }
    g_out = argv[1];
    std::string why;
    PrivateDisplay display;
    if (!display.start(why)) {
        fprintf(stderr, "cannot make screenshots: %s\n", why.c_str());
        return 1;
    }
    std::string dir = "/tmp/vn-console-shots-" + std::to_string(getpid());
    std::string tools = dir + "/tools", mount = dir + "/evidence", images = dir + "/images";
    // In the private namespace the pictures show tidy directories.
    const char *isolated = getenv("VN_ISOLATED");
    if (isolated && std::string(isolated) == "1" && mount_tmpfs("/mnt") && mount_tmpfs("/opt")) {
        mount = "/mnt/evidence";
        images = "/mnt/images";
        tools = "/opt/varnel/bin";
    }
    fs::create_directories(tools);
    fs::create_directories(mount);
    fs::create_directories(images);
    write_stand_ins(dir + "/bin");
    use_real_tools(dir + "/bin");
    fs::create_symlink(VN_TOOLS_DIR "/vn_fs", dir + "/bin/vn_fs");
    setenv("HOME", dir.c_str(), 1);  // the console's settings file
    fs::create_symlink(VN_COORD_DIR "/vn_coord", tools + "/vn_coord");
    fs::create_symlink(VN_EXA_DIR "/vn_exa", tools + "/vn_exa");
    setenv("PATH", (dir + "/bin:" + tools + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
    std::string coord = vn_escape(tools + "/vn_coord"), exa = vn_escape(tools + "/vn_exa");
    int port = free_port();
    run(coord + " set -u examiner -p " + vn_escape("examiner password") + " --port " + std::to_string(port));
    run(coord + " start -d");
    std::vector<pid_t> agents;
    // The third agent goes away before it is imaged: its job stops.
    const char *hosts[] = {"lab-ws-01", "lab-ws-02", "lab-ws-03"};
    // Their disks hold an ext4 file system with a few files, one of them
    // deleted, for the Browse page.
    run("set -e; cd " + vn_escape(dir) + "; mkdir -p src/Documents src/Pictures; " +
        "printf 'Quarterly figures\\nRevenue: 1,204,000\\nCosts: 873,500\\n' > src/Documents/figures.txt; " +
        "seq 1 20000 > src/Documents/ledger.csv; head -c 150000 /dev/urandom > src/Pictures/holiday.jpg; " +
        "printf 'meet at 9\\n' > src/Documents/notes.txt; truncate -s 64M fs.img; " +
        "mkfs.ext4 -q -L data -d src fs.img; " + "debugfs -w -R 'rm Documents/notes.txt' fs.img >/dev/null 2>&1");
    for (const char *host : hosts) {
        std::string image = dir + "/" + host + ".img";
        fs::copy_file(dir + "/fs.img", image);
        // They check in every two seconds, so the one that goes away is
        // soon shown offline.
        // Each in a directory of its own: an agent's identity key lies beside its state file.
        fs::create_directories(dir + "/" + host);
        agents.push_back(start_agent(image, host, port, dir + "/" + host + "/state", dir + "/" + host + "/log", 2));
    }
    for (int i = 0; i < 300 && run(exa + " cache --json").find("lab-ws-03") == std::string::npos; i++)
        std::this_thread::sleep_for(100ms);

    examinerApp &app = wxGetApp();
    int status = 0;
    if (!app.OnInit()) {
        fprintf(stderr, "the console did not start\n");
        status = 1;
    } else {
        examinerFrame *frame = app.frame;
        frame->SetSize(0, 0, 1280, 800);
        pump_until([&] { return frame->workBook->queue->getWorkCount() == 0; });
        for (wxWindow *w : wxTopLevelWindows)
            if (dynamic_cast<wxSplashScreen *>(w))
                shoot("about", w);
        for (wxWindow *w : wxTopLevelWindows)
            if (dynamic_cast<wxSplashScreen *>(w))
                w->Close(true);

        // An empty list says what its emptiness means.
        frame->listBook->SetSelection(2);
        shoot("main-targets-empty");

        // Subjects: the first one selected, with its target.
        frame->listBook->SetSelection(1);
        subjectPanel *subjects = frame->listBook->subject;
        subjects->subjectList->SelectRow(0);
        subjects->queryTargetList();
        frame->applySubjectMenu();
        pump_until([&] { return subjects->targetList->GetItemCount() > 0; });
        shoot("main-subjects");

        // The mount dialogs, then a real mount listed on the Targets page.
        std::vector<targetObject *> targets;
        subjects->getTargetList(targets);
        subjectObject *subject = subjects->getSubjectSelected();
        {
            selectTargetDialog dialog(frame, wxID_ANY, targets, subject);
            shoot_dialog("select-targets", dialog);
        }
        vn_hooks.modal = [](wxDialog &dialog) {
            dialog.CallAfter([&dialog] {
                click(&dialog, ID_RIGHT_ALL);
                click(&dialog, ID_SELECT);
            });
            return dialog.ShowModal();
        };
        vn_hooks.path = [&](const wxString &, wxString &path) {
            path = vn_wx(mount);
            return true;
        };
        menu(frame, ID_MOUNT_TARGET);
        pump_until([&] {
            return frame->listBook->target->getActiveCount() == 1 && frame->workBook->queue->getWorkCount() == 0;
        });
        frame->listBook->SetSelection(2);
        shoot("main-targets");

        // Its files on the Browse page: a directory listed, a file
        // previewed and exported into the case directory.
        std::string casedir = (mount.rfind("/mnt/", 0) == 0 ? std::string("/mnt") : dir) + "/case-0417";
        fs::create_directories(casedir);
        vn_hooks.path = [&](const wxString &, wxString &path) {
            path = vn_wx(casedir);
            return true;
        };
        browsePanel *browse = frame->listBook->browse;
        std::vector<activeObject *> actives;
        frame->listBook->target->getActiveList(actives);
        frame->listBook->SetSelection(size_t(frame->listBook->FindPage(browse)));
        if (!actives.empty())
            browse->open(actives[0]->key);
        pump_until([&] { return browse->shown && browse->shown->loaded; });
        auto row_named = [&](const std::string &name) { return browse_row(browse, name); };
        long documents = row_named("Documents");
        if (documents >= 0) {
            browse_event(browse, wxEVT_LIST_ITEM_ACTIVATED, documents);
            pump_until([&] { return row_named("figures.txt") >= 0; });
        }
        for (const char *name : {"ledger.csv", "figures.txt"}) {
            long row = row_named(name);
            if (row < 0)
                continue;
            browse->list->Select(row);
            browse->list->Focus(row);
            browse->exportSelected();
            browse->list->Select(row, false);
        }
        long figures = row_named("figures.txt");
        if (figures >= 0)
            browse_event(browse, wxEVT_LIST_ITEM_SELECTED, figures);
        pump_until([&] {
            return browse->exports->GetItemCount() == 2 && !browse->previewData.empty() &&
                   frame->workBook->queue->getWorkCount() == 0;
        });
        // And the whole target hashed at the subject.
        browse->hashTarget();
        pump_until([&] { return browse->exports->GetItemCount() == 3 && frame->workBook->queue->getWorkCount() == 0; });
        shoot("main-browse");
        // The case log's records on the Output page.
        frame->workBook->SetSelection(0);
        frame->listBook->SetSelection(2);
        int sash = frame->splitter->GetSashPosition();
        frame->splitter->SetSashPosition(260);
        shoot("main-case-log");
        frame->splitter->SetSashPosition(sash);
        frame->listBook->SetSelection(1);

        {
            startManagerDialog dialog(frame);
            dialog.initializeDialog();
            shoot_dialog("start-coordinator", dialog);
        }
        {
            addSubjectDialog dialog(frame, frame);
            dialog.addresses->SetValue("10.0.0.5\n10.0.0.6:4000\n");
            shoot_dialog("add-subjects", dialog);
        }
        {
            subjectObject sample = *subject;
            sample.edition = "field";
            authenticateSubjectDialog dialog(frame, frame, &sample);
            shoot_dialog("authenticate-subject", dialog);
        }

        // The queue while the coordinator's parameters are regenerated: the
        // password is masked.
        vn_hooks.modal = [](wxDialog &dialog) {
            dialog.CallAfter([&dialog] {
                dynamic_cast<startManagerDialog &>(dialog).regenerate->SetValue(true);
                click(&dialog, ID_START_BUTTON);
            });
            return dialog.ShowModal();
        };
        menu(frame, ID_START_MANAGER);
        frame->workBook->SetSelection(1);
        shoot("main-queue", nullptr, 60ms);
        pump_until([&] { return frame->workBook->queue->getWorkCount() == 0; });
        frame->workBook->SetSelection(0);

        // Unmount again through the Target menu.
        vn_hooks.modal = [](wxDialog &dialog) {
            dialog.CallAfter([&dialog] {
                click(&dialog, ID_RIGHT_ALL);
                click(&dialog, ID_SELECT);
            });
            return dialog.ShowModal();
        };
        menu(frame, ID_UNMOUNT_ACTIVE);
        pump_until([&] {
            return frame->listBook->target->getActiveCount() == 0 && frame->workBook->queue->getWorkCount() == 0;
        });
        // Imaging (nothing mounted now): the dialog, then a real job per
        // subject, followed on the Images page until both have completed.
        {
            std::vector<targetObject *> listed;
            subjects->getTargetList(listed);  // the current rows, not those of before
            std::vector<std::string> names;
            for (targetObject *t : listed)
                names.push_back(t->name);
            subjectObject *selected = subjects->getSubjectSelected();
            imageTargetDialog dialog(frame, frame->coordUsername, frame->coordPassword, selected ? selected->url : "",
                                     names);
            dialog.caseNumber->SetValue("2026-117");
            dialog.evidenceNumber->SetValue("E-3");
            dialog.examinerName->SetValue("A. Examiner");
            dialog.uniqueDescription->SetValue("office workstation");
            dialog.target->SetSelection(0);
            dialog.hash->SetSelection(2);
            dialog.imageName->SetValue("case-2026-117-ws01");
            dialog.imageDirectory->SetValue(vn_wx(images));
            shoot_dialog("image-target", dialog);
        }
        frame->listBook->SetSelection(3);  // the jobs are followed from their start
        pump_until([&] { return frame->workBook->queue->getWorkCount() == 0; });
        for (int host = 0; host < 3; host++) {
            for (int row = 0; row < subjects->subjectList->GetItemCount(); row++)
                if (cell(subjects->subjectList, row, 1) == hosts[host])
                    subjects->subjectList->SelectRow(unsigned(row));
            subjects->clearTargetList();
            subjects->queryTargetList();
            frame->applySubjectMenu();
            pump_until([&] {
                return subjects->targetList->GetItemCount() > 0 && frame->workBook->queue->getWorkCount() == 0;
            });
            if (host == 2) {
                kill(agents[2], SIGKILL);
                waitpid(agents[2], nullptr, 0);
                agents[2] = -1;
            }
            std::string name = std::string("case-2026-117-ws0") + std::to_string(host + 1);
            vn_hooks.modal = [&, name](wxDialog &dialog) {
                dialog.CallAfter([&, name] {
                    auto &image = dynamic_cast<imageTargetDialog &>(dialog);
                    image.target->SetSelection(0);
                    image.hash->SetSelection(2);
                    image.caseNumber->SetValue("2026-117");
                    image.imageName->SetValue(vn_wx(name));
                    image.imageDirectory->SetValue(vn_wx(images));
                    click(&dialog, ID_IMAGE_START_BUTTON);
                });
                return dialog.ShowModal();
            };
            menu(frame, ID_IMAGE_TARGET);
        }
        frame->listBook->SetSelection(3);
        imagePanel *imagePage = frame->listBook->image;
        pump_until(
            [&] {
                std::vector<imageObject *> jobs;
                imagePage->getImageList(jobs);
                return jobs.size() == 3 && jobs[0]->completed() && jobs[1]->completed() && jobs[2]->status == "stopped";
            },
            std::chrono::seconds(120));
        shoot("main-images");
        // The subject that went away, offline on the Subjects page.
        frame->listBook->SetSelection(1);
        subjects->subjectList->UnselectAll();
        subjects->clearTargetList();
        pump_until(
            [&] {
                for (int row = 0; row < subjects->subjectList->GetItemCount(); row++)
                    if (cell(subjects->subjectList, row, 1) == hosts[2])
                        return cell(subjects->subjectList, row, 7) == "offline";
                return false;
            },
            std::chrono::seconds(60));
        shoot("main-subjects-offline");
        {
            std::vector<imageObject *> jobs;
            imagePage->getImageList(jobs);
            selectImageDialog dialog(frame, wxID_ANY, jobs);
            shoot_dialog("select-images", dialog);
        }
        // Deployment: two users; the first one's hosts in three states, as
        // the real deployment tool reports them.
        {
            deployPanel *page = frame->listBook->deploy;
            auto *unix_user = new userObject;
            unix_user->deployment = "ssh";
            unix_user->authentication = "key";
            unix_user->administrator = "sudo";
            unix_user->key_path = "/home/examiner/.ssh/id_ed25519";
            unix_user->username = "deployer";
            unix_user->password = "deployer password";
            unix_user->infinite_subject = "yes";
            auto *win_user = new userObject;
            win_user->deployment = "windows";
            win_user->authentication = "password";
            win_user->administrator = "domain";
            win_user->domain = "LAB";
            win_user->username = "admin";
            win_user->password = "admin password";
            page->addUser(unix_user);
            page->addUser(win_user);
            win_user->addHost("dc01");
            write_file(dir + "/id_ed25519", "key", 0600);
            unix_user->key_path = dir + "/id_ed25519";
            page->updateUser(unix_user);
            const char *hosts[][2] = {{"10.0.0.21:22", "{\"installed\": 1, \"started\": 1}"},
                                      {"10.0.0.22:22", "{\"installed\": 1, \"started\": 0}"},
                                      {"10.0.0.23:22", nullptr},
                                      {"10.0.0.24:22", ""}};
            for (auto &h : hosts) {
                std::string state = "/var/lib/varnel/ssh/" + std::string(h[0]);
                fs::create_directories(state);
                if (!h[1])
                    write_file(state + "/fail", "");
                else if (*h[1])
                    write_file(state + "/state", h[1]);
                unix_user->addHost(h[0]);
            }
            frame->refreshHosts(unix_user);
            frame->listBook->SetSelection(0);
            page->userList->SelectRow(0);
            page->updateHostList(unix_user);
            frame->applyDeployMenu();
            pump_until([&] { return !unix_user->locked; });
            unix_user->key_path = "/home/examiner/.ssh/id_ed25519";
            page->updateUser(unix_user);
            shoot("main-deploy");
            {
                addUserDialog dialog(frame);
                dialog.choose(ID_DEPLOYMENT_COMBO, "ssh");
                dialog.choose(ID_AUTHENTICATION_COMBO, "key");
                dialog.choose(ID_ADMINISTRATOR_COMBO, "su");
                dialog.keyPath->SetValue("/home/examiner/.ssh/id_ed25519");
                dialog.username->SetValue("deployer");
                dialog.rootPassword->SetValue("root password");
                dialog.infinite->SetValue(true);
                shoot_dialog("add-user", dialog);
            }
            {
                addHostDialog dialog(frame, false);
                dialog.hosts->SetValue("10.0.0.25\n10.0.0.26:2222\nlab-ws-07\n");
                shoot_dialog("add-hosts", dialog);
            }
            {
                std::vector<hostObject *> candidates = vn_deploy_candidates(*unix_user, false);
                selectHostDialog dialog(frame, wxID_ANY, candidates);
                shoot_dialog("select-hosts", dialog);
            }
        }

        vn_hooks = {};
        frame->Destroy();
        pump();
        app.OnExit();
    }
    for (pid_t agent : agents)
        if (agent > 0) {
            kill(agent, SIGTERM);
            waitpid(agent, nullptr, 0);
        }
    run(coord + " stop");
    fs::remove_all(dir);
    display.stop();
    return status;
}
