// The window-free logic of the Browse page and the case log: vn_fs output
// into rows, the texts shown, previews, command lines, the bounded runner,
// which commands are steps of the case and the records written for them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "vn_aux.h"
#include "vn_browse_model.h"
#include "vn_misc.h"
#include "vn_work.h"

namespace {

namespace fs = std::filesystem;

class Diagnostics : public vt::LogCapture {
public:
    Diagnostics() { start(); }
    std::string text() { return all(); }
};

vn_json_obj *decode(const std::string &text)
{
    vn_json_obj *json = nullptr;
    EXPECT_EQ(vn_json_obj_decode(&json, text.c_str(), text.size() + 1), 0) << text;
    return json;
}

// A buffer as the runner hands it over: the output and one NUL.
struct Output {
    explicit Output(const std::string &text)
    {
        vn_buffer_init(&buffer, 16);
        vn_buffer_write(buffer, text.data(), text.size());
        vn_buffer_write(buffer, "", 1);
    }
    ~Output() { vn_buffer_deit(&buffer); }
    vn_buffer *buffer = nullptr;
};

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string member(vn_json_obj *json, const char *key)
{
    const char *text = nullptr;
    uint64_t length = 0;
    return vn_json_obj_get_string(json, key, &text, &length) ? std::string("<none>") : std::string(text, length);
}

// ------------------------------------------------------------ file rows

// What `vn_fs ls --json` prints: a file, a deleted one, a name that is not
// UTF-8, a directory, a volume without times, an element that is no object.
const char *LISTING = R"({"entries": [
  {"name": "a.txt", "inode": 12, "type": "file", "size": 6, "allocated": true,
   "modified": "2026-05-01T10:00:00Z", "accessed": "2026-05-02T10:00:00Z",
   "changed": "2026-05-03T10:00:00Z", "created": "2026-05-04T10:00:00Z"},
  {"name": "del.txt", "inode": 13, "type": "file", "size": 1536, "allocated": false,
   "modified": "2026-05-01T10:00:00Z", "accessed": null, "changed": null, "created": null},
  {"name": "not\ufffdutf8", "name_hex": "6e6f74ff75746638", "inode": 15, "type": "file", "size": 3,
   "allocated": true},
  {"name": "dir", "inode": 14, "type": "directory", "size": 1024, "allocated": true},
  "not an object",
  {"name": "../../etc/passwd", "inode": 99, "type": "virtual directory", "size": 3221225472}
]})";

TEST(BrowseRows, EntriesOfAListingBecomeRowsWithTheirTexts)
{
    vn_json_obj *json = decode(LISTING);
    std::vector<vn_fs_entry> rows;
    ASSERT_EQ(vn_fs_entries_load(json, rows), 0);
    vn_json_obj_deit(&json);
    struct {
        const char *label;
        std::string name_cell, name_hex, size_cell;
        uint64_t bytes, inode;
        bool directory;
        std::string modified, accessed, export_name;
    } cases[] = {
        {"a file", "a.txt", "", "6 B", 6, 12, false, "2026-05-01T10:00:00Z", "2026-05-02T10:00:00Z", "12-a.txt"},
        {"a deleted file is marked", "del.txt (deleted)", "", "1.5 KiB", 1536, 13, false, "2026-05-01T10:00:00Z", "",
         "13-del.txt"},
        {"a name that is not UTF-8 keeps its bytes", "not\xef\xbf\xbdutf8", "6e6f74ff75746638", "3 B", 3, 15, false, "",
         "", "15-not___utf8"},
        {"a directory", "dir", "", "1.0 KiB", 1024, 14, true, "", "", "14-dir"},
        {"a name that would leave the case directory cannot", "../../etc/passwd", "", "3.0 GiB", 3221225472, 99, true,
         "", "", "99-.._.._etc_passwd"},
    };
    ASSERT_EQ(rows.size(), std::size(cases));
    for (size_t i = 0; i < rows.size(); i++) {
        const auto &c = cases[i];
        const vn_fs_entry &e = rows[i];
        EXPECT_EQ(vn_fs_name_text(e), c.name_cell) << c.label;
        EXPECT_EQ(e.name_hex, c.name_hex) << c.label;
        EXPECT_EQ(vn_binary_size_text(e.size), c.size_cell) << c.label;
        EXPECT_EQ(e.size, c.bytes) << c.label;
        EXPECT_EQ(e.inode, c.inode) << c.label;
        EXPECT_EQ(e.directory(), c.directory) << c.label;
        EXPECT_EQ(e.modified, c.modified) << c.label;
        EXPECT_EQ(e.accessed, c.accessed) << c.label;
        EXPECT_EQ(vn_fs_export_name(e), c.export_name) << c.label;
        EXPECT_EQ(vn_fs_export_name(e).find('/'), std::string::npos) << c.label;
    }
    EXPECT_FALSE(rows[1].allocated);
    EXPECT_TRUE(rows[4].allocated);  // no "allocated": listed as allocated
}

TEST(BrowseRows, PartitionsAndListingsWithoutTheirArrays)
{
    vn_json_obj *json = decode(R"J({"type": "dos", "sector_size": 512, "partitions": [
      {"address": 0, "start": 0, "length": 1, "description": "Primary Table (#0)", "kind": "meta"},
      {"address": 2, "start": 2048, "length": 32768, "description": "Win95 FAT32 (0x0c)", "kind": "allocated"}]})J");
    std::vector<vn_fs_part> parts;
    ASSERT_EQ(vn_fs_parts_load(json, parts), 0);
    vn_json_obj_deit(&json);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].start, 2048u);
    EXPECT_EQ(parts[1].length, 32768u);
    EXPECT_EQ(parts[1].kind, "allocated");
    EXPECT_EQ(parts[1].description, "Win95 FAT32 (0x0c)");

    Diagnostics d;
    json = decode(R"({"entries": "nothing"})");
    std::vector<vn_fs_entry> rows;
    EXPECT_NE(vn_fs_entries_load(json, rows), 0);
    EXPECT_NE(vn_fs_parts_load(json, parts), 0);
    vn_json_obj_deit(&json);
    EXPECT_TRUE(rows.empty());
    EXPECT_NE(d.text().find("failed to get entries array"), std::string::npos) << d.text();
    EXPECT_NE(d.text().find("failed to get partitions array"), std::string::npos) << d.text();
}

TEST(BrowseRows, BinarySizeTexts)
{
    struct {
        uint64_t bytes;
        const char *text;
    } cases[] = {{0, "0 B"},
                 {1023, "1023 B"},
                 {1024, "1.0 KiB"},
                 {1536, "1.5 KiB"},
                 {1048576, "1.0 MiB"},
                 {1099511627776ull * 3, "3.0 TiB"},
                 {1099511627776ull * 4096, "4096.0 TiB"}};
    for (const auto &c : cases)
        EXPECT_EQ(vn_binary_size_text(c.bytes), c.text) << c.bytes;
}

TEST(BrowsePreview, TextAndHexForms)
{
    std::string data = std::string("line one\n\ttab\x01\x7f\xc3\xa9", 17);
    EXPECT_EQ(vn_preview_text(data), std::string("line one\n\ttab..\xc3\xa9", 17));
    std::string hex = vn_preview_hex(data);
    EXPECT_EQ(hex, "00000000  6c 69 6e 65 20 6f 6e 65 0a 09 74 61 62 01 7f c3  line one..tab...\n"
                   "00000010  a9" +
                       std::string(15 * 3 + 2, ' ') + ".\n");
    EXPECT_EQ(vn_preview_hex(""), "");
}

// ------------------------------------------------------------ commands

TEST(BrowseCommands, EveryValueIsEscapedAndThePreviewIsBounded)
{
    const std::string tool = vn_escape("/opt/my tools/vn_fs");
    const std::string file = "/mnt/lab host/disk0/disk0'$(x)";
    struct {
        vn_command command;
        std::vector<std::string> words;
        uint64_t limit;
    } cases[] = {
        {vn_cmd::fs_parts(tool, file), {"/opt/my tools/vn_fs", "parts", "--json", file}, 0},
        {vn_cmd::fs_ls(tool, file, 2048, true, 0), {"/opt/my tools/vn_fs", "ls", "--json", file, "-o", "2048"}, 0},
        {vn_cmd::fs_ls(tool, file, 0, false, 14),
         {"/opt/my tools/vn_fs", "ls", "--json", file, "-o", "0", "-i", "14"},
         0},
        {vn_cmd::fs_preview(tool, file, 34816, 12),
         {"/opt/my tools/vn_fs", "cat", file, "-o", "34816", "-i", "12"},
         VN_PREVIEW_LIMIT},
        {vn_cmd::fs_export(tool, file, 0, 12, "/cases/c 1/12-a.txt"),
         {"/opt/my tools/vn_fs", "export", "--json", file, "-o", "0", "-i", "12", "/cases/c 1/12-a.txt"},
         0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vn_command_words(c.command.line), c.words) << c.command.line;
        EXPECT_EQ(c.command.display, vn_unescape(c.command.line));
        EXPECT_EQ(c.command.limit, c.limit) << c.command.line;
    }
    // The shell sees the same words.
    vn_buffer *out = nullptr;
    vn_buffer_init(&out, 64);
    std::string line = "printf '[%s]' " + vn_escape(file) + " " + vn_escape("a b");
    ASSERT_EQ(vn_popen_buffer(line.c_str(), out, 10), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out->data)), "[" + file + "][a b]");
    vn_buffer_deit(&out);
}

TEST(BrowseCommands, ABoundedCommandKeepsItsFirstBytesAndIsEnded)
{
    struct {
        const char *label;
        const char *line;
        uint64_t limit;
        size_t kept;
        bool success;
    } cases[] = {
        {"endless output stops at the limit", "yes 0123456789abcdef", 65536, 65536, true},
        {"shorter output is all kept", "printf abc", 65536, 3, true},
        {"a failure shorter than the limit keeps its status", "printf abc; exit 3", 65536, 3, false},
        {"a command that ignores SIGPIPE is still ended", "trap '' PIPE; while :; do printf x; done", 10, 10, true},
    };
    for (const auto &c : cases) {
        vn_buffer *out = nullptr;
        vn_buffer_init(&out, 64);
        auto start = std::chrono::steady_clock::now();
        int status = vn_popen_buffer_limit(c.line, out, 10, c.limit);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.label;
        EXPECT_EQ(status == 0, c.success) << c.label;
        EXPECT_EQ(out->length, c.kept + 1) << c.label;  // and the NUL
        vn_buffer_deit(&out);
    }
}

// ------------------------------------------------------------- case log

const vn_case_tools TOOLS = {vn_escape("/opt/my tools/vn_exa"), vn_escape("/bin/vn_ace"), vn_escape("/bin/vn_img"),
                             vn_escape("/bin/vn_ssh"),          vn_escape("/bin/vn_win"), vn_escape("/bin/vn_fs")};

TEST(CaseLog, WhichCommandsAreStepsOfTheCase)
{
    struct {
        std::string line;
        bool step;
        std::string action, subject, target, job;
    } cases[] = {
        {TOOLS.exa + " mount -s " + vn_escape("10.0.0.5:3262/sub") + " -t disk0 -m " + vn_escape("/mnt/a b") + " -d",
         true, "mount", "10.0.0.5:3262/sub", "disk0", ""},
        {TOOLS.ace + " umount -s x:1/s -t sda", true, "unmount", "x:1/s", "sda", ""},
        {TOOLS.exa + " stop -s x:1/s", true, "stop", "x:1/s", "", ""},
        {TOOLS.ace + " add -s 10.0.0.9:5682/subject -u u -p secret", true, "subject add", "10.0.0.9:5682/subject", "",
         ""},
        {TOOLS.img + " start -c " + vn_escape("/var/lib/varnel/image/job 1.json") + " -d -v", true, "image start", "",
         "", "/var/lib/varnel/image/job 1.json"},
        {TOOLS.img + " stop -n job1", true, "image stop", "", "", "job1"},
        {TOOLS.ssh + " install -s host1 -u root -p pw", true, "deploy install", "host1", "", ""},
        {TOOLS.win + " start -s host2 -u a -p b", true, "deploy start", "host2", "", ""},
        {TOOLS.fs + " export --json " + vn_escape("/mnt/labhost/disk0/disk0") + " -o 0 -i 12 " + vn_escape("/c/12-a"),
         true, "export", "labhost", "disk0", ""},
        {TOOLS.exa + " hash -s " + vn_escape("10.0.0.5:3262/sub") + " -t disk0 --json", true, "hash",
         "10.0.0.5:3262/sub", "disk0", ""},
        // Listings, previews and markers are no steps.
        {TOOLS.exa + " cache --json", false, "", "", "", ""},
        {TOOLS.exa + " active --json", false, "", "", "", ""},
        {TOOLS.img + " status --json", false, "", "", "", ""},
        {TOOLS.ssh + " status --json -s host1", false, "", "", "", ""},
        {TOOLS.fs + " cat x -o 0 -i 12", false, "", "", "", ""},
        {"echo \"refresh graphical interface\"", false, "", "", "", ""},
        // Another program whose path begins like a tool's is not that tool.
        {vn_escape("/opt/my tools/vn_exa2") + " mount -s a -t b -m c", false, "", "", "", ""},
    };
    for (const auto &c : cases) {
        vn_case_step step;
        ASSERT_EQ(vn_case_step_of(c.line, TOOLS, step), c.step) << c.line;
        if (!c.step)
            continue;
        EXPECT_EQ(step.action, c.action) << c.line;
        EXPECT_EQ(step.subject, c.subject) << c.line;
        EXPECT_EQ(step.target, c.target) << c.line;
        EXPECT_EQ(step.job, c.job) << c.line;
    }
}

TEST(CaseLog, ReasonsOfFailures)
{
    EXPECT_EQ(vn_case_reason(256, "Mounting...\nFailed to connect to subject -- x.\n\n"),
              "Failed to connect to subject -- x.");
    EXPECT_EQ(vn_case_reason(256, ""), "exit status 256");
    EXPECT_EQ(vn_case_reason(1, std::string(1000, 'e')).size(), 300u);
}

TEST(CaseLog, ImagingJobsThatEndOrAreVerifiedAreSteps)
{
    auto job = [](const char *status, const char *error, const char *verification) {
        auto image = std::make_unique<imageObject>();
        image->status = status;
        image->error = error;
        image->verification = verification;
        return image;
    };
    struct {
        const char *label;
        const char *before;  // status before, or null: not shown before
        const char *verified_before;
        std::unique_ptr<imageObject> now;
        bool first;
        std::vector<std::pair<std::string, std::string>> steps;  // action, result
    } cases[] = {
        {"a running job is no step", "running", "", job("running", "", ""), false, {}},
        {"a job that completes and verifies",
         "running",
         "",
         job("completed", "", "verified"),
         false,
         {{"image end", "success"}, {"image verify", "success"}}},
        {"a job that stops says why",
         "running",
         "",
         job("stopped", "the subject could not be reached", ""),
         false,
         {{"image end", "stopped: the subject could not be reached"}}},
        {"a mismatch is the tool's words",
         "completed",
         "",
         job("completed", "", "mismatch md5"),
         false,
         {{"image verify", "mismatch md5"}}},
        {"nothing changed", "completed", "verified", job("completed", "", "verified"), false, {}},
        {"a job first seen already ended", nullptr, "", job("completed", "", ""), false, {{"image end", "success"}}},
        {"the first listing records nothing", nullptr, "", job("completed", "", "verified"), true, {}},
    };
    for (auto &c : cases) {
        imageObject before;
        std::map<std::string, imageObject *> shown;
        if (c.before) {
            before.status = c.before;
            before.verification = c.verified_before;
            shown["job1"] = &before;
        }
        vn_object_map<imageObject> fresh;
        fresh["job1"] = std::move(c.now);
        std::vector<std::pair<std::string, std::string>> steps;
        for (const auto &observed : vn_image_case_steps(shown, fresh, c.first)) {
            EXPECT_EQ(observed.step.job, "job1") << c.label;
            steps.emplace_back(observed.step.action, observed.result);
        }
        EXPECT_EQ(steps, c.steps) << c.label;
    }
}

class CaseLogFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("vn-case-log-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir + "/case");
        config = dir + "/config";
        std::ofstream(config) << R"({"username": "jdoe", "password": "x", "port": ":5682/coord"})";
        log.configure(TOOLS, config);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string complete(const std::string &line, int status, const std::string &output)
    {
        Output out(output);
        std::string shown;
        EXPECT_EQ(log.complete(line, status, out.buffer, &shown), 0);
        return shown;
    }
    std::string dir, config;
    vn_case_log log;
};

TEST_F(CaseLogFiles, EveryStepIsOneJsonLineWithDateExaminerSubjectTargetAndResult)
{
    const std::string mount = TOOLS.exa + " mount -s a:1/s -t disk0 -m /mnt -d";
    // Before a case directory is chosen the records wait for it.
    std::string first = complete(mount, 0, "Exported target on /mnt/a/disk0\n");
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(complete(TOOLS.exa + " active --json", 0, "{}"), "");
    ASSERT_EQ(log.setDirectory(dir + "/case"), 0);
    const std::string file = dir + "/case/case-log.jsonl";
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    std::string failed =
        complete(TOOLS.ace + " umount -s a:1/s -t disk0", 256, "Unmounting...\nTarget is not mounted -- disk0.\n");
    EXPECT_EQ(vn_case_summary(failed).find("not mounted"), std::string::npos) << "the output shows the reason";
    // A step skipped after a failure it depended on: no output, not even the NUL.
    vn_buffer *none = nullptr;
    vn_buffer_init(&none, 16);
    std::string skipped;
    log.complete(TOOLS.ssh + " start -s h1 -u u -p p", 256, none, &skipped);
    vn_buffer_deit(&none);
    log.name("/mnt/a/disk0/disk0", "a:1/s", "disk0");
    std::ofstream(dir + "/job 1.json") << R"({"varnel": {"subject": "b:2/s", "target": "sdb", "username": "u"}})";
    complete(TOOLS.img + " start -c " + vn_escape(dir + "/job 1.json") + " -d -v", 0, "Started imaging job j.\n");
    complete(TOOLS.fs + " export --json /mnt/a/disk0/disk0 -o 0 -i 12 /c/12-a.txt", 0,
             R"({"dest": "/c/12-a.txt", "size": 6, "sha256": "5891b5b5", "md5": "b1946ac9", "sha1": "f572d396",
                 "inode": 12, "offset": 0, "image": "/mnt/a/disk0/disk0"})");
    // A whole-target hash keeps the digests the agent computed.
    std::string hashed = complete(TOOLS.exa + " hash -s a:1/s -t disk0 --json", 0,
                                  R"({"length": 1048576, "md5": "m5", "offset": 0, "seconds": 0.5, "sha1": "s1",
                                      "sha256": "s256"})");
    EXPECT_EQ(vn_case_summary(hashed).substr(21), "hash a:1/s disk0 md5 m5 sha1 s1 sha256 s256: success")
        << vn_case_summary(hashed);

    std::vector<std::string> lines = lines_of(slurp(file));
    ASSERT_EQ(lines.size(), 6u) << slurp(file);
    EXPECT_EQ(lines[0], first);
    struct {
        const char *action, *subject, *target, *result;
    } expected[] = {
        {"mount", "a:1/s", "disk0", "success"},  {"unmount", "a:1/s", "disk0", "Target is not mounted -- disk0."},
        {"deploy start", "h1", "", "skipped"},   {"image start", "b:2/s", "sdb", "success"},
        {"export", "a:1/s", "disk0", "success"}, {"hash", "a:1/s", "disk0", "success"},
    };
    for (size_t i = 0; i < lines.size(); i++) {
        vn_json_obj *json = decode(lines[i]);
        ASSERT_NE(json, nullptr);
        EXPECT_EQ(member(json, "action"), expected[i].action);
        EXPECT_EQ(member(json, "subject"), expected[i].subject);
        EXPECT_EQ(member(json, "target"), expected[i].target);
        EXPECT_EQ(member(json, "result"), expected[i].result);
        EXPECT_EQ(member(json, "examiner"), "jdoe");
        std::string date = member(json, "date");
        EXPECT_EQ(date.size(), 20u) << date;  // %FT%TZ
        EXPECT_EQ(date.back(), 'Z');
        if (i == 4) {
            EXPECT_EQ(vn_case_summary(lines[i]),
                      member(json, "date") + " export a:1/s disk0 /c/12-a.txt sha256 5891b5b5: success");
            EXPECT_EQ(member(json, "sha256"), "5891b5b5");
            EXPECT_EQ(member(json, "dest"), "/c/12-a.txt");
        }
        vn_json_obj_deit(&json);
    }
}

TEST_F(CaseLogFiles, TheExaminerIsTheOsUserWithoutAConfiguredOneAndOddBytesStayJson)
{
    fs::remove(config);
    log.setDirectory(dir + "/case");
    std::string shown = complete(TOOLS.exa + " mount -s " + vn_escape("h\xff:1/s") + " -t disk0 -m /m -d", 0, "");
    vn_json_obj *json = decode(shown);
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(member(json, "examiner"), vn_case_examiner(nullptr));
    EXPECT_FALSE(member(json, "examiner").empty());
    EXPECT_EQ(member(json, "subject"), "h\xef\xbf\xbd:1/s");
    vn_json_obj_deit(&json);
}

TEST_F(CaseLogFiles, ALinkInPlaceOfTheLogIsRefused)
{
    fs::create_symlink(dir + "/elsewhere", dir + "/case/case-log.jsonl");
    Diagnostics d;
    EXPECT_NE(vn_case_log_append(dir + "/case", "{}"), 0);
    EXPECT_FALSE(fs::exists(dir + "/elsewhere"));
    EXPECT_NE(d.text().find("failed to open case log"), std::string::npos) << d.text();
}

}  // namespace
