// vn_fs against images built with the file systems' own tools: a DOS
// partitioned disk holding FAT, ext4 and (where mkntfs exists) NTFS
// partitions, with files of known contents and a deleted file. Listings
// are compared with what The Sleuth Kit's own mmls and fls print for the
// same image; contents and digests with the source files. NTFS is written
// without mounting by ntfscp (files in the root, nothing deleted).
#include <gtest/gtest.h>

#include <jansson.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tool_run.h"

namespace {

const std::string FS = VN_FS_PATH;

std::string g_dir;    // the suite's temporary directory
bool g_ntfs = false;  // mkntfs was there

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

tools::Result sh(const std::string &script)
{
    return tools::run("/bin/sh", {"-ec", script});
}

std::string digest(const EVP_MD *md, const std::string &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    std::string hex;
    char b[3];
    for (unsigned i = 0; i < len; i++) {
        snprintf(b, sizeof b, "%02x", out[i]);
        hex += b;
    }
    return hex;
}

struct Json {
    json_t *v = nullptr;
    explicit Json(const std::string &text) { v = json_loads(text.c_str(), 0, nullptr); }
    ~Json() { json_decref(v); }
    Json(const Json &) = delete;
    std::string str(const char *key, json_t *o = nullptr) const
    {
        json_t *s = json_object_get(o ? o : v, key);
        return json_is_string(s) ? json_string_value(s) : "<missing>";
    }
};

// One file system of the disk, and what the test put into it.
struct FsCase {
    const char *name;
    uint64_t start;        // first sector in the disk image
    const char *image;     // the partition alone, before it was copied in
    const char *deleted;   // path of the deleted file, or nullptr
    const char *big_path;  // path of big.bin inside, or nullptr
    size_t superblock;     // where the damage goes
};

void PrintTo(const FsCase &c, std::ostream *os)
{
    *os << c.name;
}

const FsCase CASES[] = {
    {"fat", 2048, "fat.img", "/del.txt", "/sub/big.bin", 0},
    {"ext4", 34816, "ext.img", "/del.txt", "/dir/big.bin", 1024},
    {"ntfs", 86016, "ntfs.img", nullptr, "/big.bin", 0},  // ntfscp writes into the root only
};

// The disk: the sources in g_dir/src, one image per file system, copied
// into their partitions of disk.img.
void build_images()
{
    char templ[] = "/tmp/vn-fs-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    g_dir = templ;
    g_ntfs = sh("command -v mkntfs && command -v ntfscp").status == 0;
    std::string script = "cd " + g_dir + R"SH(
mkdir -p src/dir src/sub
printf 'hello\n' > src/a.txt
printf 'deleted text\n' > src/del.txt
head -c 300001 /dev/urandom > src/big.bin
cp src/big.bin src/dir/big.bin
printf 'odd' > "src/$(printf 'ctl\001name')"
printf 'odd' > "src/$(printf 'not\377utf8')"
truncate -s 64M disk.img
printf 'label: dos\nstart=2048, size=32768, type=c\nstart=34816, size=51200, type=83\nstart=86016, type=7\n' |
    sfdisk -q disk.img
truncate -s 16M fat.img
mkfs.vfat -n VNFAT fat.img >/dev/null
mmd -i fat.img ::/sub
mcopy -i fat.img src/a.txt src/del.txt ::/
mcopy -i fat.img src/big.bin ::/sub/big.bin
mdel -i fat.img ::/del.txt
rm -r src/sub
truncate -s 25M ext.img
mkfs.ext4 -q -d src ext.img
debugfs -w -R 'rm del.txt' ext.img 2>/dev/null
dd if=fat.img of=disk.img bs=512 seek=2048 conv=notrunc status=none
dd if=ext.img of=disk.img bs=512 seek=34816 conv=notrunc status=none
)SH";
    if (g_ntfs)
        script += "truncate -s 22M ntfs.img\nmkntfs -q -F -f ntfs.img >/dev/null\n"
                  "ntfscp -q ntfs.img src/a.txt a.txt\nntfscp -q ntfs.img src/big.bin big.bin\n"
                  "dd if=ntfs.img of=disk.img bs=512 seek=86016 conv=notrunc status=none\n";
    auto r = sh(script);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

class FsImages : public testing::Test {
protected:
    static void SetUpTestSuite() { build_images(); }
    static void TearDownTestSuite()
    {
        if (!g_dir.empty())
            sh("rm -rf " + g_dir);
    }
    static std::string disk() { return g_dir + "/disk.img"; }
};

class FsEach : public FsImages, public testing::WithParamInterface<FsCase> {
protected:
    void SetUp() override
    {
        if (std::string(GetParam().name) == "ntfs" && !g_ntfs)
            GTEST_SKIP() << "mkntfs is not installed";
    }
    std::vector<std::string> at(std::vector<std::string> args) const
    {
        args.insert(args.begin() + 1, {disk(), "-o", std::to_string(GetParam().start)});
        return args;
    }
};

using Listed = std::set<std::tuple<std::string, uint64_t, bool>>;  // path, inode, deleted

// fls -r -p: "r/r * 13:\tdir/name"; NTFS inodes as "64-128-2", and a named
// data stream as an extra "name:stream" line of the same file; control
// characters printed as '^'.
Listed parse_fls(const std::string &text, bool streams)
{
    Listed out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        std::string head = line.substr(0, tab), path = "/" + line.substr(tab + 1);
        bool deleted = head.find(" * ") != std::string::npos;
        size_t digits = head.find_first_of("0123456789", head.find(' '));
        uint64_t inode = std::stoull(head.substr(digits));
        if (streams && path.rfind(':') != std::string::npos && path.rfind(':') > path.rfind('/'))
            path.erase(path.rfind(':'));
        out.emplace(path, inode, deleted);
    }
    return out;
}

Listed parse_ls(const std::string &text, std::set<std::string> *names)
{
    Listed out;
    Json j(text);
    json_t *entries = json_object_get(j.v, "entries");
    size_t i;
    json_t *e;
    json_array_foreach(entries, i, e)
    {
        std::string path = j.str("path", e);
        if (json_object_get(e, "path_hex")) {  // not UTF-8: fls prints the bytes
            std::string hex = j.str("path_hex", e);
            path.clear();
            for (size_t k = 0; k + 1 < hex.size(); k += 2)
                path += char(std::stoi(hex.substr(k, 2), nullptr, 16));
        }
        names->insert(j.str("name", e));
        for (char &c : path)
            if ((unsigned char)c < 0x20)
                c = '^';
        out.emplace(path, json_integer_value(json_object_get(e, "inode")),
                    !json_is_true(json_object_get(e, "allocated")));
    }
    return out;
}

TEST_F(FsImages, PartitionsAreMmlsRows)
{
    auto r = tools::run(FS, {"parts", "--json", disk()});
    ASSERT_EQ(r.status, 0) << r.err;
    Json j(r.out);
    ASSERT_TRUE(j.v) << r.out;
    EXPECT_EQ(j.str("type"), "dos");
    EXPECT_EQ(json_integer_value(json_object_get(j.v, "sector_size")), 512);
    std::set<std::tuple<uint64_t, uint64_t, std::string>> ours, theirs;
    size_t i;
    json_t *p;
    json_array_foreach(json_object_get(j.v, "partitions"), i, p)
    {
        ours.emplace(json_integer_value(json_object_get(p, "start")), json_integer_value(json_object_get(p, "length")),
                     j.str("description", p));
    }
    // "002:  000:000   0000002048   0000034815   0000032768   Win95 FAT32 (0x0c)"
    auto m = tools::run("/usr/bin/mmls", {disk()});
    ASSERT_EQ(m.status, 0) << m.err;
    std::istringstream in(m.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 4 || line[3] != ':')
            continue;
        std::istringstream row(line);
        std::string slot, kind, description;
        uint64_t start, end, length;
        row >> slot >> kind >> start >> end >> length >> std::ws;
        std::getline(row, description);
        theirs.emplace(start, length, description);
    }
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(ours.count({34816, 51200, "Linux (0x83)"}), 1u);
}

TEST_F(FsImages, ImageWithoutPartitionTableIsOneVolume)
{
    auto r = tools::run(FS, {"parts", "--json", g_dir + "/fat.img"});
    ASSERT_EQ(r.status, 0) << r.err;
    Json j(r.out);
    EXPECT_EQ(j.str("type"), "none");
    json_t *parts = json_object_get(j.v, "partitions");
    ASSERT_EQ(json_array_size(parts), 1u);
    EXPECT_EQ(json_integer_value(json_object_get(json_array_get(parts, 0), "start")), 0);
    EXPECT_EQ(json_integer_value(json_object_get(json_array_get(parts, 0), "length")), 16 * 2048);
}

TEST_P(FsEach, RecursiveListingIsFlsOne)
{
    const FsCase &c = GetParam();
    auto r = tools::run(FS, at({"ls", "--json", "-r"}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> names;
    Listed ours = parse_ls(r.out, &names);
    auto f = tools::run("/usr/bin/fls", {"-r", "-p", "-o", std::to_string(c.start), disk()});
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(ours, parse_fls(f.out, std::string(c.name) == "ntfs"));
    if (c.deleted) {
        EXPECT_EQ(std::count_if(ours.begin(), ours.end(), [](auto &e) { return std::get<2>(e); }), 1);
    }
    if (std::string(c.name) == "ntfs") {
        EXPECT_EQ(names.count("$MFT"), 1u);
    }
}

TEST_P(FsEach, TopListingHoldsTimesAndTypes)
{
    auto r = tools::run(FS, at({"ls", "--json"}));
    ASSERT_EQ(r.status, 0) << r.err;
    Json j(r.out);
    size_t i;
    json_t *e;
    int files = 0;
    json_array_foreach(json_object_get(j.v, "entries"), i, e)
    {
        EXPECT_FALSE(json_object_get(e, "path")) << "path only with -r";
        std::string name = j.str("name", e);
        if (name != "a.txt")
            continue;
        files++;
        EXPECT_EQ(j.str("type", e), "file");
        EXPECT_TRUE(json_is_true(json_object_get(e, "allocated")));
        std::string modified = j.str("modified", e);
        ASSERT_EQ(modified.size(), 20u) << modified;  // 2027-01-01T02:06:28Z
        EXPECT_EQ(modified[10], 'T');
        EXPECT_EQ(modified.back(), 'Z');
        EXPECT_EQ(json_integer_value(json_object_get(e, "size")), 6);
    }
    EXPECT_EQ(files, 1) << r.out;
}

TEST_P(FsEach, CatAndExportAreTheSourceBytes)
{
    const FsCase &c = GetParam();
    if (!c.big_path)
        GTEST_SKIP() << "no files put into this file system";
    std::string big = slurp(g_dir + "/src/big.bin");
    auto r = tools::run(FS, at({"cat", c.big_path}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == big) << "cat: " << r.out.size() << " bytes";
    EXPECT_EQ(tools::run(FS, at({"cat", "/a.txt"})).out, "hello\n");

    std::string dest = g_dir + "/export-" + c.name;
    unlink(dest.c_str());
    r = tools::run(FS, at({"export", "--json", c.big_path, dest}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(dest) == big);
    struct stat st;
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Json j(r.out);
    EXPECT_EQ(j.str("md5"), digest(EVP_md5(), big));
    EXPECT_EQ(j.str("sha1"), digest(EVP_sha1(), big));
    EXPECT_EQ(j.str("sha256"), digest(EVP_sha256(), big));
    EXPECT_EQ(json_integer_value(json_object_get(j.v, "size")), 300001);
}

TEST_P(FsEach, DamagedFileSystemIsRefusedWithItsReason)
{
    const FsCase &c = GetParam();
    std::string damaged = g_dir + "/damaged-" + c.name;
    auto s = sh("cp " + g_dir + "/" + c.image + " " + damaged + "; head -c 1024 /dev/urandom | dd of=" + damaged +
                " bs=1 seek=" + std::to_string(c.superblock) + " conv=notrunc status=none");
    ASSERT_EQ(s.status, 0) << s.err;
    for (const auto &cmd : {"ls", "cat"}) {
        auto r = tools::run(FS, {cmd, damaged, "/a.txt"});
        EXPECT_EQ(r.status, 2) << cmd << ": " << r.err;
        EXPECT_NE(r.err.find("Cannot open file system: "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
        EXPECT_TRUE(r.out.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Fs, FsEach, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<FsCase> &i) { return std::string(i.param.name); });

TEST_F(FsImages, DeletedFilesAreListedAndReadable)
{
    for (const char *start : {"2048", "34816"}) {
        auto r = tools::run(FS, {"ls", "--json", disk(), "-o", start});
        Json j(r.out);
        size_t i;
        json_t *e;
        json_int_t inode = -1;
        json_array_foreach(json_object_get(j.v, "entries"), i, e)
        {
            if (!json_is_true(json_object_get(e, "allocated")))
                inode = json_integer_value(json_object_get(e, "inode"));
        }
        ASSERT_GT(inode, 0) << start << ": " << r.out;
        auto cat = tools::run(FS, {"cat", disk(), "-o", start, "-i", std::to_string(inode)});
        EXPECT_EQ(cat.status, 0) << cat.err;
        EXPECT_EQ(cat.out, "deleted text\n") << start;
    }
}

TEST_F(FsImages, NamesFromTheImageAreEscaped)
{
    auto r = tools::run(FS, {"ls", "--json", disk(), "-o", "34816"});
    ASSERT_EQ(r.status, 0) << r.err;
    Json j(r.out);
    ASSERT_TRUE(j.v) << "not valid JSON: " << r.out;
    std::set<std::string> names, hex;
    size_t i;
    json_t *e;
    json_array_foreach(json_object_get(j.v, "entries"), i, e)
    {
        names.insert(j.str("name", e));
        if (json_object_get(e, "name_hex"))
            hex.insert(j.str("name_hex", e));
    }
    EXPECT_EQ(names.count("ctl\001name"), 1u);
    EXPECT_EQ(names.count("not\xEF\xBF\xBDutf8"), 1u);
    EXPECT_EQ(hex, std::set<std::string>{"6e6f74ff75746638"});
    // The text listing prints neither raw byte.
    auto text = tools::run(FS, {"ls", disk(), "-o", "34816"});
    EXPECT_NE(text.out.find("ctl\\x01name"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("not\\xffutf8"), std::string::npos) << text.out;
    EXPECT_EQ(tools::run(FS, {"cat", disk(), "-o", "34816", "/ctl\001name"}).out, "odd");
}

TEST_F(FsImages, SubdirectoryByPathOrInodeLists)
{
    std::set<std::string> names;
    auto by_path = tools::run(FS, {"ls", "--json", "-r", disk(), "-o", "34816", "/dir"});
    ASSERT_EQ(by_path.status, 0) << by_path.err;
    Listed listed = parse_ls(by_path.out, &names);
    ASSERT_EQ(listed.size(), 1u) << by_path.out;
    EXPECT_EQ(std::get<0>(*listed.begin()), "/dir/big.bin");
    Listed root = parse_ls(tools::run(FS, {"ls", "--json", "-r", disk(), "-o", "34816"}).out, &names);
    auto dir = std::find_if(root.begin(), root.end(), [](auto &e) { return std::get<0>(e) == "/dir"; });
    ASSERT_NE(dir, root.end());
    auto by_inode = tools::run(FS, {"ls", "--json", disk(), "-o", "34816", "-i", std::to_string(std::get<1>(*dir))});
    ASSERT_EQ(by_inode.status, 0) << by_inode.err;
    Json j(by_inode.out);
    json_t *entries = json_object_get(j.v, "entries");
    ASSERT_EQ(json_array_size(entries), 1u);
    EXPECT_EQ(j.str("name", json_array_get(entries, 0)), "big.bin");
}

TEST_F(FsImages, ExportRefusesAnExistingDestination)
{
    std::string dest = g_dir + "/existing";
    ASSERT_TRUE(tools::write_text(dest, "keep"));
    auto r = tools::run(FS, {"export", disk(), "-o", "34816", "/a.txt", dest});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Destination exists -- " + dest + ".\n");
    EXPECT_EQ(slurp(dest), "keep");
    auto left = sh("ls -a " + g_dir + " | grep -c '^\\.existing\\.' || true");
    EXPECT_EQ(left.out, "0\n") << "temporary file left behind";
}

TEST_F(FsImages, CaseLogGetsOneLinePerExport)
{
    std::string log = g_dir + "/case.log", one = g_dir + "/one", two = g_dir + "/two";
    auto ls = tools::run(FS, {"ls", "--json", "-r", disk(), "-o", "34816"});
    std::set<std::string> names;
    Listed listed = parse_ls(ls.out, &names);
    auto a_txt = std::find_if(listed.begin(), listed.end(), [](auto &e) { return std::get<0>(e) == "/a.txt"; });
    ASSERT_NE(a_txt, listed.end()) << ls.out;
    std::string inode = std::to_string(std::get<1>(*a_txt));
    for (const auto &args : {std::vector<std::string>{"/a.txt", one}, {"-i", inode, two}}) {
        std::vector<std::string> cmd = {"export", disk(), "-o", "34816", "--case-log", log};
        cmd.insert(cmd.end(), args.begin(), args.end());
        auto r = tools::run(FS, cmd);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "MD5     " + digest(EVP_md5(), "hello\n") + "\nSHA-1   " + digest(EVP_sha1(), "hello\n") +
                             "\nSHA-256 " + digest(EVP_sha256(), "hello\n") + "\n");
    }
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::istringstream in(slurp(log));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    Json a(lines[0]), b(lines[1]);
    ASSERT_TRUE(a.v && b.v);
    EXPECT_EQ(a.str("action"), "export");
    EXPECT_EQ(a.str("image"), disk());
    EXPECT_EQ(a.str("path"), "/a.txt");
    EXPECT_EQ(a.str("dest"), one);
    EXPECT_EQ(a.str("sha256"), digest(EVP_sha256(), "hello\n"));
    EXPECT_EQ(json_integer_value(json_object_get(a.v, "offset")), 34816);
    EXPECT_EQ(json_integer_value(json_object_get(a.v, "size")), 6);
    std::string date = a.str("date");
    EXPECT_EQ(date.size(), 20u) << date;
    EXPECT_EQ(date.back(), 'Z');
    EXPECT_EQ(std::to_string(json_integer_value(json_object_get(b.v, "inode"))), inode);
    EXPECT_FALSE(json_object_get(b.v, "path"));
}

TEST_F(FsImages, RefusalsNameTheirReason)
{
    struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"ls", disk()}, 2, "Cannot open file system: "},  // the partition table, no file system
        {{"ls", disk(), "-o", "34816", "/nope"}, 3, "No such file -- /nope.\n"},
        {{"cat", disk(), "-o", "34816", "-i", "999999"}, 3, "No such file -- inode 999999.\n"},
        {{"ls", disk(), "-o", "34816", "/a.txt"}, 3, "Not a directory -- /a.txt.\n"},
        {{"cat", disk(), "-o", "34816", "/dir"}, 3, "Is a directory -- /dir.\n"},
        {{"cat", disk(), "-o", "34816", "-i", "2"}, 3, "Is a directory -- inode 2.\n"},  // the root
        {{"ls", disk(), "-o", "86016", "-i", "0"}, 3, "Not a directory -- inode 0.\n"},  // NTFS's $MFT
        {{"cat", disk(), "-o", "x1", "/a.txt"}, 1, "Invalid sector offset -- x1.\n"},
        {{"cat", disk(), "-o", "999999999", "/a.txt"}, 2, "Offset beyond the end of the image"},
        {{"cat", disk(), "-o", "34816"}, 1, "Missing path or inode of the file.\n"},
        {{"export", disk(), "-o", "34816", "/a.txt"}, 1, "Missing destination.\n"},
        {{"ls", g_dir + "/none.img"}, 2, "Cannot open image: No such file or directory"},
        {{"parts"}, 1, "Missing image file.\n"},
        {{"mount", disk()}, 1, "Invalid command -- mount"},
    };
    for (const auto &c : cases) {
        if (c.args.size() > 3 && c.args[3] == "86016" && !g_ntfs)
            continue;
        auto r = tools::run(FS, c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// Everything above only read the disk image.
TEST_F(FsImages, ImageIsNeverWritten)
{
    std::string before = digest(EVP_sha256(), slurp(disk()));
    for (const auto &args :
         std::vector<std::vector<std::string>>{{"parts", disk()},
                                               {"ls", "-r", disk(), "-o", "2048"},
                                               {"cat", disk(), "-o", "34816", "/dir/big.bin"},
                                               {"export", disk(), "-o", "2048", "/a.txt", g_dir + "/written"}})
        EXPECT_EQ(tools::run(FS, args).status, 0) << args[0];
    EXPECT_EQ(digest(EVP_sha256(), slurp(disk())), before);
}

}  // namespace
