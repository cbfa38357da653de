// The console's window-free logic: escaping, the tool runner, the loaders
// and filters, reconciliation, size texts, command lines, address lists,
// the start dialog's defaults and the connection test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "vn_aux.h"
#include "vn_error.h"
#include "vn_images.h"
#include "vn_misc.h"
#include "vn_model.h"
#include "vn_pwd.h"
#include "vn_users.h"
#include "vn_work.h"

namespace {

// Collects syserr lines for the life of the object.
class Diagnostics : public vt::LogCapture {
public:
    Diagnostics() { start(); }
    std::string text() { return all(); }
};

// A local time zone for the life of the object.
class LocalZone {
public:
    explicit LocalZone(const char *zone)
    {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~LocalZone()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

vn_json_obj *decode(const std::string &text)
{
    vn_json_obj *json = nullptr;
    EXPECT_EQ(vn_json_obj_decode(&json, text.c_str(), text.size() + 1), 0) << text;
    return json;
}

// Runs a command line through the shell and returns what it printed.
std::string shell(const std::string &line)
{
    vn_buffer *out = nullptr;
    vn_buffer_init(&out, 64);
    int status = vn_popen_buffer(line.c_str(), out, 10);
    std::string text(reinterpret_cast<char *>(out->data), out->length ? out->length - 1 : 0);
    vn_buffer_deit(&out);
    EXPECT_EQ(status, 0) << line;
    return text;
}

// ---------------------------------------------------------------- escaping

TEST(ConsoleEscape, EveryByteIsEscapedAndUnescapingRemovesBackslashes)
{
    EXPECT_EQ(vn_escape("a b"), "\\a\\ \\b");
    EXPECT_EQ(vn_unescape("\\a\\ \\b"), "a b");
    EXPECT_EQ(vn_escape("ab"), "\\a\\b");
    // A doubled backslash goes completely: the display form only.
    EXPECT_EQ(vn_unescape("a\\\\b"), "ab");
    // An empty value stays one (empty) word, so the next option does not
    // become its value.
    EXPECT_EQ(vn_escape(""), "''");
    EXPECT_EQ(vn_unescape("x -p '' -d"), "x -p  -d");
}

TEST(ConsoleEscape, TheShellReceivesEveryValueAsOneUnchangedWord)
{
    const std::vector<std::string> values = {"plain",      "two words",   "$(touch /tmp/vn-console-escape-pwned)",
                                             "`id`",       "a;b&&c||d",   "'single'",
                                             "\"double\"", "back\\slash", "*?[a]",
                                             "-p",         "tab\there",   "new\nline",
                                             "trailing\n", "ümlaut ✓",    "",
                                             "~root",      "a#b",         "{x,y}"};
    for (const auto &value : values) {
        // printf prints the word between markers; a split or expanded word
        // would show.
        std::string out = shell("printf '<%s>' " + vn_escape(value));
        EXPECT_EQ(out, "<" + value + ">") << "value: " << value;
        if (value.find_first_of("\n\\") == std::string::npos && !value.empty()) {
            EXPECT_EQ(vn_unescape(vn_escape(value)), value);
        }
    }
    struct stat st;
    EXPECT_NE(stat("/tmp/vn-console-escape-pwned", &st), 0);
}

// ------------------------------------------------------------- tool runner

struct Call {
    std::string command;
    int status;
    std::string output;
    bool empty;
};

struct Recorder {
    std::mutex lock;
    std::vector<Call> calls;
    std::atomic<int> count{0};
    static void cb(vn_work *work, int status, vn_buffer *output)
    {
        auto *self = static_cast<Recorder *>(work->data);
        std::lock_guard<std::mutex> g(self->lock);
        std::string text(reinterpret_cast<char *>(output->data), output->length);
        while (!text.empty() && text.back() == '\0')
            text.pop_back();
        self->calls.push_back({work->command, status, text, output->length == 0});
        self->count++;
    }
    bool wait(int n)
    {
        for (int i = 0; i < 1000 && count < n; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return count >= n;
    }
};

class ConsoleWorker : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(vn_worker_thread_init(&worker), 0); }
    void TearDown() override { vn_worker_thread_deit(&worker); }
    void dispatch(const std::string &line, int dependent)
    {
        ASSERT_EQ(vn_worker_thread_dispatch(worker, line.c_str(), Recorder::cb, &rec, dependent), 0);
    }
    vn_worker_thread *worker = nullptr;
    Recorder rec;
    std::string dir = std::filesystem::temp_directory_path() / ("vn-console-work-" + std::to_string(getpid()));
};

TEST_F(ConsoleWorker, DependentItemsAfterAFailureAreSkippedWithTheFirstFailuresStatus)
{
    std::filesystem::create_directories(dir);
    dispatch("echo first; exit 3", 0);
    dispatch("touch " + dir + "/b", VN_WORK_DEPENDENT);
    dispatch("touch " + dir + "/c", VN_WORK_DEPENDENT);
    dispatch("echo later", 0);
    dispatch("echo chained", VN_WORK_DEPENDENT);
    ASSERT_TRUE(rec.wait(5));
    std::lock_guard<std::mutex> g(rec.lock);
    ASSERT_EQ(rec.calls.size(), 5u);
    EXPECT_EQ(rec.calls[0].output, "first\n");
    ASSERT_TRUE(WIFEXITED(rec.calls[0].status));
    EXPECT_EQ(WEXITSTATUS(rec.calls[0].status), 3);
    for (int i : {1, 2}) {
        EXPECT_EQ(rec.calls[i].status, rec.calls[0].status) << i;
        EXPECT_TRUE(rec.calls[i].empty) << i;
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/b"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/c"));
    // An independent item runs again and resets the chain.
    EXPECT_EQ(rec.calls[3].status, 0);
    EXPECT_EQ(rec.calls[3].output, "later\n");
    EXPECT_EQ(rec.calls[4].status, 0);
    EXPECT_EQ(rec.calls[4].output, "chained\n");
    std::filesystem::remove_all(dir);
}

TEST_F(ConsoleWorker, CommandsRunInOrderWithStandardErrorJoinedAndAMarkerRunsLast)
{
    dispatch("sleep 0.3; echo slow", 0);
    dispatch("sh -c 'echo to-stderr >&2; exit 1'", 0);
    dispatch("echo \"refresh graphical interface\"", 0);
    ASSERT_TRUE(rec.wait(3));
    std::lock_guard<std::mutex> g(rec.lock);
    ASSERT_EQ(rec.calls.size(), 3u);
    EXPECT_EQ(rec.calls[0].output, "slow\n");
    EXPECT_EQ(rec.calls[1].output, "to-stderr\n");
    EXPECT_NE(rec.calls[1].status, 0);
    EXPECT_EQ(rec.calls[2].command, std::string("echo \"refresh graphical interface\""));
}

TEST_F(ConsoleWorker, ACommandThatCannotRunStillCallsBack)
{
    dispatch("/nonexistent/tool --json", 0);
    ASSERT_TRUE(rec.wait(1));
    std::lock_guard<std::mutex> g(rec.lock);
    EXPECT_NE(rec.calls[0].status, 0);
}

TEST(ConsoleWorkQueue, FirstInFirstOutAndClear)
{
    vn_work_queue *queue = nullptr;
    ASSERT_EQ(vn_work_queue_init(&queue), 0);
    EXPECT_STREQ(queue->root->command, "root");
    for (const char *c : {"a", "b", "c"}) {
        vn_work *w = nullptr;
        ASSERT_EQ(vn_work_init(&w, c, nullptr, nullptr, 0), 0);
        ASSERT_EQ(vn_work_queue_push(queue, w), 0);
    }
    vn_work *w = nullptr;
    ASSERT_EQ(vn_work_queue_next(queue, &w), 0);
    EXPECT_STREQ(w->command, "a");
    vn_work_deit(&w);
    EXPECT_EQ(vn_work_queue_clear(queue), 0);
    EXPECT_EQ(vn_work_queue_next(queue, &w), 1);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(vn_work_queue_deit(&queue), 0);
    EXPECT_EQ(vn_work_deit(&w), 1);
}

TEST(ConsoleWorkQueue, DispatchAfterStopIsRefused)
{
    Diagnostics d;
    vn_worker_thread *worker = nullptr;
    ASSERT_EQ(vn_worker_thread_init(&worker), 0);
    worker->stop = 1;
    EXPECT_NE(vn_worker_thread_dispatch(worker, "true", nullptr, nullptr, 0), 0);
    EXPECT_NE(d.text().find("failed on worker thread sentinel"), std::string::npos);
    vn_worker_thread_deit(&worker);
}

// ------------------------------------------------------------ JSON results

TEST(ConsoleJson, OutputIsDecodedOnlyForASuccessfulCommand)
{
    Diagnostics d;
    vn_buffer *out = nullptr;
    vn_buffer_init(&out, 16);
    const char good[] = "{\"subjects\": []}\n";
    vn_buffer_write(out, good, sizeof good);  // with the runner's final NUL
    vn_json_obj *json = vn_json_result(0, out, "failed to decode subject list");
    EXPECT_NE(json, nullptr);
    vn_json_obj_deit(&json);
    EXPECT_EQ(vn_json_result(256, out, "failed to decode subject list"), nullptr);
    EXPECT_EQ(d.text(), "");

    out->length = 0;
    const char bad[] = "Active target list is empty.\n";
    vn_buffer_write(out, bad, sizeof bad);
    EXPECT_EQ(vn_json_result(0, out, "failed to decode subject list"), nullptr);
    EXPECT_NE(d.text().find("failed to decode subject list"), std::string::npos);
    vn_buffer_deit(&out);
}

// ------------------------------------------------------------ loaders

const char *SUBJECTS = R"({"subjects": [
  {"hostname": "labhost", "address": "10.0.0.5", "port": "3262", "path": "/subject", "platform": "Linux",
   "version": "0.1", "subject_type": "lin", "seconds": "134417018700000000"},
  {"hostname": "bare", "address": "10.0.0.6"},
  {"hostname": "noport-path", "address": "10.0.0.7", "path": "/ignored"},
  {"hostname": "dup", "address": "10.0.0.5", "port": "3262", "path": "/subject"},
  "not an object",
  {"hostname": "win1", "address": "fe80::1", "port": "4000", "module": "tactical", "subject_type": "win",
   "seconds": "not a number"}
]})";

TEST(ConsoleLoaders, SubjectsAreBuiltFromGoodJsonFirstOccurrenceWinning)
{
    Diagnostics d;
    vn_json_obj *json = decode(SUBJECTS);
    vn_object_map<subjectObject> map;
    vn_filter all("");
    {
        LocalZone zone("Pacific/Kiritimati");  // UTC+14
        EXPECT_EQ(vn_subject_cache_load(json, all, map), 0);
    }
    vn_json_obj_deit(&json);
    ASSERT_EQ(map.size(), 4u);
    const subjectObject &lab = *map.at("10.0.0.5:3262/subject");
    EXPECT_EQ(lab.hostname, "labhost");  // not "dup"
    EXPECT_EQ(lab.type, "lin");
    EXPECT_EQ(lab.edition, "");
    // 134417018700000000 is 2026-12-14T06:04:30Z, shown in UTC whatever the
    // zone (the loader ran with a zone far from UTC set).
    EXPECT_EQ(lab.checkin, "2026-12-14T06:04:30Z");
    EXPECT_TRUE(map.count("10.0.0.6"));
    EXPECT_TRUE(map.count("10.0.0.7"));
    const subjectObject &win = *map.at("fe80::1:4000");
    EXPECT_EQ(win.edition, "tactical");
    EXPECT_EQ(win.checkin, "");
    EXPECT_NE(d.text().find("failed to get subject object -- 4"), std::string::npos);
}

TEST(ConsoleLoaders, MalformedListingsLeaveTheMapEmptyWithTheirMessage)
{
    struct Case {
        const char *json;
        const char *message;
    } cases[] = {
        {R"({"targets": []})", "failed to get subjects array"},
        {R"({"subjects": {"a": 1}})", "failed to get subjects array"},
        {R"({"subjects": "x"})", "failed to get subjects array"},
    };
    for (const auto &c : cases) {
        Diagnostics d;
        vn_json_obj *json = decode(c.json);
        vn_object_map<subjectObject> subjects;
        vn_object_map<activeObject> actives;
        vn_filter all("");
        EXPECT_NE(vn_subject_cache_load(json, all, subjects), 0) << c.json;
        EXPECT_NE(vn_active_cache_load(json, all, actives), 0) << c.json;
        EXPECT_TRUE(subjects.empty());
        EXPECT_TRUE(actives.empty());
        EXPECT_NE(d.text().find(c.message), std::string::npos) << d.text();
        vn_json_obj_deit(&json);
    }
    Diagnostics d;
    vn_json_obj *json = decode(R"({"subjects": []})");
    std::vector<std::unique_ptr<targetObject>> targets;
    EXPECT_NE(vn_target_list_load(json, targets), 0);
    EXPECT_NE(d.text().find("failed to get targets array"), std::string::npos);
    vn_json_obj_deit(&json);
}

TEST(ConsoleLoaders, TargetsAndTheirSizeTexts)
{
    Diagnostics d;
    vn_json_obj *json = decode(R"({"targets": [
        {"name": "disk0", "block_count": "2", "block_size": 512},
        {"name": "nosize", "block_count": "2"},
        7,
        {"name": "mounted", "block_count": "2048", "block_size": 512, "pid": "4242", "mount_path": "/mnt/h/mounted"}
    ]})");
    std::vector<std::unique_ptr<targetObject>> targets;
    EXPECT_EQ(vn_target_list_load(json, targets), 0);
    vn_json_obj_deit(&json);
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets[0]->size, "1.00 KiB");
    EXPECT_EQ(targets[0]->bytes, "1,024 bytes");
    EXPECT_EQ(targets[1]->name, "nosize");
    EXPECT_EQ(targets[1]->size, "");
    EXPECT_EQ(targets[1]->bytes, "");
    EXPECT_EQ(targets[2]->size, "1.00 MiB");
    EXPECT_EQ(targets[2]->pid, "4242");
    EXPECT_EQ(targets[2]->mount_path, "/mnt/h/mounted");
    EXPECT_NE(d.text().find("failed to get target object -- 2"), std::string::npos);
}

TEST(ConsoleLoaders, SizeTexts)
{
    struct {
        uint64_t bytes;
        const char *text;
    } cases[] = {{0, "0.00 B"},
                 {512, "512.00 B"},
                 {1023, "1023.00 B"},
                 {1024, "1.00 KiB"},
                 {1536, "1.50 KiB"},
                 {1048576, "1.00 MiB"},
                 {1073741824ULL * 3 / 2, "1.50 GiB"},
                 {1099511627776ULL, "1.00 TiB"},
                 {1099511627776ULL * 2048, "2048.00 TiB"}};
    for (const auto &c : cases)
        EXPECT_EQ(vn_size_text(c.bytes), c.text) << c.bytes;
    struct {
        uint64_t bytes;
        const char *text;
    } exact[] = {{0, "0 bytes"},
                 {1, "1 byte"},
                 {999, "999 bytes"},
                 {1000, "1,000 bytes"},
                 {1048576, "1,048,576 bytes"},
                 {UINT64_MAX, "18,446,744,073,709,551,615 bytes"}};
    for (const auto &c : exact)
        EXPECT_EQ(vn_bytes_text(c.bytes), c.text) << c.bytes;
}

TEST(ConsoleLoaders, ActiveMountsAreKeyedBySubjectUrlAndTargetName)
{
    vn_json_obj *json = decode(R"({"subjects": [
      {"hostname": "labhost", "address": "127.0.0.1", "port": "5682", "path": "/subject", "targets": [
        {"name": "disk0", "block_count": "2048", "block_size": 512, "pid": "11", "mount_path": "/m/labhost/disk0"},
        {"name": "disk1", "block_count": "4", "block_size": 512, "pid": "12", "mount_path": "/m/labhost/disk1"}]},
      {"hostname": "other", "address": "127.0.0.2", "port": "5682", "path": "/subject", "targets": [
        {"name": "sda", "block_count": "1", "block_size": 4096, "pid": "13", "mount_path": "/m/other/sda"}]}
    ]})");
    vn_object_map<activeObject> all;
    vn_filter any("");
    EXPECT_EQ(vn_active_cache_load(json, any, all), 0);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all.at("127.0.0.1:5682/subject/disk1")->target.pid, "12");
    EXPECT_EQ(all.at("127.0.0.2:5682/subject/sda")->subject.hostname, "other");
    // The filter looks at the target's fields too.
    vn_object_map<activeObject> some;
    vn_filter sizes("^2\\.00 KiB$|other");
    EXPECT_EQ(vn_active_cache_load(json, sizes, some), 0);
    EXPECT_EQ(some.size(), 2u);
    EXPECT_TRUE(some.count("127.0.0.1:5682/subject/disk1"));
    EXPECT_TRUE(some.count("127.0.0.2:5682/subject/sda"));
    vn_json_obj_deit(&json);
}

TEST(ConsoleLoaders, AMountIsReconnectingWhenItsStateSaysSoAndMountedOtherwise)
{
    vn_json_obj *json = decode(R"({"subjects": [
      {"hostname": "labhost", "address": "127.0.0.1", "port": "5682", "path": "/subject", "targets": [
        {"name": "disk0", "block_count": "8", "block_size": 512, "pid": "11", "mount_path": "/m/labhost/disk0",
         "state": "reconnecting"},
        {"name": "disk1", "block_count": "8", "block_size": 512, "pid": "12", "mount_path": "/m/labhost/disk1"},
        {"name": "disk2", "block_count": "8", "block_size": 512, "pid": "13", "mount_path": "/m/labhost/disk2",
         "state": 7}]}
    ]})");
    vn_object_map<activeObject> all;
    EXPECT_EQ(vn_active_cache_load(json, vn_filter(""), all), 0);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all.at("127.0.0.1:5682/subject/disk0")->target.state, "reconnecting");
    EXPECT_EQ(all.at("127.0.0.1:5682/subject/disk1")->target.state, "mounted");
    EXPECT_EQ(all.at("127.0.0.1:5682/subject/disk2")->target.state, "mounted");  // no text: no state
    // The search finds mounts by their state as by any other column.
    struct {
        const char *search;
        std::vector<std::string> keys;
    } cases[] = {
        {"^reconnecting$", {"127.0.0.1:5682/subject/disk0"}},
        {"^mounted$", {"127.0.0.1:5682/subject/disk1", "127.0.0.1:5682/subject/disk2"}},
    };
    for (const auto &c : cases) {
        vn_object_map<activeObject> some;
        EXPECT_EQ(vn_active_cache_load(json, vn_filter(c.search), some), 0);
        std::vector<std::string> keys;
        for (auto &[key, active] : some)
            keys.push_back(key);
        EXPECT_EQ(keys, c.keys) << "search: '" << c.search << "'";
    }
    vn_json_obj_deit(&json);
    // A subject's target listing says nothing of a mount that is not there.
    json = decode(R"({"targets": [{"name": "disk0", "block_count": "8", "block_size": 512},
        {"name": "disk1", "block_count": "8", "block_size": 512, "pid": "11", "mount_path": "/m/h/disk1",
         "state": "reconnecting"}]})");
    std::vector<std::unique_ptr<targetObject>> targets;
    EXPECT_EQ(vn_target_list_load(json, targets), 0);
    vn_json_obj_deit(&json);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0]->state, "");
    EXPECT_EQ(targets[1]->state, "reconnecting");
}

TEST(ConsoleLoaders, SearchFilters)
{
    vn_json_obj *json = decode(R"({"subjects": [
      {"hostname": "lab-01", "address": "10.0.0.1"},
      {"hostname": "office", "address": "10.0.0.2", "platform": "Linux lab kernel"},
      {"hostname": "office2", "address": "10.0.0.3", "version": "LAB"},
      {"hostname": "", "address": ""}
    ]})");
    struct {
        const char *search;
        std::vector<std::string> urls;
    } cases[] = {
        {"lab", {"10.0.0.1", "10.0.0.2"}},                       // case-sensitive, any field
        {"lab   \t", {"10.0.0.1", "10.0.0.2"}},                  // trailing white space trimmed
        {"", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},              // "." matches any non-empty field
        {"^office2$|10\\.0\\.0\\.1", {"10.0.0.1", "10.0.0.3"}},  // extended syntax
        {"(", {}},                                               // an invalid expression matches nothing
    };
    for (const auto &c : cases) {
        vn_filter filter(c.search);
        vn_object_map<subjectObject> map;
        vn_subject_cache_load(json, filter, map);
        std::vector<std::string> urls;
        for (auto &[url, s] : map)
            urls.push_back(url);
        EXPECT_EQ(urls, c.urls) << "search: '" << c.search << "'";
    }
    EXPECT_EQ(vn_filter(" ").pattern(), ".");
    // An invalid expression says why, so the search field can show it.
    EXPECT_TRUE(vn_filter("lab").error().empty());
    EXPECT_FALSE(vn_filter("lab[").valid());
    EXPECT_FALSE(vn_filter("lab[").error().empty());
    vn_json_obj_deit(&json);
}

// ----------------------------------------------------------- reconciliation

TEST(ConsoleReconcile, RowsAndLocksOfKeptSubjectsSurviveARefresh)
{
    // What is shown: a (locked), b, c.
    std::map<std::string, subjectObject *> shown;
    for (const char *url : {"a", "b", "c"}) {
        shown[url] = new subjectObject;
        shown[url]->url = url;
        shown[url]->checkin = "old";
    }
    shown["a"]->locked = true;
    subjectObject *a = shown["a"];
    // The fresh listing: a with a new check-in time, z and d new, b and c gone.
    vn_object_map<subjectObject> fresh;
    for (const char *url : {"z", "a", "d"}) {
        fresh[url] = std::make_unique<subjectObject>();
        fresh[url]->url = url;
        fresh[url]->checkin = "new";
    }
    std::vector<std::string> removed, added;
    vn_reconcile(
        shown, fresh,
        [&](subjectObject *s) {
            removed.push_back(s->url);
            delete s;
        },
        [&](subjectObject *s) { added.push_back(s->url); });
    EXPECT_EQ(removed, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(added, (std::vector<std::string>{"d", "z"}));  // url order
    EXPECT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown["a"], a);  // the same object, so the same row
    EXPECT_TRUE(a->locked);
    EXPECT_EQ(a->checkin, "old");
    EXPECT_TRUE(fresh.empty());
    for (auto &[url, s] : shown)
        delete s;
}

// ------------------------------------------------------------ command lines

TEST(ConsoleCommands, ValuesAreEscapedAndPasswordsMaskedInTheDisplayForm)
{
    const std::string tool = vn_escape("/opt/my tools/vn_coord");
    vn_command set = vn_cmd::coord_set(tool, "exam iner", "s3cret pw", "5681");
    EXPECT_EQ(set.line, tool + " set -u " + vn_escape("exam iner") + " -p - --port " + vn_escape("5681"));
    EXPECT_EQ(set.input, "s3cret pw\n");
    EXPECT_EQ(set.display, "/opt/my tools/vn_coord set -u exam iner -p ******** --port 5681");
    EXPECT_EQ(set.display.find("s3cret"), std::string::npos);

    const std::string ace = vn_escape("/usr/bin/vn_ace");
    for (const vn_command &c :
         {vn_cmd::mount_auth(ace, "h:1/p", "disk0", "/mnt", "u", "hunter2"),
          vn_cmd::stop_auth(ace, "h:1/p", "u", "hunter2"), vn_cmd::ace_add(ace, "h:1/p", "u", "hunter2")}) {
        EXPECT_EQ(c.line.find("hunter2"), std::string::npos) << c.line;
        EXPECT_NE(c.line.find(" -p -"), std::string::npos) << c.line;
        EXPECT_EQ(c.input, "hunter2\n");
        EXPECT_EQ(c.display.find("hunter2"), std::string::npos) << c.display;
        EXPECT_NE(c.display.find("-p ********"), std::string::npos) << c.display;
    }
    EXPECT_EQ(vn_cmd::mount_auth(ace, "h:1/p", "disk0", "/mnt", "u", "x").display,
              "/usr/bin/vn_ace mount -s h:1/p -t disk0 -m /mnt -u u -p ******** -d");
    EXPECT_EQ(vn_cmd::mount(ace, "h:1/p", "disk 0", "/mnt").line, ace + " mount -s " + vn_escape("h:1/p") + " -t " +
                                                                      vn_escape("disk 0") + " -m " + vn_escape("/mnt") +
                                                                      " -d");
    EXPECT_EQ(vn_cmd::marker(VN_MARKER_UNLOCK).line, "echo \"unlock active object\"");
    EXPECT_EQ(vn_cmd::cache_targets(ace, "10.0.0.5:3262/sub").display,
              "/usr/bin/vn_ace cache --json -s 10.0.0.5:3262/sub");
}

// ------------------------------------------------------------ address lists

TEST(ConsoleAddresses, CheckAndCollectSubjectAddresses)
{
    std::vector<std::string> tested;
    auto test = [&](const std::string &address) {
        tested.push_back(address);
        return address == "10.0.0.6:4000" ? 1 : 0;
    };
    std::string text = "10.0.0.5  \n\n10.0.0.6:4000\n-- earlier failures\n10.0.0.9\n";
    std::string checked = vn_address_check(text, "3262 ", test);
    EXPECT_EQ(tested, (std::vector<std::string>{"10.0.0.5:3262", "10.0.0.6:4000"}));
    EXPECT_EQ(checked, "10.0.0.5:3262\n-- failed to connect to host(s) listed below\n10.0.0.6:4000\n");
    // After the check the unreachable ones sit below the "--" line.
    EXPECT_EQ(vn_subject_addresses(checked, "3262", "sub"), (std::vector<std::string>{"10.0.0.5:3262/sub"}));
    EXPECT_EQ(vn_subject_addresses("10.0.0.5\n10.0.0.6:4000\nhost:1/own\n", "3262", "sub"),
              (std::vector<std::string>{"10.0.0.5:3262/sub", "10.0.0.6:4000/sub", "host:1/own"}));
    EXPECT_EQ(vn_address_check("a:1\n", "1", test), "a:1\n");
    EXPECT_TRUE(vn_subject_addresses("--\nx\n", "1", "p").empty());
}

// ------------------------------------------------------- start dialog values

TEST(ConsoleStartDefaults, FromTheConfigurationFile)
{
    std::string dir = std::filesystem::temp_directory_path() / ("vn-console-cfg-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string path = dir + "/config";
    vn_start_defaults none = vn_start_defaults_load(path.c_str());
    EXPECT_EQ(none.username, "default");
    EXPECT_EQ(none.password, "");
    EXPECT_EQ(none.port, "5682");

    vn_string pw = {}, obf = {};
    ASSERT_EQ(vn_string_copy(&pw, "pw word", 7), 0);
    ASSERT_EQ(vn_pwd_obfuscate(&pw, &obf), 0);
    std::string password(obf.text, obf.length);
    vn_string_free(&pw);
    vn_string_free(&obf);
    struct Case {
        std::string json;
        std::string user, password, port;
    } cases[] = {
        {R"({"username": "examiner", "password": ")" + password + R"(", "port": ":5681/coord"})", "examiner", "pw word",
         "5681"},
        {R"({"username": "examiner", "password": ")" + password + R"(", "port": ":70000/coord"})", "examiner",
         "pw word", "5682"},
        {R"({"username": "examiner", "password": ")" + password + R"(", "port": "5681"})", "examiner", "pw word",
         "5682"},
        {R"({"username": "examiner", "port": ":5681/coord"})", "default", "", "5682"},
        {R"({"username": "examiner", "password": "short", "port": ":5681/coord"})", "default", "", "5682"},
        {"not json", "default", "", "5682"},
    };
    for (const auto &c : cases) {
        std::ofstream(path) << c.json;
        vn_start_defaults d = vn_start_defaults_load(path.c_str());
        EXPECT_EQ(d.username, c.user) << c.json;
        EXPECT_EQ(d.password, c.password) << c.json;
        EXPECT_EQ(d.port, c.port) << c.json;
    }
    std::filesystem::remove_all(dir);
}

// ------------------------------------------------- coordinator pid check

TEST(ConsoleCoordinatorCheck, PidFileMustNameALiveProcess)
{
    std::string root = std::filesystem::temp_directory_path() / ("vn-console-pid-" + std::to_string(getpid()));
    std::filesystem::create_directories(root);
    EXPECT_FALSE(vn_coord_check_pid_at(root.c_str()));
    std::string pid_file = root + "/manager/pid";
    std::ofstream(pid_file) << getpid() << " ";
    EXPECT_TRUE(vn_coord_check_pid_at(root.c_str()));
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    std::ofstream(pid_file) << child << " ";  // stale: the process is gone
    EXPECT_FALSE(vn_coord_check_pid_at(root.c_str()));
    std::ofstream(pid_file) << "garbage";
    EXPECT_FALSE(vn_coord_check_pid_at(root.c_str()));
    std::filesystem::remove_all(root);
}

// ------------------------------------------------------- connection test

int listener(int family, const char *address, int *port)
{
    int fd = socket(family, SOCK_STREAM, 0);
    sockaddr_storage ss = {};
    socklen_t len;
    if (family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, address, &a->sin_addr);
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, address, &a->sin6_addr);
        len = sizeof *a;
    }
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&ss), len) || listen(fd, 4)) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return fd;
}

TEST(ConsoleConnect, HostAndPortSplitAtTheLastColon)
{
    Diagnostics d;
    int port = 0;
    int fd = listener(AF_INET, "127.0.0.1", &port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(vn_test_connect("127.0.0.1:" + std::to_string(port)), 0);
    EXPECT_EQ(vn_test_connect("localhost:" + std::to_string(port)), 0);
    close(fd);
    EXPECT_NE(vn_test_connect("127.0.0.1:" + std::to_string(port)), 0);  // closed now

    EXPECT_EQ(vn_test_connect("127.0.0.1"), 1);
    EXPECT_NE(d.text().find("invalid port"), std::string::npos);

    int port6 = 0;
    int fd6 = listener(AF_INET6, "::1", &port6);
    if (fd6 < 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_EQ(vn_test_connect("::1:" + std::to_string(port6)), 0);
    EXPECT_EQ(vn_test_connect("[::1]:" + std::to_string(port6)), 0);
    close(fd6);
}

// ------------------------------------------------------------- deployment

// A user of the given kind with every field filled in.
std::unique_ptr<userObject> make_user(const std::string &deployment, const std::string &authentication,
                                      const std::string &administrator, const std::string &key_password = "kp w")
{
    auto u = std::make_unique<userObject>();
    u->deployment = deployment;
    u->authentication = authentication;
    u->administrator = administrator;
    u->key_path = "/keys/id rsa";
    u->key_password = key_password;
    u->domain = "LAB";
    u->username = administrator == "root" ? "root" : "admin";
    u->password = "pass word";
    u->root_password = "r00t pw";
    return u;
}

TEST(ConsoleDeploy, CredentialOptionsForEveryKindOfUserReachTheToolAsSeparateWords)
{
    struct {
        const char *deployment, *authentication, *administrator, *key_password;
        const char *words;    // what the tool receives: "-" for each secret
        const char *input;    // the secrets on its standard input, in option order
        const char *display;  // the queue's form
    } cases[] = {
        {"ssh", "key", "root", "", "[-k][/keys/id rsa][-u][root]", "", "-k /keys/id rsa -u root"},
        {"ssh", "key", "root", "kp w", "[-k][/keys/id rsa][-w][-][-u][root]", "kp w\n",
         "-k /keys/id rsa -w ******** -u root"},
        {"ssh", "key", "sudo", "", "[-k][/keys/id rsa][-u][admin][-p][-]", "pass word\n",
         "-k /keys/id rsa -u admin -p ********"},
        {"ssh", "key", "su", "kp w", "[-k][/keys/id rsa][-w][-][-u][admin][-r][-]", "kp w\nr00t pw\n",
         "-k /keys/id rsa -w ******** -u admin -r ********"},
        {"ssh", "password", "root", "", "[-u][root][-p][-]", "pass word\n", "-u root -p ********"},
        {"ssh", "password", "sudo", "", "[-u][admin][-p][-]", "pass word\n", "-u admin -p ********"},
        {"ssh", "password", "su", "", "[-r][-][-u][admin][-p][-]", "r00t pw\npass word\n",
         "-r ******** -u admin -p ********"},
        {"windows", "password", "local", "", "[-u][admin][-p][-]", "pass word\n", "-u admin -p ********"},
        {"windows", "password", "domain", "", "[-u][LAB\\admin][-p][-]", "pass word\n", "-u LAB\\admin -p ********"},
    };
    for (const auto &c : cases) {
        auto u = make_user(c.deployment, c.authentication, c.administrator, c.key_password);
        vn_command auth = u->getAuth();
        SCOPED_TRACE(auth.display);
        EXPECT_EQ(shell("printf '[%s]' " + auth.line), c.words);
        EXPECT_EQ(auth.input, c.input);
        EXPECT_EQ(auth.display, c.display);
    }
    auto domain = make_user("windows", "password", "domain");
    EXPECT_EQ(domain->displayName(), "LAB\\admin");
    EXPECT_EQ(make_user("windows", "password", "local")->displayName(), "admin");
}

TEST(ConsoleDeploy, ChainsDependOnTheHostsStateAndStopAfterAFailedInstall)
{
    vn_deploy_tools t{vn_escape("/b/vn_ssh"), vn_escape("/b/vn_win"), vn_escape("/b/vn_ace"), "examiner", "c pw"};
    struct {
        bool installed, started, infinite, undeploy;
        std::vector<std::string> steps;  // verb and "+" when dependent on the step before
    } cases[] = {
        {false, false, false, false, {"install", "start+", "status"}},
        {false, false, true, false, {"install", "start+", "add+", "status"}},
        {true, false, false, false, {"start", "status"}},
        {true, false, true, false, {"start", "add+", "status"}},
        {true, true, true, false, {"status"}},
        {true, true, false, true, {"stop", "uninstall", "status"}},
        {true, true, true, true, {"remove", "stop", "uninstall", "status"}},
        {true, false, false, true, {"uninstall", "status"}},
        {false, false, true, true, {"remove", "status"}},
    };
    for (const auto &c : cases) {
        auto u = make_user("ssh", "password", "sudo");
        u->infinite_subject = c.infinite ? "yes" : "no";
        hostObject *h = u->addHost("web 1:2222");
        h->installed = c.installed;
        h->started = c.started;
        auto plan = c.undeploy ? vn_undeploy_plan(t, *u, *h) : vn_deploy_plan(t, *u, *h);
        std::vector<std::string> steps;
        for (const auto &s : plan) {
            std::string verb = s.command.display.substr(s.command.display.find(' ') + 1);
            verb = verb.substr(0, verb.find(' '));
            steps.push_back(verb + (s.dependent & VN_WORK_DEPENDENT ? "+" : ""));
            EXPECT_EQ(s.status, verb == "status");
            EXPECT_EQ(s.command.display.find("pass word"), std::string::npos) << s.command.display;
        }
        EXPECT_EQ(steps, c.steps) << c.installed << c.started << c.infinite << c.undeploy;
        for (const auto &s : plan) {
            if (s.command.display.rfind("/b/vn_ace add", 0) == 0) {
                EXPECT_EQ(s.command.display, "/b/vn_ace add -s web 1 -u examiner -p ******** -v");
            }
            if (s.command.display.rfind("/b/vn_ace remove", 0) == 0) {
                EXPECT_EQ(s.command.display, "/b/vn_ace remove -s web 1 -v");
            }
            if (s.command.display.find(" start ") != std::string::npos) {
                EXPECT_EQ(s.command.display,
                          "/b/vn_ssh start -s web 1:2222 -u admin -p ********" + std::string(c.infinite ? " -i" : ""));
            }
        }
    }
    auto w = make_user("windows", "password", "domain");
    EXPECT_EQ(vn_cmd::deploy_status(t, *w, *w->addHost("dc1")).display,
              "/b/vn_win status --json -s dc1 -u LAB\\admin -p ********");

    // The worker skips what depends on a failed install: a real run.
    vn_worker_thread *worker = nullptr;
    ASSERT_EQ(vn_worker_thread_init(&worker), 0);
    static std::mutex lock;
    static std::vector<std::pair<std::string, int>> ran;
    ran.clear();
    auto u = make_user("ssh", "password", "sudo");
    u->infinite_subject = "yes";
    hostObject *h = u->addHost("web1");
    vn_deploy_tools failing{"false", "false", "true", "e", "p"};
    auto plan = vn_deploy_plan(failing, *u, *h);
    for (const auto &s : plan) {
        auto *name = new std::string(s.command.display);
        vn_worker_thread_dispatch(
            worker, s.command.line.c_str(),
            [](vn_work *work, int status, vn_buffer *) {
                auto *n = static_cast<std::string *>(work->data);
                std::lock_guard<std::mutex> g(lock);
                ran.emplace_back(n->substr(0, n->find(" -s")), status);
                delete n;
            },
            name, s.dependent);
    }
    for (int i = 0; i < 500; i++) {
        {
            std::lock_guard<std::mutex> g(lock);
            if (ran.size() == plan.size())
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    vn_worker_thread_deit(&worker);
    ASSERT_EQ(ran.size(), 4u);
    // install fails; start and the register step are skipped with its
    // status; the status query still runs (and fails here too).
    EXPECT_NE(ran[0].second, 0);
    EXPECT_EQ(ran[1].second, ran[0].second);
    EXPECT_EQ(ran[2].second, ran[0].second);
    EXPECT_EQ(ran[2].first, "true add");
}

TEST(ConsoleDeploy, HostsOfferedAndHostTexts)
{
    auto u = make_user("ssh", "password", "sudo");
    EXPECT_NE(u->addHost("b:22"), nullptr);
    EXPECT_EQ(u->addHost("b:22"), nullptr);  // once per user
    EXPECT_EQ(u->addHost(""), nullptr);
    hostObject *a = u->addHost("a:22");
    hostObject *c = u->addHost("c:22");
    hostObject *d = u->addHost("d:22");
    u->getHost("b:22")->installed = true;  // installed, stopped
    c->started = c->installed = true;
    d->failed = true;
    d->installed = true;
    auto texts = [](const std::vector<hostObject *> &hosts) {
        std::vector<std::string> out;
        for (auto *h : hosts)
            out.push_back(h->host);
        return out;
    };
    EXPECT_EQ(texts(vn_deploy_candidates(*u, false)), (std::vector<std::string>{"a:22", "b:22"}));
    EXPECT_EQ(texts(vn_deploy_candidates(*u, true)), (std::vector<std::string>{"b:22", "c:22"}));
    EXPECT_EQ(u->getCount(), 4u);
    u->removeHost("a:22");
    EXPECT_EQ(u->getHost("a:22"), nullptr);
    (void)a;

    EXPECT_EQ(vn_host_list("w1:445\n\n  \nw2 \n-- failed to connect to host(s) listed below\nw3:445\n", true),
              (std::vector<std::string>{"w1", "w2"}));
    EXPECT_EQ(vn_host_list("u1:22\nu2:2222\n", false), (std::vector<std::string>{"u1:22", "u2:2222"}));
    EXPECT_EQ(vn_host_address("10.0.0.5:22"), "10.0.0.5");
    EXPECT_EQ(vn_host_address("[fe80::1]:22"), "fe80::1");
    EXPECT_EQ(vn_host_address("dc1"), "dc1");
}

TEST(ConsoleDeploy, TheUserDialogsValidationInOrder)
{
    struct {
        std::function<void(userObject &)> change;
        const char *message;  // null: accepted
    } cases[] = {
        {[](userObject &) {}, nullptr},
        {[](userObject &u) {
             u.deployment.clear();
             u.authentication.clear();
         },
         "invalid deployment type"},
        {[](userObject &u) { u.authentication.clear(); }, "invalid authentication type"},
        {[](userObject &u) { u.administrator.clear(); }, "invalid administrator type"},
        {[](userObject &u) {
             u.authentication = "key";
             u.key_path.clear();
             u.username.clear();
         },
         "invalid private key path"},
        {[](userObject &u) {
             u.username.clear();
             u.password.clear();
         },
         "invalid username"},
        {[](userObject &u) { u.password.clear(); }, "invalid password"},
        {[](userObject &u) {
             u.authentication = "key";
             u.administrator = "root";
             u.password.clear();
         },
         nullptr},
        {[](userObject &u) {
             u.authentication = "key";
             u.administrator = "su";
             u.password.clear();
         },
         nullptr},
        {[](userObject &u) {
             u.authentication = "key";
             u.administrator = "sudo";
             u.password.clear();
         },
         "invalid password"},
        {[](userObject &u) {
             u.administrator = "su";
             u.root_password.clear();
         },
         "invalid root password"},
        {[](userObject &u) {
             u.deployment = "windows";
             u.administrator = "domain";
             u.domain.clear();
         },
         "invalid domain"},
        {[](userObject &u) {
             u.deployment = "windows";
             u.administrator = "local";
             u.domain.clear();
         },
         nullptr},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        auto u = make_user("ssh", "password", "sudo");
        cases[i].change(*u);
        const char *got = vn_user_invalid(*u);
        EXPECT_STREQ(got, cases[i].message) << "case " << i;
    }
}

TEST(ConsoleDeploy, ExportThenImportGivesTheSameUsersAndHosts)
{
    Diagnostics d;
    std::string dir = "/tmp/vn-console-users-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::string path = dir + "/users.JSON";

    auto a = make_user("ssh", "key", "root", "");
    a->password.clear();  // empty fields are written as null
    a->root_password.clear();
    a->domain.clear();
    a->infinite_subject = "yes";
    a->addHost("web1:22");
    a->addHost("10.0.0.7:2222");
    auto b = make_user("windows", "password", "domain");
    b->key_path.clear();
    b->key_password.clear();
    b->addHost("dc1");
    std::vector<userObject *> users = {a.get(), b.get()};
    EXPECT_NE(vn_users_object({}, nullptr), 0);
    EXPECT_NE(d.text().find("failed on empty user list"), std::string::npos);

    // A file that existed with a wide mode ends up owner-only.
    std::ofstream(path) << "old";
    chmod(path.c_str(), 0644);
    vn_json_obj *json = nullptr;
    ASSERT_EQ(vn_users_object(users, &json), 0);
    ASSERT_EQ(vn_users_write(json, path.c_str()), 0);
    vn_json_obj_deit(&json);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"password\": null"), std::string::npos) << text;
    EXPECT_NE(text.find("\"key_password\": null"), std::string::npos) << text;
    EXPECT_NE(text.find("\"root_password\": \"r00t pw\""), std::string::npos) << text;  // plain text, as confirmed

    std::vector<std::unique_ptr<userObject>> back;
    ASSERT_EQ(vn_users_import(path.c_str(), back), 0) << d.text();
    ASSERT_EQ(back.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        for (const auto &[key, field] : vn_user_fields())
            EXPECT_EQ((*back[i]).*field, (*users[i]).*field) << key;
        std::vector<hostObject *> got, want;
        back[i]->getHosts(got);
        users[i]->getHosts(want);
        ASSERT_EQ(got.size(), want.size());
        for (size_t j = 0; j < got.size(); j++) {
            EXPECT_EQ(got[j]->host, want[j]->host);
            EXPECT_EQ(got[j]->status, "");
        }
        EXPECT_FALSE(back[i]->locked);
    }

    // The same host twice, an empty one and a non-string: added once; a
    // missing key and a wrong element are reported and skipped.
    std::ofstream(path) << R"({"users": [{"deployment": "ssh", "authentication": "password",
        "administrator": "sudo", "username": "u", "password": 5,
        "hosts": ["h:22", "h:22", "", 7, "g:22"]}, 3]})";
    back.clear();
    ASSERT_EQ(vn_users_import(path.c_str(), back), 0);
    ASSERT_EQ(back.size(), 1u);
    std::vector<hostObject *> hosts;
    back[0]->getHosts(hosts);
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0]->host, "g:22");
    EXPECT_EQ(hosts[1]->host, "h:22");
    EXPECT_EQ(back[0]->password, "");
    std::string messages = d.text();
    for (const char *m : {"failed to load value -- password", "failed to load value -- key_path",
                          "failed to get host object -- 3", "failed to get user object -- 1"})
        EXPECT_NE(messages.find(m), std::string::npos) << m << "\n" << messages;

    for (const auto &[content, message] :
         std::vector<std::pair<std::string, std::string>>{{"not json", "failed to load user file"},
                                                          {"{\"users\": {}}", "failed to get the user array"},
                                                          {"{\"users\": []}", "failed to empty array"}}) {
        std::ofstream(path) << content;
        back.clear();
        EXPECT_NE(vn_users_import(path.c_str(), back), 0);
        EXPECT_TRUE(back.empty());
        EXPECT_NE(d.text().find(message), std::string::npos) << message;
    }
    std::filesystem::remove_all(dir);
}

TEST(ConsoleDeploy, HostStatusFromTheToolsOutput)
{
    Diagnostics d;
    auto parse = [](int status, const std::string &text) {
        vn_buffer *out = nullptr;
        vn_buffer_init(&out, 64);
        vn_buffer_write(out, text.c_str(), text.size() + 1);  // with the runner's final NUL
        vn_host_status r = vn_host_status_parse(status, out);
        vn_buffer_deit(&out);
        return r;
    };
    struct {
        int status;
        std::string text;
        const char *shown;
        bool installed, started, failed;
    } cases[] = {
        {0, R"({"is_executable_installed": 1, "is_executable_started": 1})", "started", true, true, false},
        {0, R"({"is_executable_installed": 1, "is_executable_started": 0})", "stopped", true, false, false},
        {0, R"({"is_executable_installed": 0, "is_executable_started": 0})", "stopped", false, false, false},
        {1, R"({"is_executable_installed": 1, "is_executable_started": 1})", "failed", false, false, true},
        {0, "Failed to connect", "failed", false, false, true},
        {0, R"({"is_executable_installed": 1})", "failed", false, false, true},
    };
    for (const auto &c : cases) {
        vn_host_status r = parse(c.status, c.text);
        EXPECT_EQ(r.status, c.shown) << c.text;
        EXPECT_EQ(r.installed, c.installed) << c.text;
        EXPECT_EQ(r.started, c.started) << c.text;
        EXPECT_EQ(r.failed, c.failed) << c.text;
    }
    EXPECT_NE(d.text().find("failed to decode object"), std::string::npos);
    EXPECT_NE(d.text().find("failed to read object"), std::string::npos);
}

// ---------------------------------------------------------------- imaging

TEST(ConsoleImages, PercentProgressAndRateTexts)
{
    struct {
        const char *status;
        uint64_t offset, length, rate;
        const char *percent;
        int progress;
        const char *download;
    } cases[] = {
        {"started", 50, 200, 1023, "25%", 25, "1023 B/s"},
        {"started", 199, 200, 1024, "99%", 99, "1.0 KiB/s"},
        {"started", 0, 0, 3145728, "0%", 0, "3.0 MiB/s"},
        {"started", 7, 0, 0, "0%", 0, "0 B/s"},
        {"stopped", 1, 3, 1048575, "33%", 33, ""},  // no rate once it stopped
        {"reconnecting", 1, 3, 1048575, "33%", 33, "1024.0 KiB/s"},
        {"started", 1ull << 62, 1ull << 62, 5368709120ull, "100%", 100, "5.0 GiB/s"},
        {"started", 300, 200, 1, "100%", 100, "1 B/s"},
        {"completed", 50, 200, 4096, "100%", 100, ""},
    };
    for (const auto &c : cases) {
        imageObject i;
        i.status = c.status;
        i.offset = c.offset;
        i.length = c.length;
        i.read_bps = c.rate;
        EXPECT_EQ(i.percentCell(), c.percent) << c.offset << "/" << c.length;
        EXPECT_EQ(i.progressCell(), c.progress) << c.offset << "/" << c.length;
        EXPECT_EQ(i.downloadCell(), c.download) << c.rate;
    }
}

TEST(ConsoleImages, StatusListingsAreReconciledWithTheRowsShown)
{
    Diagnostics d;
    vn_json_obj *json = decode(R"({
        "a": {"image_info": "lab:disk0", "status": "started", "offset": "50", "length": "200", "read_bps": "1024"},
        "b": {"image_info": "lab:disk1", "status": "stopped"},
        "c": 5})");
    vn_object_map<imageObject> fresh;
    ASSERT_EQ(vn_image_list_load(json, fresh), 0);
    vn_json_obj_deit(&json);
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_NE(d.text().find("failed to get object -- c"), std::string::npos);
    EXPECT_EQ(fresh["b"]->length, 0u);

    std::map<std::string, imageObject *> shown;
    std::vector<std::string> log;
    auto apply = [&](vn_object_map<imageObject> &f) {
        vn_image_reconcile(
            shown, f,
            [&](imageObject *gone) {
                log.push_back("-" + gone->name);
                delete gone;
            },
            [&](imageObject *kept) { log.push_back("~" + kept->name + " " + kept->status); },
            [&](imageObject *added) { log.push_back("+" + added->name); });
    };
    apply(fresh);
    EXPECT_EQ(log, (std::vector<std::string>{"+a", "+b"}));
    imageObject *a = shown["a"];

    json = decode(R"({"a": {"image_info": "x", "status": "completed", "offset": "200", "length": "200"},
                      "d": {"status": "staged"}})");
    ASSERT_EQ(vn_image_list_load(json, fresh), 0);
    vn_json_obj_deit(&json);
    log.clear();
    apply(fresh);
    EXPECT_EQ(log, (std::vector<std::string>{"~a completed", "-b", "+d"}));
    EXPECT_EQ(shown["a"], a);  // the same object, so the same row
    EXPECT_EQ(a->offset, 200u);
    EXPECT_EQ(a->read_bps, 0u);

    std::vector<imageObject *> all;
    for (auto &[k, v] : shown)
        all.push_back(v);
    auto names = [](const std::vector<imageObject *> &v) {
        std::string s;
        for (auto *i : v)
            s += i->name;
        return s;
    };
    EXPECT_EQ(names(vn_image_candidates(all, "stop")), "");
    EXPECT_EQ(names(vn_image_candidates(all, "restart")), "");
    EXPECT_EQ(names(vn_image_candidates(all, "remove")), "ad");
    a->status = "reconnecting";
    EXPECT_EQ(names(vn_image_candidates(all, "stop")), "a");
    for (auto &[k, v] : shown)
        delete v;
}

TEST(ConsoleImages, JobFilesHoldEveryMemberAndNamesCannotLeaveTheirDirectory)
{
    Diagnostics d;
    std::string root = "/tmp/vn-console-jobs-" + std::to_string(getpid());
    std::filesystem::create_directories(root);
    vn_image_job job;
    job.case_number = "2026-117";
    job.examiner_name = "A. Examiner";
    job.notes = "bag 7\nsealed";
    job.username = "examiner";
    job.password = "pass word";
    job.subject = "127.0.0.1:5000/subject";
    job.target = "disk0";
    job.hash = "md5 & sha1";
    job.image_name = "case 1";
    job.image_path = "/evidence";
    vn_json_obj *json = nullptr;
    ASSERT_EQ(vn_image_job_object(job, &json), 0);

    std::string path;
    ASSERT_EQ(vn_image_job_write(json, root.c_str(), "case 1", path), 0) << d.text();
    EXPECT_EQ(path, root + "/image/case 1/json");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    vn_json_obj *back = nullptr;
    ASSERT_EQ(vn_json_obj_decode_file(&back, path.c_str()), 0);
    const std::map<std::string, std::map<std::string, std::string>> want = {
        {"ewf",
         {{"case_number", "2026-117"},
          {"evidence_number", ""},
          {"examiner_name", "A. Examiner"},
          {"unique_description", ""},
          {"notes", "bag 7\nsealed"}}},
        {"varnel", {{"username", "examiner"}, {"subject", "127.0.0.1:5000/subject"}, {"target", "disk0"}}},
        {"imager", {{"hash", "md5 & sha1"}, {"image_name", "case 1"}, {"image_path", "/evidence"}}},
    };
    for (const auto &[group, members] : want) {
        vn_json_obj *g = nullptr;
        ASSERT_EQ(vn_json_obj_get_object(back, group.c_str(), &g), 0) << group;
        for (const auto &[key, value] : members) {
            const char *text = nullptr;
            uint64_t length = 0;
            ASSERT_EQ(vn_json_obj_get_string(g, key.c_str(), &text, &length), 0) << key;
            EXPECT_EQ(std::string(text, length), value) << key;
        }
        if (group == "varnel") {
            const char *text = nullptr;
            uint64_t length = 0;
            ASSERT_EQ(vn_json_obj_get_string(g, "password", &text, &length), 0);
            EXPECT_EQ(std::string(text, length).find("pass"), std::string::npos);  // not as typed
            vn_string password = {};
            ASSERT_EQ(vn_json_obj_get_pwd(g, "password", &password), 0);
            EXPECT_EQ(std::string(password.text, password.length), "pass word");
            vn_string_free(&password);
        }
        vn_json_obj_deit(&g);
    }
    vn_json_obj_deit(&back);

    // The same name again is refused and the file stays as it was.
    std::string before;
    {
        std::ifstream in(path);
        before.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string again;
    EXPECT_NE(vn_image_job_write(json, root.c_str(), "case 1", again), 0);
    EXPECT_NE(d.text().find("image name already exist -- " + path), std::string::npos) << d.text();
    {
        std::ifstream in(path);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), before);
    }
    // Names that would leave the job's directory: refused before anything is created.
    for (const char *name : {"", "/", ".", "..", "../x", "a/b", "/etc"}) {
        std::string p;
        EXPECT_NE(vn_image_job_write(json, root.c_str(), name, p), 0) << name;
        EXPECT_FALSE(vn_image_name_valid(name)) << name;
    }
    std::vector<std::string> entries;
    for (const auto &e : std::filesystem::directory_iterator(root + "/image"))
        entries.push_back(e.path().filename());
    EXPECT_EQ(entries, (std::vector<std::string>{"case 1"}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root), std::filesystem::directory_iterator()), 1);
    vn_json_obj_deit(&json);

    const std::string img = vn_escape("/b/vn_img");
    EXPECT_EQ(vn_cmd::img_start(img, path, true).line, img + " start -c " + vn_escape(path) + " -d -v -r");
    EXPECT_EQ(vn_cmd::img_start(img, path, false).display, "/b/vn_img start -c " + path + " -d -v");
    EXPECT_EQ(vn_cmd::img_stop(img, "case 1").line, img + " stop -n " + vn_escape("case 1"));
    EXPECT_EQ(vn_cmd::img_restart(img, "case 1").display, "/b/vn_img restart -n case 1 -d -v");
    EXPECT_EQ(vn_cmd::img_remove(img, "$(id)").line, img + " remove -n " + vn_escape("$(id)"));
    std::filesystem::remove_all(root);
}

// Status listings with the reason a job stopped and the result of its
// verification, as the imaging tool prints them.
TEST(ConsoleImages, TheReasonAJobStoppedAndItsVerificationAreShownInItsInfoCell)
{
    vn_json_obj *json = decode(R"json({
        "failed": {"image_info": "disk0 of lab into /e/failed.raw (md5)", "status": "stopped",
                   "error": "failed to mount the target", "offset": "0", "length": "0"},
        "good": {"image_info": "disk0 of lab into /e/good.raw (md5)", "status": "completed",
                 "verification": "verified"},
        "bad": {"image_info": "disk1 of lab into /e/bad.raw (sha1)", "status": "completed",
                "verification": "mismatch: sha1 of the image differs from the one read"},
        "both": {"image_info": "", "status": "stopped", "error": "read error", "verification": "mismatch: md5"},
        "running": {"image_info": "disk2 of lab into /e/running.raw (md5)", "status": "started"}})json");
    vn_object_map<imageObject> jobs;
    ASSERT_EQ(vn_image_list_load(json, jobs), 0);
    vn_json_obj_deit(&json);
    struct {
        const char *job, *error, *verification, *info;
        bool mismatched;
    } cases[] = {
        {"failed", "failed to mount the target", "",
         "disk0 of lab into /e/failed.raw (md5) \u2014 error: failed to mount the target", false},
        {"good", "", "verified", "disk0 of lab into /e/good.raw (md5) \u2014 verified", false},
        {"bad", "", "mismatch: sha1 of the image differs from the one read",
         "disk1 of lab into /e/bad.raw (sha1) \u2014 mismatch: sha1 of the image differs from the one read", true},
        {"both", "read error", "mismatch: md5", "error: read error \u2014 mismatch: md5", true},
        {"running", "", "", "disk2 of lab into /e/running.raw (md5)", false},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(jobs.count(c.job)) << c.job;
        const imageObject &job = *jobs.at(c.job);
        EXPECT_EQ(job.error, c.error) << c.job;
        EXPECT_EQ(job.verification, c.verification) << c.job;
        EXPECT_EQ(job.infoCell(), c.info) << c.job;
        EXPECT_EQ(job.mismatched(), c.mismatched) << c.job;
    }
}

TEST(ConsoleImages, TheStatusBarHearsOfAJobThatHasJustStoppedOrFailedVerification)
{
    auto job = [](const char *status, const char *error = "", const char *verification = "") {
        auto image = std::make_unique<imageObject>();
        image->status = status;
        image->error = error;
        image->verification = verification;
        return image;
    };
    imageObject running, stopped, completed;
    running.status = "started";
    stopped.status = "stopped";
    completed.status = "completed";
    struct {
        const char *label;
        imageObject *before;  // null: not listed before
        bool first;           // the console's first listing
        std::unique_ptr<imageObject> now;
        std::vector<std::string> notices;
    } cases[] = {
        {"a running job stops with its reason",
         &running,
         false,
         job("stopped", "failed to mount the target"),
         {"Image j stopped: failed to mount the target."}},
        {"a running job stops on request", &running, false, job("stopped"), {"Image j stopped."}},
        {"a job already stopped is not news again", &stopped, false, job("stopped", "gone"), {}},
        {"a new job that failed at once",
         nullptr,
         false,
         job("stopped", "vn_exa not found on PATH"),
         {"Image j stopped: vn_exa not found on PATH."}},
        {"a stopped job found at the first look", nullptr, true, job("stopped", "old failure"), {}},
        {"a job that failed verification",
         &running,
         false,
         job("completed", "", "mismatch: md5"),
         {"Image j failed verification: mismatch: md5."}},
        {"a verified job", &running, false, job("completed", "", "verified"), {}},
        {"a new job listed with a mismatch",
         nullptr,
         false,
         job("completed", "", "mismatch: md5"),
         {"Image j failed verification: mismatch: md5."}},
        {"a job that keeps running", &running, false, job("started"), {}},
        {"a restarted job", &stopped, false, job("started"), {}},
    };
    for (auto &c : cases) {
        std::map<std::string, imageObject *> shown;
        if (c.before)
            shown["j"] = c.before;
        vn_object_map<imageObject> fresh;
        c.now->name = "j";
        fresh["j"] = std::move(c.now);
        EXPECT_EQ(vn_image_notices(shown, fresh, c.first), c.notices) << c.label;
    }
    // The same mismatch a second time says nothing.
    imageObject mismatched;
    mismatched.status = "completed";
    mismatched.verification = "mismatch: md5";
    std::map<std::string, imageObject *> shown = {{"j", &mismatched}};
    vn_object_map<imageObject> fresh;
    fresh["j"] = job("completed", "", "mismatch: md5");
    EXPECT_TRUE(vn_image_notices(shown, fresh, false).empty());
}

TEST(ConsoleImages, TheImageDialogNamesTheFirstFieldThatCannotStartAJob)
{
    std::string root = "/tmp/vn-console-check-" + std::to_string(getpid());
    std::filesystem::create_directories(root + "/image/taken");
    std::ofstream(root + "/image/taken/json") << "{}";
    std::filesystem::create_directories(root + "/evidence");
    std::ofstream(root + "/a-file") << "x";
    vn_image_job good;
    good.username = "examiner";
    good.password = "secret";
    good.target = "disk0";
    good.image_name = "case-1";
    good.image_path = root + "/evidence";
    using f = vn_image_field;
    struct {
        const char *label;
        std::function<void(vn_image_job &)> change;
        vn_image_field field;
        std::string message;
    } cases[] = {
        {"every field filled", [](vn_image_job &) {}, f::none, ""},
        {"no user name", [](vn_image_job &j) { j.username.clear(); }, f::username, "empty username"},
        {"no password either: the first field wins", [](vn_image_job &j) { j.username.clear(), j.password.clear(); },
         f::username, "empty username"},
        {"no password", [](vn_image_job &j) { j.password.clear(); }, f::password, "empty password"},
        {"no target chosen", [](vn_image_job &j) { j.target.clear(); }, f::target, "empty target"},
        {"no image name", [](vn_image_job &j) { j.image_name.clear(); }, f::image_name, "empty image name"},
        {"a name that leaves its directory", [](vn_image_job &j) { j.image_name = "../x"; }, f::image_name,
         "invalid image name -- '../x'"},
        {"a name already taken", [](vn_image_job &j) { j.image_name = "taken"; }, f::image_name,
         "image name already exist -- " + root + "/image/taken/json"},
        {"no image directory", [](vn_image_job &j) { j.image_path.clear(); }, f::image_directory,
         "empty image directory"},
        {"a relative image directory", [](vn_image_job &j) { j.image_path = "evidence"; }, f::image_directory,
         "invalid image directory -- evidence"},
        {"a missing image directory", [&](vn_image_job &j) { j.image_path = root + "/none"; }, f::image_directory,
         "invalid image directory -- " + root + "/none"},
        {"a file for a directory", [&](vn_image_job &j) { j.image_path = root + "/a-file"; }, f::image_directory,
         "invalid image directory -- " + root + "/a-file"},
    };
    for (const auto &c : cases) {
        vn_image_job job = good;
        c.change(job);
        vn_image_problem problem = vn_image_job_check(job, root.c_str());
        EXPECT_EQ(problem.field, c.field) << c.label;
        EXPECT_EQ(problem.message, c.message) << c.label;
    }
    std::filesystem::remove_all(root);
}

}  // namespace

// ------------------------------------------------------------ true state

TEST(ConsoleState, KeptSubjectsTakeTheFreshCheckInAndFingerprintAndKeepTheirLock)
{
    auto listing = [](const char *seconds, const char *fingerprint) {
        std::string text = std::string(R"({"subjects": [{"hostname": "lab", "address": "10.0.0.5", "port": "5682",
            "path": "/subject", "seconds": ")") +
                           seconds + "\"" +
                           (*fingerprint ? std::string(", \"fingerprint\": \"") + fingerprint + "\"" : "") + "}]}";
        vn_object_map<subjectObject> map;
        vn_json_obj *json = decode(text);
        EXPECT_EQ(vn_subject_cache_load(json, vn_filter(""), map), 0);
        vn_json_obj_deit(&json);
        return map;
    };
    std::map<std::string, subjectObject *> shown;
    auto first = listing("134417018700000000", "");
    vn_reconcile(
        shown, first, [](subjectObject *) {}, [](subjectObject *) {});
    ASSERT_EQ(shown.size(), 1u);
    subjectObject *kept = shown.begin()->second;
    EXPECT_EQ(kept->checkin, "2026-12-14T06:04:30Z");
    EXPECT_EQ(kept->checkin_unix, 1797228270);
    EXPECT_EQ(kept->fingerprint, "");
    kept->locked = true;
    kept->offline = true;
    // 60 s later, with a recorded identity: the same object, new values.
    auto second = listing("134417019300000000", "SHA256:abc");
    int updated = 0;
    vn_reconcile(
        shown, second, [](subjectObject *) { ADD_FAILURE() << "nothing is removed"; },
        [&](subjectObject *object, const subjectObject &fresh) {
            updated++;
            object->refresh(fresh);
        },
        [](subjectObject *) { ADD_FAILURE() << "nothing is added"; });
    EXPECT_EQ(updated, 1);
    EXPECT_EQ(shown.begin()->second, kept);
    EXPECT_EQ(kept->checkin, "2026-12-14T06:05:30Z");
    EXPECT_EQ(kept->fingerprint, "SHA256:abc");
    EXPECT_TRUE(kept->locked);
    EXPECT_TRUE(kept->offline);  // decided by the panel, not by the listing
    // The search sees the fingerprint.
    EXPECT_TRUE(vn_subject_visible(vn_filter("^SHA256:ab"), *kept));
    EXPECT_FALSE(vn_subject_visible(vn_filter("^SHA256:x"), *kept));
    delete kept;
}

TEST(ConsoleState, ASubjectIsOfflineOnceItMissesTwoOfItsCheckIns)
{
    vn_checkin_tracker t;
    // Nothing known: nothing to judge by.
    EXPECT_FALSE(t.offline("a", 1000000));
    // One check-in: the agents' default interval counts.
    t.seen("a", 1000);
    EXPECT_EQ(t.limit("a"), 2 * VN_CHECKIN_INTERVAL + VN_CHECKIN_GRACE);
    EXPECT_FALSE(t.offline("a", 1000 + 2 * VN_CHECKIN_INTERVAL + VN_CHECKIN_GRACE));
    EXPECT_TRUE(t.offline("a", 1000 + 2 * VN_CHECKIN_INTERVAL + VN_CHECKIN_GRACE + 1));
    // Check-ins 2 s apart (an agent started with --announce 2): offline
    // 14 s after the last one; the same check-in listed again changes nothing.
    t.seen("a", 1002);
    t.seen("a", 1002);
    t.seen("a", 1004);
    EXPECT_EQ(t.limit("a"), 4 + VN_CHECKIN_GRACE);
    EXPECT_FALSE(t.offline("a", 1004 + 14));
    EXPECT_TRUE(t.offline("a", 1004 + 15));
    // A late check-in brings it back; an older one listed later is ignored.
    t.seen("a", 1030);
    t.seen("a", 1010);
    EXPECT_FALSE(t.offline("a", 1031));
    EXPECT_EQ(t.limit("a"), 4 + VN_CHECKIN_GRACE);
    // Subjects are apart; a missing check-in (0) is no check-in.
    t.seen("b", 0);
    EXPECT_FALSE(t.offline("b", 1000000));
    t.forget("a");
    EXPECT_FALSE(t.offline("a", 1000000));
}

TEST(ConsoleSentences, DiagnosticsAndToolOutputReadAsSentences)
{
    struct {
        const char *raw, *sentence;
    } cases[] = {
        {"[syserr]: vn-exa-ui/vn-exa-ui2 (vn_console_find_tools:95); failed to find vn_img on $PATH.\n",
         "Failed to find vn_img on $PATH."},
        {"[syserr]: vn-exa-ui/vn_frame (onUnmountActive:12); failed on empty active list.",
         "Failed on empty active list."},
        {"[syserr]: vn-exa-ui/vn_panels (search_now:3); invalid search pattern -- lab[: brackets ([ ]) not balanced.",
         "Invalid search pattern: lab[: brackets ([ ]) not balanced."},
        {"[syserr]: vn-core/civetweb (vn_connect_socket:2318); failed to connect.\n[syserr]: -> Error Number: 111\n"
         "[syserr]: -> Description: Connection refused\n",
         "Failed to connect (Connection refused)."},
        {"[syserr]: vn-core/civetweb (vn_connect_socket:2318)", ""},
        {"[syserr]: vn-core/civetweb (vn_connect_socket:2318); ", ""},
        {"Failed to connect to subject on 127.0.0.1:5691/subject.",
         "Failed to connect to subject on 127.0.0.1:5691/subject."},
        {"subject is gone", "Subject is gone."},
        {"Is it there?", "Is it there?"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vn_sentence(c.raw), c.sentence) << c.raw;

    // The reason of a failed command: its last line that says something.
    EXPECT_EQ(vn_output_reason("Mounting disk0...\nFailed to connect to subject on 127.0.0.1:5691/subject.\n\n"),
              "Failed to connect to subject on 127.0.0.1:5691/subject.");
    EXPECT_EQ(vn_output_reason("A failure occurred.\n[syserr]: vn-exa/vn_fuse (f:1)\n"), "A failure occurred.");
    EXPECT_EQ(vn_output_reason("[syserr]: x (f:1); mount point is busy.\n[syserr]: -> Error Number: 16\n"),
              "Mount point is busy.");
    EXPECT_EQ(vn_output_reason(""), "");
    EXPECT_EQ(vn_output_reason("\n\n"), "");

    // What failed, from the command's words.
    using words = std::vector<std::string>;
    EXPECT_EQ(vn_command_subject(
                  words{"/usr/bin/vn_exa", "mount", "-s", "10.0.0.5:5682/subject", "-t", "disk0", "-m", "/mnt", "-d"}),
              "The mount of disk0 of 10.0.0.5:5682/subject");
    EXPECT_EQ(vn_command_subject(words{"vn_ace", "stop", "-s", "x:1/s", "-u", "u", "-p", "-"}), "Stopping x:1/s");
    EXPECT_EQ(vn_command_subject(words{"vn_exa", "hash", "-s", "x:1/s", "-t", "sda", "--json"}),
              "The hash of sda of x:1/s");
    EXPECT_EQ(vn_command_subject(words{"vn_coord", "frobnicate"}), "The command frobnicate");
}

TEST(ConsoleImages, ElapsedTimeLeftAndAStoppedJobsRealProgress)
{
    imageObject job;
    job.status = "started";
    job.offset = 16ull << 20;
    job.length = 64ull << 20;
    job.read_bps = 8ull << 20;
    EXPECT_EQ(job.doneCell(), "16.00 MiB of 64.00 MiB");
    EXPECT_EQ(job.leftCell(), "0:00:06");  // 48 MiB at 8 MiB/s
    EXPECT_EQ(job.elapsedCell(1000), "");  // no start known yet
    job.started = 1000 - 3725;
    EXPECT_EQ(job.elapsedCell(1000), "1:02:05");

    // The console carries what it saw: a job that stopped and reports
    // offset 0 (its unfinished E01 set was removed) still shows how far it got.
    imageObject stopped = job;
    stopped.status = "stopped";
    stopped.offset = 0;
    stopped.read_bps = 0;
    vn_image_carry(job, stopped, 2000);
    EXPECT_EQ(stopped.percentCell(), "25%");
    EXPECT_EQ(stopped.progressCell(), 25);
    EXPECT_EQ(stopped.doneCell(), "16.00 MiB of 64.00 MiB");
    EXPECT_EQ(stopped.leftCell(), "");
    EXPECT_EQ(stopped.elapsedCell(2000), "");
    // Restarted from the beginning, it has reached only what it reports.
    imageObject again = stopped;
    again.status = "started";
    again.offset = 1ull << 20;
    again.started = 0;
    vn_image_carry(stopped, again, 2000);
    EXPECT_EQ(again.percentCell(), "25%");  // the stopped one's furthest point was 16 MiB
    imageObject later = again;
    later.offset = 2ull << 20;
    vn_image_carry(again, later, 2010);
    EXPECT_EQ(later.done(), 16ull << 20);
    // Without "started" the elapsed time counts from the first listing
    // that showed it copying.
    imageObject fresh;
    fresh.status = "started";
    imageObject next = fresh;
    vn_image_carry(imageObject{}, fresh, 500);
    EXPECT_EQ(fresh.first_seen, 500);
    vn_image_carry(fresh, next, 560);
    EXPECT_EQ(next.elapsedCell(560), "0:01:00");
}

TEST(ConsoleImages, TheSourceVerificationIsShownWhenTheToolGivesIt)
{
    vn_json_obj *json = decode(R"({
        "same": {"status": "completed", "verification": "verified", "source_verification": "matches"},
        "diff": {"status": "completed", "source_verification": {"result": "differs",
                 "ranges": [{"offset": 0, "length": 512}, {"offset": "4096", "length": "8"}, "9000+1"]}},
        "none": {"status": "completed", "verification": "verified"},
        "started": {"status": "started", "started": "2027-01-01T00:00:00Z", "offset": "1", "length": "2"}})");
    vn_object_map<imageObject> jobs;
    ASSERT_EQ(vn_image_list_load(json, jobs), 0);
    vn_json_obj_deit(&json);
    EXPECT_EQ(jobs.at("same")->infoCell(), "verified \u2014 source: matches");
    EXPECT_EQ(jobs.at("diff")->source, "differs at 0+512, 4096+8, 9000+1");
    EXPECT_EQ(jobs.at("none")->infoCell(), "verified");
    EXPECT_EQ(jobs.at("started")->started, 1798761600);
}
