// The file cache: directory stack, locks across processes, and the walks.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "temp_dir.h"
#include "vn_error.h"
#include "vn_fcache.h"

namespace fs = std::filesystem;

namespace {

vn_string str(const char *text)
{
    return {const_cast<char *>(text), strlen(text)};
}

std::string text_of(const vn_string &s)
{
    return s.text ? std::string(s.text, s.length) : std::string();
}

void write_file(const fs::path &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Entries of a directory in the order the system lists them.
std::vector<std::string> listing(const fs::path &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

// Every path below root, relative, sorted; directories end in "/".
std::set<std::string> tree(const fs::path &root)
{
    std::set<std::string> paths;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        paths.insert(e.is_directory() && !e.is_symlink() ? rel + "/" : rel);
    }
    return paths;
}

std::string subject_json(const std::string &host, const std::string &address, const std::string &port,
                         const std::string &path, const std::string &uuid)
{
    return R"({"hostname": ")" + host + R"(", "address": ")" + address +
           R"(", "platform": "p", "version": "1", "time": null, "uuid": ")" + uuid +
           R"(", "seconds": "AAAAAAAAAAE=", "port": ")" + port + R"(", "path": ")" + path + R"(", "subject_type": 6})";
}

std::string targets_json(const std::vector<std::pair<std::string, int>> &targets)
{
    std::string s = R"({"targets": [)";
    for (size_t i = 0; i < targets.size(); i++) {
        if (i)
            s += ", ";
        s += R"({"name": ")" + targets[i].first + R"(", "id": )" + std::to_string(targets[i].second) +
             R"(, "type": 1, "block_size": 512, "block_count": "AAABAAAAAAA="})";
    }
    return s + "]}";
}

// A temporary directory and a syserr capture (messages only).
struct FcacheTest : ::testing::Test {
    vt::TempDir tmp{"vn-fcache"};
    fs::path base;
    fs::path root;
    vt::LogCapture log{vt::LogCapture::messages};
    std::vector<std::string> &lines = log.lines;
    void SetUp() override
    {
        ASSERT_FALSE(tmp.path.empty());
        base = tmp.path;
        root = base / "root";
        ASSERT_EQ(log.start(), 0);
    }
    void TearDown() override { log.stop(); }

    std::string dir_of(vn_fcache *c)
    {
        vn_string s{};
        EXPECT_EQ(vn_fcache_get_dir(c, &s), 0);
        std::string out = text_of(s);
        vn_string_free(&s);
        return out;
    }

    void add_subject(const std::string &uuid, const std::string &host, const std::string &address,
                     const std::vector<std::pair<std::string, int>> &targets = {}, const std::string &port = "5682",
                     const std::string &path = "/x")
    {
        fs::create_directories(root / uuid);
        write_file(root / uuid / "subject", subject_json(host, address, port, path, uuid));
        write_file(root / uuid / "targets", targets_json(targets));
    }
};

// Owns a cache object for the length of a scope.
struct Cache {
    vn_fcache *p = nullptr;
    ~Cache() { vn_fcache_deit(&p); }
};

// ---------------------------------------------------------------------------
// The directory stack
// ---------------------------------------------------------------------------

TEST_F(FcacheTest, CreationMakesTheRootOrSaysWhyNot)
{
    fs::create_directories(base / "dir");
    write_file(base / "file", "x");
    fs::create_directory_symlink(base / "dir", base / "link");
    struct Case {
        fs::path root;
        int expected;
        std::string message;
    };
    const Case cases[] = {
        {base / "new", 0, ""},
        {base / "dir", 0, ""},
        {base / "missing" / "root", 1, "failed to create directory -- " + (base / "missing" / "root").string()},
        {base / "file", 1, "cache path is not a directory -- " + (base / "file").string()},
        {base / "link", 1, "cache path is not a directory -- " + (base / "link").string()},
    };
    for (const Case &c : cases) {
        lines.clear();
        Cache cache;
        EXPECT_EQ(vn_fcache_init2(&cache.p, c.root.c_str()), c.expected) << c.root;
        if (c.expected == 0) {
            EXPECT_TRUE(fs::is_directory(c.root));
            EXPECT_EQ(dir_of(cache.p), c.root.string());
            EXPECT_EQ(cache.p->lock_count, 0);
            EXPECT_EQ(cache.p->lock_capacity, 8);
        } else {
            EXPECT_EQ(cache.p, nullptr);
            ASSERT_FALSE(lines.empty()) << c.root;
            EXPECT_EQ(lines[0], c.message);
        }
    }
    EXPECT_FALSE(fs::exists(base / "missing"));

    // A trailing "/" is not kept; no root means the state tree's subject root.
    Cache slash;
    ASSERT_EQ(vn_fcache_init2(&slash.p, (base.string() + "/dir//").c_str()), 0);
    EXPECT_EQ(dir_of(slash.p), (base / "dir").string());
    Cache standard;
    ASSERT_EQ(vn_fcache_init(&standard.p, nullptr), 0);
    EXPECT_EQ(dir_of(standard.p), "/var/lib/varnel/subject");
    EXPECT_TRUE(fs::is_directory("/var/lib/varnel/subject"));
}

TEST_F(FcacheTest, PushAndPopWithAndWithoutRemoval)
{
    Cache c;
    ASSERT_EQ(vn_fcache_init2(&c.p, root.c_str()), 0);
    ASSERT_EQ(vn_fcache_push_dir2(c.p, "a"), 0);
    vn_string b = str("b");
    ASSERT_EQ(vn_fcache_push_dir(c.p, &b), 0);
    EXPECT_EQ(dir_of(c.p), (root / "a" / "b").string());
    EXPECT_EQ(c.p->lock_count, 2);
    EXPECT_TRUE(fs::is_directory(root / "a" / "b"));

    ASSERT_EQ(vn_fcache_pop_dir_(c.p, 1), 0);
    ASSERT_EQ(vn_fcache_pop_dir_(c.p, 1), 0);
    EXPECT_EQ(dir_of(c.p), root.string());
    EXPECT_EQ(c.p->lock_count, 0);
    EXPECT_TRUE(listing(root).empty());

    EXPECT_EQ(vn_fcache_pop_dir_(c.p, 1), 1);
    EXPECT_EQ(lines, std::vector<std::string>{"failed to pop cache directory -- " + root.string()});
    EXPECT_EQ(dir_of(c.p), root.string());
    EXPECT_TRUE(fs::is_directory(root));

    // Without removal the level stays; with removal a non-empty one stays too.
    ASSERT_EQ(vn_fcache_push_dir_number(c.p, 42), 0);
    EXPECT_EQ(dir_of(c.p), (root / "42").string());
    ASSERT_EQ(vn_fcache_pop_dir_(c.p, 0), 0);
    EXPECT_TRUE(fs::is_directory(root / "42"));
    ASSERT_EQ(vn_fcache_push_dir2(c.p, "42"), 0);
    write_file(root / "42" / "pid", "1 ");
    ASSERT_EQ(vn_fcache_reset_dir(c.p), 0);
    EXPECT_TRUE(fs::exists(root / "42" / "pid"));

    // Destroying the object leaves every level, removing empty ones.
    ASSERT_EQ(vn_fcache_push_dir2(c.p, "x"), 0);
    ASSERT_EQ(vn_fcache_push_dir2(c.p, "y"), 0);
    EXPECT_EQ(vn_fcache_deit(&c.p), 0);
    EXPECT_EQ(c.p, nullptr);
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_EQ(vn_fcache_deit(&c.p), 1);
}

// Entering only what exists: a level someone else removed is not brought
// back, and what is there is entered and locked as a pushed level is.
TEST_F(FcacheTest, EnteringAnAbsentLevelCreatesNothingAndLeavesTheLevelAsItWas)
{
    Cache c;
    ASSERT_EQ(vn_fcache_init2(&c.p, root.c_str()), 0);
    write_file(root / "file", "x");
    struct Case {
        const char *name;
        int expected;
        bool absent;
    } cases[] = {
        {"gone", 0, true},
        {"file", 1, false},
    };
    for (const Case &k : cases) {
        vn_string name = str(k.name);
        bool absent = !k.absent;
        EXPECT_EQ(vn_fcache_enter_dir(c.p, &name, &absent), k.expected) << k.name;
        if (k.expected == 0) {
            EXPECT_EQ(absent, k.absent) << k.name;
        }
        EXPECT_EQ(dir_of(c.p), root.string()) << k.name;
        EXPECT_EQ(c.p->lock_count, 0) << k.name;
    }
    EXPECT_FALSE(fs::exists(root / "gone"));
    EXPECT_EQ(lines, std::vector<std::string>{"cache path is not a directory -- " + (root / "file").string()});

    fs::create_directories(root / "here");
    vn_string here = str("here");
    bool absent = true;
    ASSERT_EQ(vn_fcache_enter_dir(c.p, &here, &absent), 0);
    EXPECT_FALSE(absent);
    EXPECT_EQ(dir_of(c.p), (root / "here").string());
    EXPECT_EQ(c.p->lock_count, 1);
    ASSERT_EQ(vn_fcache_pop_dir_(c.p, 1), 0);
    EXPECT_FALSE(fs::exists(root / "here"));
}

TEST_F(FcacheTest, FilenameComposesAPathWithoutTouchingTheDisk)
{
    Cache c;
    ASSERT_EQ(vn_fcache_init2(&c.p, root.c_str()), 0);
    ASSERT_EQ(vn_fcache_push_dir2(c.p, "x"), 0);
    vn_string out{};
    ASSERT_EQ(vn_fcache_filename2(c.p, "subject", &out), 0);
    EXPECT_EQ(text_of(out), (root / "x" / "subject").string());
    EXPECT_EQ(dir_of(c.p), (root / "x").string());
    EXPECT_FALSE(fs::exists(root / "x" / "subject"));
    // The output slot must be empty.
    EXPECT_EQ(vn_fcache_filename2(c.p, "pid", &out), 1);
    vn_string_free(&out);
    vn_string name = str("targets");
    ASSERT_EQ(vn_fcache_filename(c.p, &name, &out), 0);
    EXPECT_EQ(text_of(out), (root / "x" / "targets").string());
    vn_string_free(&out);
}

TEST_F(FcacheTest, NamesThatWouldLeaveTheDirectoryAreRefused)
{
    fs::create_directories(root / "x");
    Cache c;
    ASSERT_EQ(vn_fcache_init2(&c.p, root.c_str()), 0);
    ASSERT_EQ(vn_fcache_push_dir2(c.p, "x"), 0);
    auto before = tree(base);
    const std::string names[] = {"", ".", "..", "../escape", "a/b", "/tmp", std::string("a\0b", 3), ".."};
    for (const std::string &n : names) {
        vn_string name{const_cast<char *>(n.data()), n.size()};
        vn_string out{};
        lines.clear();
        EXPECT_EQ(vn_fcache_push_dir(c.p, &name), 1) << n;
        EXPECT_EQ(vn_fcache_filename(c.p, &name, &out), 1) << n;
        EXPECT_EQ(out.text, nullptr);
        EXPECT_EQ(lines.size(), 2u) << n;
        EXPECT_EQ(dir_of(c.p), (root / "x").string());
        EXPECT_EQ(c.p->lock_count, 1);
    }
    EXPECT_EQ(vn_fcache_push_dir2(c.p, nullptr), 1);
    EXPECT_EQ(lines.back(), "invalid argument");
    EXPECT_EQ(tree(base), before);
}

TEST_F(FcacheTest, ANinthLockedLevelIsRefused)
{
    Cache c;
    ASSERT_EQ(vn_fcache_init2(&c.p, root.c_str()), 0);
    fs::path deepest = root;
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(vn_fcache_push_dir_number(c.p, uint64_t(i)), 0) << i;
        deepest /= std::to_string(i);
    }
    EXPECT_EQ(c.p->lock_count, 8);
    EXPECT_EQ(vn_fcache_push_dir2(c.p, "nine"), 1);
    EXPECT_EQ(lines, std::vector<std::string>{"too many locked directory levels -- " + (deepest / "nine").string()});
    EXPECT_EQ(dir_of(c.p), deepest.string());
    EXPECT_FALSE(fs::exists(deepest / "nine"));
    ASSERT_EQ(vn_fcache_reset_dir(c.p), 0);
    EXPECT_TRUE(listing(root).empty());
}

// ---------------------------------------------------------------------------
// Locks across processes
// ---------------------------------------------------------------------------

// Waits up to ms for one byte on fd; 0 when nothing came.
char read_byte(int fd, int ms)
{
    struct pollfd p {
        fd, POLLIN, 0
    };
    if (poll(&p, 1, ms) != 1)
        return 0;
    char b = 0;
    return read(fd, &b, 1) == 1 ? b : 0;
}

struct Child {
    pid_t pid = -1;
    ~Child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    int wait()
    {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(FcacheTest, ASecondProcessWaitsForTheLevelAndGetsALiveDirectory)
{
    Cache holder;
    ASSERT_EQ(vn_fcache_init2(&holder.p, root.c_str()), 0);
    ASSERT_EQ(vn_fcache_push_dir2(holder.p, "s"), 0);

    int to_parent[2], to_child[2];
    ASSERT_EQ(pipe(to_parent), 0);
    ASSERT_EQ(pipe(to_child), 0);
    Child child;
    child.pid = fork();
    ASSERT_NE(child.pid, -1);
    if (child.pid == 0) {
        vn_fcache *c = nullptr;
        if (vn_fcache_init2(&c, root.c_str()))
            _exit(10);
        (void)!write(to_parent[1], "R", 1);
        if (vn_fcache_push_dir2(c, "s"))
            _exit(11);
        // The lock we hold must be on the directory that the path names now.
        struct stat st;
        const char got = (lstat((root / "s").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 'L' : 'X';
        (void)!write(to_parent[1], &got, 1);
        char go = 0;
        (void)!read(to_child[0], &go, 1);
        vn_fcache_deit(&c);
        _exit(0);
    }
    ASSERT_EQ(read_byte(to_parent[0], 10000), 'R');
    EXPECT_EQ(read_byte(to_parent[0], 300), 0) << "the second process did not wait for the lock";

    // Leaving with removal deletes the (empty) directory the child waits on.
    ASSERT_EQ(vn_fcache_pop_dir_(holder.p, 1), 0);
    ASSERT_EQ(read_byte(to_parent[0], 10000), 'L');

    // The child now excludes others from the live directory.
    Cache other;
    ASSERT_EQ(vn_fcache_init2(&other.p, root.c_str()), 0);
    ASSERT_EQ(vn_fcache_nonblock(other.p), 0);
    lines.clear();
    EXPECT_EQ(vn_fcache_push_dir2(other.p, "s"), 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "failed to lock directory path -- " + (root / "s").string());
    EXPECT_EQ(dir_of(other.p), root.string());

    (void)!write(to_child[1], "G", 1);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(vn_fcache_push_dir2(other.p, "s"), 0);
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]})
        close(fd);
}

TEST_F(FcacheTest, NonBlockingModeFailsAtOnceInAnotherProcess)
{
    Cache holder;
    ASSERT_EQ(vn_fcache_init2(&holder.p, root.c_str()), 0);
    ASSERT_EQ(vn_fcache_push_dir2(holder.p, "s"), 0);
    EXPECT_EQ(vn_fcache_nonblock(nullptr), 1);

    int to_parent[2];
    ASSERT_EQ(pipe(to_parent), 0);
    Child child;
    child.pid = fork();
    ASSERT_NE(child.pid, -1);
    if (child.pid == 0) {
        // The inherited capture collects this process's messages.
        lines.clear();
        vn_fcache *c = nullptr;
        if (vn_fcache_init2(&c, root.c_str()) || vn_fcache_nonblock(c))
            _exit(10);
        int rc = vn_fcache_push_dir2(c, "s");
        std::string report = std::to_string(rc) + "|" + std::to_string(c->lock_count) + "|" + dir_of(c) + "|" +
                             (lines.empty() ? "" : lines[0]);
        (void)!write(to_parent[1], report.data(), report.size());
        vn_fcache_deit(&c);
        _exit(0);
    }
    close(to_parent[1]);
    // The holder keeps its lock while the child runs: a waiting child would
    // never answer.
    struct pollfd p {
        to_parent[0], POLLIN, 0
    };
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "the non-blocking push waited";
    std::string report;
    char buf[512];
    ssize_t n;
    while ((n = read(to_parent[0], buf, sizeof buf)) > 0)
        report.append(buf, size_t(n));
    close(to_parent[0]);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(report, "1|0|" + root.string() + "|failed to lock directory path -- " + (root / "s").string());
    EXPECT_TRUE(fs::is_directory(root / "s"));
}

TEST_F(FcacheTest, TwoObjectsOfOneProcessExcludeEachOther)
{
    Cache a, b;
    ASSERT_EQ(vn_fcache_init2(&a.p, root.c_str()), 0);
    ASSERT_EQ(vn_fcache_init2(&b.p, root.c_str()), 0);
    ASSERT_EQ(vn_fcache_nonblock(b.p), 0);
    ASSERT_EQ(vn_fcache_push_dir2(a.p, "s"), 0);
    EXPECT_EQ(vn_fcache_push_dir2(b.p, "s"), 1);
    ASSERT_EQ(vn_fcache_pop_dir_(a.p, 0), 0);
    EXPECT_EQ(vn_fcache_push_dir2(b.p, "s"), 0);
}

// ---------------------------------------------------------------------------
// Walks
// ---------------------------------------------------------------------------

struct Visit {
    FcacheTest *test;
    std::vector<std::string> hosts;
    std::vector<std::string> dirs;
    std::vector<int> locks;
    int stop_after = 0;  // 0: never
};

int record_subject(vn_fcache *c, const vn_db_subject *s, void *user)
{
    auto *v = static_cast<Visit *>(user);
    v->hosts.push_back(text_of(s->hostname));
    v->dirs.push_back(v->test->dir_of(c));
    v->locks.push_back(c->lock_count);
    return v->stop_after && int(v->hosts.size()) >= v->stop_after;
}

TEST_F(FcacheTest, SubjectWalkVisitsEachSubjectInsideItsLockedDirectory)
{
    add_subject("u1", "host1", "10.0.0.1");
    add_subject("u2", "host2", "10.0.0.2");
    add_subject("u3", "host3", "10.0.0.3");
    Cache c;
    ASSERT_EQ(vn_fcache_init2(&c.p, root.c_str()), 0);
    ASSERT_EQ(vn_fcache_push_dir2(c.p, "stale"), 0);  // a walk starts from the root

    Visit v{this, {}, {}, {}, 0};
    ASSERT_EQ(vn_fcache_walk_subject(c.p, record_subject, &v), 0);
    std::vector<std::string> expected_dirs;
    std::vector<std::string> expected_hosts;
    for (const std::string &name : listing(root)) {
        expected_dirs.push_back((root / name).string());
        expected_hosts.push_back("host" + name.substr(1));
    }
    EXPECT_EQ(v.dirs, expected_dirs);
    EXPECT_EQ(v.hosts, expected_hosts);
    EXPECT_EQ(v.locks, std::vector<int>(3, 2));  // the root's lock and the subject's
    EXPECT_EQ(dir_of(c.p), root.string());
    EXPECT_EQ(c.p->lock_count, 0);
    EXPECT_FALSE(fs::exists(root / "stale"));

    // A non-zero visitor result ends the walk, which still succeeds.
    Visit first{this, {}, {}, {}, 1};
    EXPECT_EQ(vn_fcache_walk_subject(c.p, record_subject, &first), 0);
    EXPECT_EQ(first.hosts.size(), 1u);
    EXPECT_EQ(c.p->lock_count, 0);
    EXPECT_TRUE(lines.empty());

    // Walks exclude each other through the root's lock; only a root that
    // cannot be locked fails a walk.
    Cache other;
    ASSERT_EQ(vn_fcache_init2(&other.p, root.c_str()), 0);
    ASSERT_EQ(vn_fcache_nonblock(other.p), 0);
    ASSERT_EQ(vn_fcache_acquire(c.p), 0);
    Visit none{this, {}, {}, {}, 0};
    EXPECT_EQ(vn_fcache_walk_subject(other.p, record_subject, &none), 1);
    EXPECT_TRUE(none.hosts.empty());
    EXPECT_EQ(lines,
              (std::vector<std::string>{"failed to lock directory path -- " + root.string(), "failed to lock cache"}));
    EXPECT_EQ(other.p->lock_count, 0);
    ASSERT_EQ(vn_fcache_release(c.p), 0);
    EXPECT_EQ(vn_fcache_walk_subject(other.p, record_subject, &none), 0);
    EXPECT_EQ(none.hosts.size(), 3u);
}

TEST_F(FcacheTest, SubjectWalkSkipsABrokenEntryAndNeverEndsInsideIt)
{
    enum Breakage { RegularFile, NoSubjectFile, NoUuidKey };
    struct Case {
        const char *what;
        Breakage how;
        std::string message;  // the message naming the broken entry
    };
    const Case cases[] = {
        {"regular file in the root", RegularFile, "failed to push subject directory -- "},
        {"subject directory without a subject file", NoSubjectFile, "failed to decode subject file -- "},
        {"subject file without a uuid key", NoUuidKey, "failed to load subject file -- "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        for (int i = 0; i < 6; i++)
            add_subject("s" + std::to_string(i), "host" + std::to_string(i), "10.0.0." + std::to_string(i));
        // Break the third entry in listing order, keeping the order.
        const std::string bad = listing(root)[2];
        switch (c.how) {
        case RegularFile:
            fs::remove_all(root / bad);
            write_file(root / bad, "not a directory");
            break;
        case NoSubjectFile:
            fs::remove(root / bad / "subject");
            fs::remove(root / bad / "targets");
            break;
        case NoUuidKey:
            write_file(root / bad / "subject", R"({"hostname": "h", "address": "a", "platform": "p",
                "version": "v", "time": null, "seconds": "AAAAAAAAAAE=", "port": "1", "path": "/p",
                "subject_type": 1})");
            break;
        }
        std::vector<std::string> order = listing(root);
        std::vector<std::string> expected;
        for (const std::string &name : order)
            if (name != bad)
                expected.push_back("host" + name.substr(1));

        Cache cache;
        ASSERT_EQ(vn_fcache_init2(&cache.p, root.c_str()), 0);
        Visit v{this, {}, {}, {}, 0};
        lines.clear();
        // Every other subject is visited; the diagnostic names the entry.
        EXPECT_EQ(vn_fcache_walk_subject(cache.p, record_subject, &v), 0);
        EXPECT_EQ(v.hosts, expected);
        bool named = std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
            return l.rfind(c.message, 0) == 0 && l.find(bad) != std::string::npos;
        });
        EXPECT_TRUE(named) << (lines.empty() ? "" : lines.back());
        EXPECT_EQ(dir_of(cache.p), root.string());
        EXPECT_EQ(cache.p->lock_count, 0);

        // Every lock was given up: another object takes them all at once.
        Cache other;
        ASSERT_EQ(vn_fcache_init2(&other.p, root.c_str()), 0);
        ASSERT_EQ(vn_fcache_nonblock(other.p), 0);
        EXPECT_EQ(vn_fcache_acquire(other.p), 0);
        for (const std::string &name : listing(root)) {
            if (fs::is_directory(root / name)) {
                EXPECT_EQ(vn_fcache_push_dir2(other.p, name.c_str()), 0) << name;
                EXPECT_EQ(vn_fcache_pop_dir_(other.p, 0), 0);
            }
        }
        EXPECT_EQ(vn_fcache_release(other.p), 0);

        if (c.how == NoSubjectFile) {
            // The walker left the emptied subject directory with removal, so
            // the next walk sees every subject.
            EXPECT_FALSE(fs::exists(root / bad));
            Visit again{this, {}, {}, {}, 0};
            EXPECT_EQ(vn_fcache_walk_subject(cache.p, record_subject, &again), 0);
            EXPECT_EQ(again.hosts.size(), 5u);
        }
    }
}

struct TargetVisit {
    std::vector<std::pair<std::string, uint64_t>> seen;
    size_t stop_after = 0;
};

int record_target(vn_fcache *, const vn_db_target *t, void *user)
{
    auto *v = static_cast<TargetVisit *>(user);
    v->seen.emplace_back(text_of(t->name), t->id);
    return v->stop_after && v->seen.size() >= v->stop_after;
}

TEST_F(FcacheTest, TargetWalkFollowsTheFileAndStopsWhereItMust)
{
    add_subject("u1", "host1", "10.0.0.1", {{"disk0", 3}, {"disk1", 4}, {"vol2", 11}});
    Cache c;
    ASSERT_EQ(vn_fcache_init2(&c.p, root.c_str()), 0);
    ASSERT_EQ(vn_fcache_push_dir2(c.p, "u1"), 0);

    TargetVisit all;
    ASSERT_EQ(vn_fcache_walk_targets(c.p, record_target, &all), 0);
    EXPECT_EQ(all.seen, (std::vector<std::pair<std::string, uint64_t>>{{"disk0", 3}, {"disk1", 4}, {"vol2", 11}}));

    TargetVisit two{{}, 2};
    ASSERT_EQ(vn_fcache_walk_targets(c.p, record_target, &two), 0);
    EXPECT_EQ(two.seen.size(), 2u);

    const std::string file = (root / "u1" / "targets").string();
    struct Case {
        const char *what;
        std::string content;  // empty: no file
        size_t visited;
        std::string message;
    };
    const Case cases[] = {
        {"element 1 with a 7-byte block count",
         R"({"targets": [{"name": "a", "id": 1, "type": 1, "block_size": 512, "block_count": "AAAAAAAAAAE="},
                         {"name": "b", "id": 2, "type": 1, "block_size": 512, "block_count": "AAAAAAAAAA=="}]})",
         1, "failed to load target info from targets file -- 1 - " + file},
        {"element 0 not an object", R"({"targets": [1]})", 0,
         "failed to get target info from targets file -- 0 - " + file},
        {"no targets array", R"({"targets": {}})", 0, "failed to get target list from targets file -- " + file},
        {"no file", "", 0, "failed to decode targets file -- " + file},
    };
    for (const Case &k : cases) {
        if (k.content.empty())
            fs::remove(file);
        else
            write_file(file, k.content);
        TargetVisit v;
        lines.clear();
        EXPECT_EQ(vn_fcache_walk_targets(c.p, record_target, &v), 1) << k.what;
        EXPECT_EQ(v.seen.size(), k.visited) << k.what;
        ASSERT_FALSE(lines.empty()) << k.what;
        EXPECT_EQ(lines.back(), k.message) << k.what;
        EXPECT_EQ(dir_of(c.p), (root / "u1").string());
    }
}

struct Found {
    FcacheTest *test;
    std::vector<std::string> dirs;
    int result = 0;
};

int record_dir(vn_fcache *c, void *user)
{
    auto *f = static_cast<Found *>(user);
    f->dirs.push_back(f->test->dir_of(c));
    return f->result;
}

TEST_F(FcacheTest, SubjectTargetFindsByHostNameAddressOrWholeUrlComponents)
{
    add_subject("ua", "host1", "10.0.0.1", {{"disk0", 3}, {"disk1", 4}}, "5682", "/a");
    add_subject("ub", "host2", "10.0.0.5", {{"disk0", 9}}, "5682", "/x");
    const auto files = tree(root);
    Cache c;
    ASSERT_EQ(vn_fcache_init2(&c.p, root.c_str()), 0);

    struct Case {
        const char *subject;
        const char *target;
        std::string dir;  // empty: nothing matches
    };
    const Case cases[] = {
        {"host1", "disk0", (root / "ua" / "3").string()},
        {"host1", "disk1", (root / "ua" / "4").string()},
        {"host2", "disk0", (root / "ub" / "9").string()},
        {"10.0.0.5:5682", "disk0", (root / "ub" / "9").string()},
        {"10.0.0.5:5682/x", "disk0", (root / "ub" / "9").string()},
        {"10.0.0.1", "disk1", (root / "ua" / "4").string()},
        {"10.0.0.1:5682/a", "disk1", (root / "ua" / "4").string()},
        {"10.0.0.1:", "disk1", ""},  // a part of the port
        {"10.0.0.5:568", "disk0", ""},
        {"10.0.0.", "disk0", ""},  // a part of the address
        {"host1", "disk9", ""},
        {"host1", "disk", ""},  // target names match exactly
        {"host", "disk0", ""},  // host names match exactly
        {"10.0.0.5:5682/xy", "disk0", ""},
        {"10.0.0.9", "disk0", ""},
    };
    for (const Case &k : cases) {
        Found f{this, {}, 7};
        vn_string subject = str(k.subject);
        int rc = vn_fcache_subject_target(c.p, &subject, k.target, record_dir, &f);
        if (k.dir.empty()) {
            EXPECT_EQ(rc, 1) << k.subject << " " << k.target;
            EXPECT_TRUE(f.dirs.empty()) << k.subject << " " << k.target;
        } else {
            EXPECT_EQ(rc, 7) << k.subject << " " << k.target;  // the visitor's result
            EXPECT_EQ(f.dirs, std::vector<std::string>{k.dir}) << k.subject << " " << k.target;
        }
        EXPECT_EQ(dir_of(c.p), root.string());
        EXPECT_EQ(c.p->lock_count, 0);
    }
    // The target directories entered for the visitor were empty and are gone.
    EXPECT_EQ(tree(root), files);
    EXPECT_TRUE(lines.empty()) << lines[0];
}

TEST_F(FcacheTest, ASubjectNamedByAPartOfAnotherIsNotConfusedAndAnAmbiguousOneIsRefused)
{
    add_subject("s1", "host1", "10.0.0.10", {{"disk0", 1}});
    add_subject("s2", "host1", "10.0.0.1", {{"disk0", 2}});
    Cache c;
    ASSERT_EQ(vn_fcache_init2(&c.p, root.c_str()), 0);
    struct Case {
        const char *what;
        const char *subject;
        int result;       // 0: the target's directory was visited
        std::string dir;  // the directory visited
    };
    const Case cases[] = {
        {"an address that begins another one", "10.0.0.1", 0, (root / "s2" / "2").string()},
        {"the longer address", "10.0.0.10", 0, (root / "s1" / "1").string()},
        {"a host name two subjects share", "host1", VN_FCACHE_AMBIGUOUS, ""},
    };
    for (const Case &k : cases) {
        Found f{this, {}, 0};
        vn_string s = str(k.subject);
        lines.clear();
        EXPECT_EQ(vn_fcache_subject_target(c.p, &s, "disk0", record_dir, &f), k.result) << k.what;
        if (k.dir.empty()) {
            EXPECT_TRUE(f.dirs.empty()) << k.what;
            ASSERT_FALSE(lines.empty()) << k.what;
            EXPECT_NE(lines.back().find("10.0.0.10:5682/x"), std::string::npos) << lines.back();
            EXPECT_NE(lines.back().find("10.0.0.1:5682/x"), std::string::npos) << lines.back();
        } else {
            EXPECT_EQ(f.dirs, std::vector<std::string>{k.dir}) << k.what;
        }
    }
}

struct PidWriter {
    FcacheTest *test;
    bool write;
    std::string dir;
};

int write_or_remove_pid(vn_fcache *c, void *user)
{
    auto *p = static_cast<PidWriter *>(user);
    p->dir = p->test->dir_of(c);
    vn_string file{};
    if (vn_fcache_filename2(c, VN_FCACHE_PID_FILE, &file))
        return 1;
    if (p->write)
        write_file(file.text, "123 ");
    else
        fs::remove(file.text);
    vn_string_free(&file);
    return 5;
}

TEST_F(FcacheTest, PushTargetRunsInTheTargetDirectoryAndRemovesItOnlyWhenEmpty)
{
    add_subject("u1", "host1", "10.0.0.1", {{"disk0", 3}});
    Cache c;
    ASSERT_EQ(vn_fcache_init2(&c.p, root.c_str()), 0);
    ASSERT_EQ(vn_fcache_push_dir2(c.p, "u1"), 0);

    PidWriter w{this, true, ""};
    EXPECT_EQ(vn_fcache_push_target(c.p, 18446744073709551615ull, write_or_remove_pid, &w), 5);
    EXPECT_EQ(w.dir, (root / "u1" / "18446744073709551615").string());
    EXPECT_TRUE(fs::exists(root / "u1" / "18446744073709551615" / "pid"));
    EXPECT_EQ(dir_of(c.p), (root / "u1").string());
    EXPECT_EQ(c.p->lock_count, 1);

    PidWriter r{this, false, ""};
    EXPECT_EQ(vn_fcache_push_target(c.p, 18446744073709551615ull, write_or_remove_pid, &r), 5);
    EXPECT_FALSE(fs::exists(root / "u1" / "18446744073709551615"));

    // The subject walk finds the subject and the mount record through the
    // host name; afterwards only the coordinator's files remain.
    const auto files = tree(root);
    PidWriter again{this, true, ""};
    vn_string host = str("host1");
    EXPECT_EQ(vn_fcache_subject_target(c.p, &host, "disk0", write_or_remove_pid, &again), 5);
    EXPECT_EQ(again.dir, (root / "u1" / "3").string());
    EXPECT_TRUE(fs::exists(root / "u1" / "3" / "pid"));
    PidWriter gone{this, false, ""};
    EXPECT_EQ(vn_fcache_subject_target(c.p, &host, "disk0", write_or_remove_pid, &gone), 5);
    EXPECT_EQ(tree(root), files);
}

}  // namespace
