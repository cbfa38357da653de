// vn_exa's command line: usage, option errors, exit statuses, and the
// listings cache and active in their exact JSON and CSV forms.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_exa_fixture.h"

using namespace exa;

namespace {

const std::string BANNER = "Varnel Linux Examiner 8.0.0.57\n";

std::string pid_b64(pid_t pid)
{
    uint64_t value = uint64_t(pid);  // native byte order
    char *text = nullptr;
    uint64_t length = 0;
    vn_b64_encode_new_(&value, 8, &text, &length);
    std::string s(text, length);
    free(text);
    return s;
}

// The output of a shell command line, or "" when it failed.
std::string shell(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    return pclose(p) == 0 ? out : "";
}

// Standard error without the diagnostic lines that appear before the error
// log is routed (they go to standard error until then).
std::string without_diagnostics(const std::string &err)
{
    std::string kept;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("[syserr]: ", 0) != 0)
            kept += line + "\n";
    return kept;
}

pid_t dead_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int status;
    waitpid(pid, &status, 0);
    return pid;
}

class ExaCli : public ExaTest {};

}  // namespace

TEST_F(ExaCli, UsageAndOptionErrors)
{
    const std::string help = BANNER + "Consult manual page for addition details.\n"
                                      "vn_exa mount  -s <subject> -t <target> -m <mount-path> --daemon\n"
                                      "vn_exa mount  -s <subject> -t <target> -m <mount-path>\n"
                                      "vn_exa umount -s <subject> -t <target>\n"
                                      "vn_exa cache\n"
                                      "vn_exa cache  -s <subject>\n"
                                      "vn_exa cache  --json\n"
                                      "vn_exa cache  -s <subject> --json\n"
                                      "vn_exa active\n"
                                      "vn_exa active --json\n"
                                      "vn_exa stop   -s <subject>\n";
    const std::string parse = "Failed to parse command line arguments.\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"-h"}, 0, help, ""},
        {{"--help", "mount"}, 0, help, ""},
        {{}, 1, BANNER, "Missing command; specify -h or --help for available commands and usage.\n"},
        {{"list"}, 1, BANNER, "Invalid command -- list; specify -h or --help for available commands and usage.\n"},
        {{"mountpoint"}, 1, BANNER, "Missing -s,--subject argument.\n"},
        {{"mount", "-s", "h"}, 1, BANNER, "Missing -t,--target argument.\n"},
        {{"mount", "-s", "h", "-t", "d"}, 1, BANNER, "Missing -m,--path argument.\n"},
        {{"umount", "-t", "d"}, 1, BANNER, "Missing -s,--subject argument.\n"},
        {{"umount", "--subject", "h"}, 1, BANNER, "Missing -t,--target argument.\n"},
        {{"stop"}, 1, BANNER, "Missing -s,--subject argument.\n"},
        {{"mount", "-s", "a", "-s", "b"}, 1, "", parse},
        {{"mount", "-s", ""}, 1, "", parse},
        {{"mount", "--target"}, 1, "", "fuse: missing argument after `--target'\n" + parse},
        {{"cache", "extra"}, 1, "", parse},
        {{"mount", "-w", "5s"}, 1, "", parse},
        {{"mount", "--wait", "100"}, 1, BANNER, "Missing -s,--subject argument.\n"},
        {{"mount", "--bogus"}, 1, "", parse},
        {{"mount", "-o", "rw"}, 1, "", parse},
    };
    for (const auto &c : cases) {
        std::string line;
        for (const auto &a : c.args)
            line += a + " ";
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << line;
        EXPECT_EQ(r.out, c.out) << line;
        EXPECT_EQ(without_diagnostics(r.err), c.err) << line;
    }
    // -v shows the cause of a parse failure.
    Result verbose = run({"cache", "-v", "-s", "a", "-s", "b"});
    EXPECT_NE(verbose.err.find("failed to duplicate subject argument -- 'b'"), std::string::npos) << verbose.err;
    Result wait = run({"cache", "-v", "-w", "5s"});
    EXPECT_NE(wait.err.find("failed to convert wait argument to integer -- '5s'"), std::string::npos) << wait.err;
}

TEST_F(ExaCli, ConfigurationFileIsNeededUnlessGivenOnTheCommandLine)
{
    // A password on the command line is used as given: the file's is not read.
    ASSERT_TRUE(write_file("/var/lib/varnel/config", "{\"username\": \"u\", \"password\": \"not obfuscated!\"}"));
    Result given = run({"cache", "-p", "pw"});
    EXPECT_EQ(given.status, 1);
    EXPECT_EQ(given.err, "Subject list is empty.\n");
    Result needed = run({"cache"});
    EXPECT_EQ(needed.status, 1);
    EXPECT_EQ(without_diagnostics(needed.err), "Failed to load configuration file.\n");
    EXPECT_NE(needed.err.find("failed to load password -- /var/lib/varnel/config"), std::string::npos);

    ASSERT_EQ(unlink("/var/lib/varnel/config"), 0);
    Result help = run({"-h"});
    EXPECT_EQ(help.status, 1);
    EXPECT_EQ(help.out, "");
    EXPECT_EQ(without_diagnostics(help.err), "Failed to load configuration file.\n");
    Result elsewhere = run({"-h", "-c", dir.file("missing.json")});
    EXPECT_EQ(elsewhere.status, 1);
    EXPECT_EQ(without_diagnostics(elsewhere.err), "Failed to load configuration file.\n");
}

TEST_F(ExaCli, MountExitStatuses)
{
    make_image(1 << 20);
    ASSERT_NO_FATAL_FAILURE(start_agent());
    ASSERT_NO_FATAL_FAILURE(register_agent());
    const std::string url = "127.0.0.1:" + std::to_string(agent.port()) + "/subject";

    // 3: the subject refuses the login; in the background no progress line
    // reaches the command.
    for (bool daemon : {false, true}) {
        std::vector<std::string> args = {"mount", "-s", host, "-t", "disk0", "-m", mount_base, "-p", "wrong"};
        if (daemon)
            args.push_back("-d");
        Result r = run(args);
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        if (daemon) {
            EXPECT_EQ(r.out, BANNER);
        } else {
            EXPECT_NE(r.err.find("Failed to log into subject -- examiner @ " + url + ".\n"), std::string::npos)
                << r.err;
        }
        // The background process cleans up just after it reported.
        EXPECT_TRUE(eventually([&] { return !exists(mount_base + "/" + host); }))
            << "the mount directories are removed again";
    }

    // 6: no such target on the subject.
    Result none = run({"mount", "-s", host, "-t", "nosuch", "-m", mount_base});
    EXPECT_EQ(none.status, 6) << none.err;
    EXPECT_NE(none.err.find("Failed to find target -- nosuch.\n"), std::string::npos) << none.err;

    // 9: a live process serves the target already.
    vt::ExaminerStandIn examiner;
    ASSERT_NO_FATAL_FAILURE(write_records(UUID, 1, examiner.pid(), "/somewhere"));
    Result live = run({"mount", "-s", host, "-t", "disk0", "-m", mount_base, "-d"});
    EXPECT_EQ(live.status, 9);
    EXPECT_EQ(live.out, BANNER);
    EXPECT_EQ(live.err, "Target disk0 is already mounted.\n");

    // 9: the mount point holds a file (background: the code comes back).
    ASSERT_NO_FATAL_FAILURE(write_records(UUID, 1, dead_pid(), "/stale"));  // a stale record blocks nothing
    std::filesystem::create_directories(mount_point());
    ASSERT_TRUE(write_file(mount_point() + "/left", "x"));
    Result busy = run({"mount", "-s", host, "-t", "disk0", "-m", mount_base, "-d"});
    EXPECT_EQ(busy.status, 9) << busy.out << busy.err;
    EXPECT_EQ(read_file(mount_point() + "/left"), "x");
    std::filesystem::remove_all(mount_base);

    // 10: an unknown subject.
    Result unknown = run({"mount", "-s", "nosuch", "-t", "disk0", "-m", mount_base});
    EXPECT_EQ(unknown.status, 10);
    EXPECT_EQ(unknown.err, "Subject nosuch does not exist.\n");
    Result stop = run({"stop", "-s", "nosuch"});
    EXPECT_EQ(stop.status, 10);
    EXPECT_EQ(stop.err, "Failed to find subject -- nosuch\n");

    // With the stale record the mount works, by URL as well as by name.
    std::string point = mount_point();
    mount_points.push_back(point);
    Result ok = run({"mount", "-s", url, "-t", "disk0", "-m", mount_base, "-d", "-p", PASSWORD});
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    // The password given on the command line does not stay visible in the
    // serving process's arguments.
    std::string cmdline = read_file("/proc/" + std::to_string(serving_pid()) + "/cmdline");
    EXPECT_NE(cmdline.find("disk0"), std::string::npos);
    EXPECT_EQ(cmdline.find(PASSWORD), std::string::npos);
    EXPECT_EQ(ok.out, BANNER + "Connected to subject " + url + ".\nConnected to target disk0.\nExported target on " +
                          point +
                          ".\nExaminer worker is online and running in  the background.\n"
                          "Exclude -d,--daemon on command line to run in foreground.\n");
    EXPECT_EQ(sha256_file(point + "/disk0"), sha256_file(image));
    EXPECT_EQ(run({"umount", "-s", url, "-t", "disk0"}).status, 0);

    // 2: nobody answers at the subject's address.
    agent.stop(SIGKILL);
    for (bool daemon : {false, true}) {
        std::vector<std::string> args = {"mount", "-s", host, "-t", "disk0", "-m", mount_base};
        if (daemon)
            args.push_back("-d");
        Result r = run(args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        if (!daemon) {
            EXPECT_NE(r.err.find("Failed to connect to subject -- examiner @ " + url + ".\n"), std::string::npos)
                << r.err;
        }
    }
}

TEST_F(ExaCli, HostNamesFromTheCacheCannotLeaveTheMountPath)
{
    // The host name is the subject's word; it names a directory below the
    // mount path and nothing else.
    const struct {
        std::string uuid;
        std::string host;
        int port;
    } subjects[] = {
        {"00000000-0000-4000-8000-000000000001", "..", 5901},
        {"00000000-0000-4000-8000-000000000002", "../escaped", 5902},
        {"00000000-0000-4000-8000-000000000003", "a/b", 5903},
    };
    std::filesystem::create_directories(mount_base);
    for (const auto &s : subjects) {
        ASSERT_NO_FATAL_FAILURE(write_cache(s.uuid, s.host, s.port, {target_json("disk0", 1, 512, 8)}));
        std::string url = "127.0.0.1:" + std::to_string(s.port) + "/subject";
        Result r = run({"mount", "-s", url, "-t", "disk0", "-m", mount_base});
        EXPECT_EQ(r.status, 1) << s.host << r.err;
        EXPECT_TRUE(std::filesystem::is_empty(mount_base)) << s.host;
        EXPECT_FALSE(exists(dir.file("escaped"))) << s.host;
        EXPECT_FALSE(exists(dir.file("disk0"))) << s.host;
    }
}

TEST_F(ExaCli, AnAmbiguousSubjectIsRefusedListingItsCandidatesOnce)
{
    ASSERT_NO_FATAL_FAILURE(
        write_cache("00000000-0000-4000-8000-000000000011", "twin", 5911, {target_json("disk0", 1, 512, 8)}));
    ASSERT_NO_FATAL_FAILURE(
        write_cache("00000000-0000-4000-8000-000000000012", "twin", 5912, {target_json("disk0", 1, 512, 8)}));
    Result r = run({"mount", "-s", "twin", "-t", "disk0", "-m", mount_base});
    EXPECT_EQ(r.status, 10) << r.err;
    const std::string line = "Subject twin is ambiguous; it names 2 subjects: ";
    size_t first = r.err.find(line);
    ASSERT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line, first + 1), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("does not exist"), std::string::npos) << r.err;
}

TEST_F(ExaCli, TheTwentyFifthMountIsRefused)
{
    std::vector<std::string> targets;
    for (int i = 1; i <= 24; i++)
        targets.push_back(target_json("d" + std::to_string(i), uint64_t(i), 512, 8));
    ASSERT_NO_FATAL_FAILURE(write_cache(UUID, host, 1, targets));
    vt::ExaminerStandIn examiner;
    for (int i = 1; i <= 23; i++)
        ASSERT_NO_FATAL_FAILURE(write_records(UUID, uint64_t(i), examiner.pid(), "/m/" + std::to_string(i)));
    // 23 mounted: the limit is not reached (the subject is then contacted).
    Result below = run({"mount", "-s", host, "-t", "d24", "-m", mount_base, "-w", "5000"});
    EXPECT_EQ(below.status, 2) << below.err;
    ASSERT_NO_FATAL_FAILURE(write_records(UUID, 24, examiner.pid(), "/m/24"));
    Result r = run({"mount", "-s", host, "-t", "d24", "-m", mount_base});
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.out, BANNER);
    EXPECT_EQ(r.err, "Exceeded the maximum number of fuse filesystems allowed.\n");
}

TEST_F(ExaCli, ListingsInJsonAndCsv)
{
    // Empty cache: nothing on standard output, status 1.
    for (auto args : std::vector<std::vector<std::string>>{{"cache"}, {"cache", "--json"}}) {
        Result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Subject list is empty.\n");
    }
    for (auto args : std::vector<std::vector<std::string>>{{"active"}, {"active", "--json"}}) {
        Result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Active target list is empty.\n");
    }

    ASSERT_NO_FATAL_FAILURE(
        write_cache(UUID, host, 5682, {target_json("disk0", 1, 512, 2048), target_json("disk1", 7, 4096, 10)}));
    const std::string uuid2 = "0a1b2c3d-0000-4000-8000-00000000abcd";
    ASSERT_NO_FATAL_FAILURE(write_cache(uuid2, "host2", 5683, {}, "10.0.0.9"));
    vt::ExaminerStandIn examiner;
    pid_t pid = examiner.pid();
    ASSERT_NO_FATAL_FAILURE(write_records(UUID, 7, pid, "/mnt/x/host1/disk1"));
    const std::string p = std::to_string(pid);
    const std::string seconds_b64 = b64_u64(133000000000000000ULL);

    auto subject_json = [&](const std::string &indent, bool raw, const std::string &targets) {
        return indent + "{\n" + indent + "    \"address\": \"127.0.0.1\",\n" + indent +
               "    \"hostname\": \"host1\",\n" + indent + "    \"path\": \"/subject\",\n" + indent +
               "    \"platform\": \"Linux 6.1\",\n" + indent + "    \"port\": \"5682\",\n" + indent +
               "    \"seconds\": \"" + (raw ? seconds_b64 : std::string("133000000000000000")) + "\",\n" + indent +
               "    \"subject_type\": " + (raw ? "6" : "\"lin\"") + ",\n" + targets + indent + "    \"time\": null,\n" +
               indent + "    \"uuid\": \"" + UUID + "\",\n" + indent + "    \"version\": \"0.1\"\n" + indent + "}";
    };
    auto disk1_json = [&](const std::string &indent, bool raw) {
        return indent + "{\n" + indent + "    \"block_count\": \"" + (raw ? b64_u64(10) : "10") + "\",\n" + indent +
               "    \"block_size\": 4096,\n" + indent + "    \"id\": 7,\n" + indent +
               "    \"mount_path\": \"/mnt/x/host1/disk1\",\n" + indent + "    \"name\": \"disk1\",\n" + indent +
               "    \"pid\": \"" + (raw ? pid_b64(pid) : p) + "\",\n" + indent + "    \"type\": 1\n" + indent + "}";
    };

    // cache: the subjects, in the order the cache directory lists them.
    Result csv = run({"cache"});
    EXPECT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.err, "");
    const std::string row1 = "\"host1\",\"Linux 6.1\",\"127.0.0.1:5682/subject\",\"0.1\"\n";
    const std::string row2 = "\"host2\",\"Linux 6.1\",\"10.0.0.9:5683/subject\",\"0.1\"\n";
    EXPECT_TRUE(csv.out == "name,platform,url,version\n" + row1 + row2 ||
                csv.out == "name,platform,url,version\n" + row2 + row1)
        << csv.out;

    // cache -s: one subject's targets with their mount state, by host name,
    // URL or address.
    for (const std::string &filter :
         {std::string("host1"), std::string("127.0.0.1:5682/subject"), std::string("127.0.0.1")}) {
        Result targets = run({"cache", "-s", filter});
        EXPECT_EQ(targets.status, 0) << filter;
        EXPECT_EQ(targets.out, "name,block_size,block_count,pid,mount_path\n"
                               "\"disk0\",\"512\",\"2048\",\"0\",\"\"\n"
                               "\"disk1\",\"4096\",\"10\",\"" +
                                   p + "\",\"/mnt/x/host1/disk1\"\n")
            << filter;
    }
    const std::string disk0_readable = "        {\n"
                                       "            \"block_count\": \"2048\",\n"
                                       "            \"block_size\": 512,\n"
                                       "            \"id\": 1,\n"
                                       "            \"name\": \"disk0\",\n"
                                       "            \"type\": 1\n"
                                       "        }";
    Result tj = run({"cache", "-s", "host1", "--json"});
    EXPECT_EQ(tj.status, 0);
    EXPECT_EQ(tj.out,
              "{\n    \"targets\": [\n" + disk0_readable + ",\n" + disk1_json("        ", false) + "\n    ]\n}");
    Result tr = run({"cache", "-s", "host1", "-j", "-r"});
    EXPECT_EQ(tr.status, 0);
    EXPECT_NE(tr.out.find("\"block_count\": \"" + b64_u64(2048) + "\""), std::string::npos) << tr.out;
    EXPECT_NE(tr.out.find(disk1_json("        ", true)), std::string::npos) << tr.out;

    Result empty = run({"cache", "-s", "host2"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "Subject host2 target list is empty.\n");
    Result unknown = run({"cache", "-s", "host9", "--json"});
    EXPECT_EQ(unknown.status, 10);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "Subject host9 does not exist.\n");

    // active: only subjects with mounted targets, only those targets.
    Result acsv = run({"active"});
    EXPECT_EQ(acsv.status, 0);
    EXPECT_EQ(acsv.out, "name,platform,url,version,name,block_size,block_count,pid,mount_path\n"
                        "\"host1\",\"Linux 6.1\",\"127.0.0.1:5682/subject\",\"0.1\",\"disk1\",\"4096\",\"10\",\"" +
                            p + "\",\"/mnt/x/host1/disk1\"\n");
    auto targets_member = [&](bool raw) {
        return std::string("            \"targets\": [\n") + disk1_json("                ", raw) + "\n            ],\n";
    };
    Result aj = run({"active", "--json"});
    EXPECT_EQ(aj.status, 0);
    EXPECT_EQ(aj.out,
              "{\n    \"subjects\": [\n" + subject_json("        ", false, targets_member(false)) + "\n    ]\n}");
    Result ar = run({"active", "--json", "--raw"});
    EXPECT_EQ(ar.status, 0);
    EXPECT_EQ(ar.out, "{\n    \"subjects\": [\n" + subject_json("        ", true, targets_member(true)) + "\n    ]\n}");

    // A record of a process that is gone does not count.
    ASSERT_NO_FATAL_FAILURE(write_records(UUID, 7, dead_pid(), "/mnt/x/host1/disk1"));
    Result stale = run({"active"});
    EXPECT_EQ(stale.status, 1);
    EXPECT_EQ(stale.out, "");

    // cache --json lists both subjects (readable and raw forms).
    Result sj = run({"cache", "--json"});
    EXPECT_EQ(sj.status, 0);
    EXPECT_NE(sj.out.find(subject_json("        ", false, "")), std::string::npos) << sj.out;
    EXPECT_NE(sj.out.find("\"hostname\": \"host2\""), std::string::npos);
    Result sr = run({"cache", "--json", "--raw"});
    EXPECT_NE(sr.out.find(subject_json("        ", true, "")), std::string::npos) << sr.out;
}

TEST_F(ExaCli, SleuthKitSeesTheSameDiskThroughTheMount)
{
    if (shell("command -v fls && command -v mmls && command -v mke2fs").empty())
        GTEST_SKIP() << "The Sleuth Kit or mke2fs is not installed";
    // A partitioned disk with an ext2 file system holding a few files.
    std::string files = dir.file("files");
    std::filesystem::create_directories(files + "/docs");
    ASSERT_TRUE(write_file(files + "/readme.txt", "evidence\n"));
    ASSERT_TRUE(write_file(files + "/docs/report.bin", random_bytes(70000, 3)));
    std::string fs = dir.file("fs.img");
    ASSERT_FALSE(shell("mke2fs -q -F -t ext2 -d '" + files + "' '" + fs + "' 4M && echo ok").empty());
    // One Linux partition from sector 2048 in a DOS partition table.
    std::string disk(6 << 20, '\0');
    std::string body = read_file(fs);
    ASSERT_EQ(body.size(), size_t(4 << 20));
    disk.replace(2048 * 512, body.size(), body);
    unsigned char *entry = reinterpret_cast<unsigned char *>(disk.data()) + 446;
    entry[4] = 0x83;
    auto le32 = [](unsigned char *p, uint32_t v) {
        for (int i = 0; i < 4; i++)
            p[i] = uint8_t(v >> (8 * i));
    };
    le32(entry + 8, 2048);
    le32(entry + 12, uint32_t(body.size() / 512));
    disk[510] = char(0x55);
    disk[511] = char(0xAA);
    ASSERT_TRUE(write_file(image, disk));
    ASSERT_NO_FATAL_FAILURE(start_agent());
    ASSERT_NO_FATAL_FAILURE(register_agent());
    std::string point = mount_background();
    std::string remote = point + "/disk0";

    std::string mm_image = shell("mmls '" + image + "'");
    std::string mm_remote = shell("mmls '" + remote + "'");
    ASSERT_NE(mm_image, "");
    EXPECT_EQ(mm_remote, mm_image);
    std::string fls_image = shell("fls -r -o 2048 '" + image + "'");
    std::string fls_remote = shell("fls -r -o 2048 '" + remote + "'");
    ASSERT_NE(fls_image.find("readme.txt"), std::string::npos) << fls_image;
    EXPECT_EQ(fls_remote, fls_image);
}
