#include "vn_img_source.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "vn_tool.h"

uint64_t vn_img_source_chunk(uint64_t size)
{
    uint64_t chunk = VN_IMG_SOURCE_CHUNK;
    while (chunk <= VN_IMG_SOURCE_MAX_CHUNK && (size + chunk - 1) / chunk > VN_IMG_SOURCE_MAX_CHUNKS)
        chunk *= 2;
    return chunk <= VN_IMG_SOURCE_MAX_CHUNK ? chunk : 0;
}

std::string vn_img_source_algorithms(const vn_img_hash_choice &choice)
{
    std::string list;
    for (auto [chosen, name] : {std::pair{choice.md5, "md5"}, {choice.sha1, "sha1"}, {choice.sha256, "sha256"}})
        if (chosen)
            list += (list.empty() ? "" : ",") + std::string(name);
    return list;
}

namespace {

bool is_hex(const std::string &text, size_t size)
{
    if (text.size() != size)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

uint64_t chunk_count(uint64_t length, uint64_t chunk)
{
    return chunk ? length / chunk + (length % chunk ? 1 : 0) : 0;
}

// Merges chunk i into the last range when it follows it.
void add_range(std::vector<vn_img_range> *ranges, uint64_t offset, uint64_t length)
{
    if (!ranges->empty() && ranges->back().offset + ranges->back().length == offset)
        ranges->back().length += length;
    else
        ranges->push_back({offset, length});
}

std::string plural(uint64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int vn_img_source_parse(const std::string &json, const std::string &chunk_list, const vn_img_hash_choice &choice,
                        uint64_t chunk, vn_img_source_digests *out, std::string *why)
{
    vn_json_obj *obj = nullptr;
    size_t begin = json.find('{');
    if (begin == std::string::npos || vn_tool_json_parse(json.substr(begin), &obj)) {
        *why = "the source's answer is not the JSON object of vn_exa hash";
        return 1;
    }
    int64_t offset = -1, length = -1;
    vn_json_obj_get_number(obj, "offset", &offset);
    vn_json_obj_get_number(obj, "length", &length);
    out->digests = vn_img_digests{};
    out->digests.md5 = vn_tool_json_str(obj, "md5");
    out->digests.sha1 = vn_tool_json_str(obj, "sha1");
    out->digests.sha256 = vn_tool_json_str(obj, "sha256");
    vn_json_obj_deit(&obj);
    const vn_img_digests &d = out->digests;
    if (offset < 0 || length < 0) {
        *why = "the source's answer has no range";
        return 1;
    }
    if (choice.md5 != !d.md5.empty() || choice.sha1 != !d.sha1.empty() || choice.sha256 != !d.sha256.empty() ||
        (choice.md5 && !is_hex(d.md5, 32)) || (choice.sha1 && !is_hex(d.sha1, 40)) ||
        (choice.sha256 && !is_hex(d.sha256, 64))) {
        *why = "the source's answer does not hold the digests asked for";
        return 1;
    }
    out->offset = uint64_t(offset);
    out->length = uint64_t(length);
    out->digests.chunk = chunk;
    return vn_img_chunk_list_parse(chunk_list, out->offset, out->length, chunk, &out->digests.chunks, why);
}

std::string vn_img_chunk_list_text(const vn_img_digests &digests, uint64_t length)
{
    std::string text;
    for (size_t i = 0; i < digests.chunks.size(); i++) {
        uint64_t at = uint64_t(i) * digests.chunk;
        uint64_t n = std::min(digests.chunk, length > at ? length - at : 0);
        text += std::to_string(at) + " " + std::to_string(n) + " " + digests.chunks[i] + "\n";
    }
    return text;
}

int vn_img_chunk_list_parse(const std::string &text, uint64_t offset, uint64_t length, uint64_t chunk,
                            std::vector<std::string> *chunks, std::string *why)
{
    chunks->clear();
    std::istringstream lines(text);
    std::string line;
    const uint64_t count = chunk_count(length, chunk);
    while (std::getline(lines, line)) {
        uint64_t at = offset + uint64_t(chunks->size()) * chunk;
        uint64_t n = chunks->size() < count ? std::min(chunk, offset + length - at) : 0;
        std::string expect = std::to_string(at) + " " + std::to_string(n) + " ";
        if (chunks->size() >= count || line.compare(0, expect.size(), expect) != 0 ||
            !is_hex(line.substr(expect.size()), 64)) {
            *why = "line " + std::to_string(chunks->size() + 1) + " of the chunk list is not the chunk at offset " +
                   std::to_string(at);
            return 1;
        }
        chunks->push_back(line.substr(expect.size()));
    }
    if (chunks->size() != count) {
        *why = "the chunk list holds " + std::to_string(chunks->size()) + " of the range's " + std::to_string(count) +
               " chunks";
        return 1;
    }
    return 0;
}

vn_img_source_result vn_img_source_compare(const vn_img_digests &acquired, uint64_t length,
                                           const vn_img_hash_choice &choice, const vn_img_source_digests &source)
{
    vn_img_source_result r;
    const vn_img_digests &s = source.digests;
    r.md5 = s.md5;
    r.sha1 = s.sha1;
    r.sha256 = s.sha256;
    std::vector<std::string> differ;  // what else differs, besides chunks
    if (source.offset != 0 || source.length != length)
        differ.push_back("the source hashed " + std::to_string(source.length) + " bytes from offset " +
                         std::to_string(source.offset) + ", the image holds " + std::to_string(length));
    const struct {
        bool chosen;
        const std::string &mine, &theirs;
        const char *name;
    } digests[] = {
        {choice.md5, acquired.md5, s.md5, "MD5"},
        {choice.sha1, acquired.sha1, s.sha1, "SHA-1"},
        {choice.sha256, acquired.sha256, s.sha256, "SHA-256"},
    };
    std::string names;
    const bool chunks_only = !choice.md5 && !choice.sha1 && !choice.sha256;
    for (const auto &d : digests) {
        if (!d.chosen)
            continue;
        names += (names.empty() ? "" : " and ") + std::string(d.name);
        if (d.mine.empty() || d.theirs.empty() || d.mine != d.theirs)
            differ.push_back("the " + std::string(d.name) + " differs");
    }
    if (chunks_only)
        names = "chunk list";
    const uint64_t chunk = acquired.chunk;
    const uint64_t count = chunk_count(length, chunk);
    if (chunk == 0 || s.chunk != chunk || acquired.chunks.size() != count) {
        differ.push_back("the chunk lists are not of the same chunks");
    } else {
        // Every chunk of either side that the other lacks or has otherwise.
        const uint64_t end = std::max(length, source.offset == 0 ? source.length : length);
        const size_t n = std::max(acquired.chunks.size(), source.offset == 0 ? s.chunks.size() : 0);
        for (size_t i = 0; i < n; i++) {
            bool same = source.offset == 0 && i < acquired.chunks.size() && i < s.chunks.size() &&
                        acquired.chunks[i] == s.chunks[i];
            uint64_t at = uint64_t(i) * chunk;
            if (!same && at < end)
                add_range(&r.ranges, at, std::min(chunk, end - at));
        }
    }
    for (const auto &range : r.ranges)
        r.bytes += range.length;
    if (differ.empty() && r.ranges.empty()) {
        r.verdict = "matches";
        r.detail = "the source's " + (chunks_only ? "" : names + " and its ") + plural(count, "chunk", "chunks") +
                   " of " + std::to_string(chunk) + " bytes equal the image's";
        return r;
    }
    r.verdict = "differs";
    std::string text;
    if (!r.ranges.empty()) {
        text = std::to_string(r.bytes) + " bytes in " + plural(r.ranges.size(), "range", "ranges") +
               " differ from the source:";
        for (size_t i = 0; i < r.ranges.size(); i++)
            text += std::string(i ? ";" : "") + " " + vn_img_range_text(r.ranges[i]);
    }
    for (const auto &d : differ)
        text += (text.empty() ? "" : "; ") + d;
    r.detail = text;
    return r;
}

vn_img_source_result vn_img_source_combine(const vn_img_source_result &first, const vn_img_source_result &closing)
{
    vn_img_source_result r = first;
    if (first.verdict != "matches" && first.verdict != "differs")
        return r;
    if (closing.verdict != "matches" && closing.verdict != "differs") {
        r.detail += "; the source could not be hashed again once the copy was done: " + closing.detail;
        return r;
    }
    if (closing.verdict == "matches") {
        r.detail += "; read again once the copy was done, " + closing.detail;
        return r;
    }
    // Both lists of ranges are of whole chunks, in order: merge them.
    std::vector<vn_img_range> all = first.ranges;
    all.insert(all.end(), closing.ranges.begin(), closing.ranges.end());
    std::sort(all.begin(), all.end(), [](const vn_img_range &a, const vn_img_range &b) { return a.offset < b.offset; });
    r.ranges.clear();
    for (const auto &range : all) {
        if (!r.ranges.empty() && range.offset <= r.ranges.back().offset + r.ranges.back().length) {
            uint64_t end = std::max(r.ranges.back().offset + r.ranges.back().length, range.offset + range.length);
            r.ranges.back().length = end - r.ranges.back().offset;
        } else {
            r.ranges.push_back(range);
        }
    }
    r.bytes = 0;
    for (const auto &range : r.ranges)
        r.bytes += range.length;
    const bool first_differs = first.verdict == "differs";
    r.verdict = "differs";
    r.detail = std::to_string(r.bytes) + " bytes in " + plural(r.ranges.size(), "range", "ranges") +
               " differ from the source:";
    for (size_t i = 0; i < r.ranges.size(); i++)
        r.detail += std::string(i ? ";" : "") + " " + vn_img_range_text(r.ranges[i]);
    r.detail += std::string("; while the job copied, ") + (first_differs ? first.detail : "the source matched") +
                "; read again once the copy was done, " + closing.detail;
    return r;
}

std::string vn_img_range_text(const vn_img_range &r)
{
    return "offset " + std::to_string(r.offset) + ", " + std::to_string(r.length) + " bytes";
}

std::string vn_img_source_summary(const vn_img_source_result &r)
{
    if (r.verdict == "matches")
        return r.verdict;
    if (r.verdict == "differs" && !r.ranges.empty())
        return r.verdict + ": " + std::to_string(r.bytes) + " bytes in " + plural(r.ranges.size(), "range", "ranges");
    return r.verdict + ": " + r.detail;
}

// ---------------------------------------------------------------- running

namespace {

std::string read_or_empty(const std::string &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return text;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, size_t(n));
    }
    close(fd);
    return text;
}

// The last line of vn_exa's standard error, without its full stop.
std::string last_line(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '.' || text.back() == ' '))
        text.pop_back();
    size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

}  // namespace

vn_img_source_hash::~vn_img_source_hash()
{
    cancel();
}

int vn_img_source_hash::start(const request &req, done_fn done, std::string *why)
{
    if (pid_ > 0) {
        *why = "a source hash runs already";
        return 1;
    }
    req_ = req;
    done_ = std::move(done);
    cancelled_ = false;
    result_ = vn_img_source_result{};
    const std::string out = req.dir + "/" + req.files + ".json", err = req.dir + "/" + req.files + ".err",
                      chunks = req.dir + "/" + req.files + ".chunks";
    unlink(chunks.c_str());  // vn_exa creates it, never over an existing file
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out_fd < 0 || err_fd < 0) {
        *why = "cannot create the source hash's output files in " + req.dir + ": " + strerror(errno);
        if (out_fd >= 0)
            close(out_fd);
        if (err_fd >= 0)
            close(err_fd);
        return 1;
    }
    std::vector<std::string> argv = {req.exa,    "hash",
                                     "-s",       req.subject,
                                     "-t",       req.target,
                                     "-c",       req.config,
                                     "-a",       vn_img_source_algorithms(req.choice),
                                     "--chunks", std::to_string(req.chunk),
                                     chunks,     "--json"};
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t parent = getpid();
    auto began = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        // The hash ends with the job, also when the job is killed.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out_fd);
    close(err_fd);
    if (pid < 0) {
        *why = std::string("cannot start vn_exa hash: ") + strerror(errno);
        return 1;
    }
    pid_ = pid;
    ended_ = false;
    waiter_ = std::thread([this, pid, began] {
        // Seen ended before it is reaped, so that cancel() never signals a
        // process id that has been given to another process.
        siginfo_t info;
        while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        {
            std::lock_guard<std::mutex> lock(m_);
            ended_ = true;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        collect(status, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    });
    return 0;
}

void vn_img_source_hash::collect(int status, double seconds)
{
    const std::string out = req_.dir + "/" + req_.files + ".json", err = req_.dir + "/" + req_.files + ".err",
                      chunks = req_.dir + "/" + req_.files + ".chunks";
    std::string json = read_or_empty(out), list = read_or_empty(chunks), errors = read_or_empty(err);
    unlink(out.c_str());
    unlink(err.c_str());
    unlink(chunks.c_str());
    vn_img_source_result r;
    source_ = vn_img_source_digests{};
    std::string why = last_line(errors);
    if (cancelled_) {
        r.verdict = "failed";
        r.detail = "the source hash was stopped";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        bool first_version = errors.find("over the first channel version") != std::string::npos;
        r.verdict = first_version ? "unavailable" : "failed";
        r.detail = first_version ? "the subject is connected over the first channel version, which cannot hash at "
                                   "the source"
                   : why.empty()
                       ? "vn_exa hash ended with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1)
                       : why;
    } else {
        vn_img_source_digests parsed;
        std::string bad;
        if (vn_img_source_parse(json, list, req_.choice, req_.chunk, &parsed, &bad)) {
            r.verdict = "failed";
            r.detail = bad;
        } else {
            // Compared by the job once its own digests are final.
            r.verdict = "hashed";
            r.md5 = parsed.digests.md5;
            r.sha1 = parsed.digests.sha1;
            r.sha256 = parsed.digests.sha256;
            source_ = parsed;
        }
    }
    char text[32];
    snprintf(text, sizeof text, "%.3f", seconds);
    result_ = r;
    if (done_)
        done_(r, text);
}

void vn_img_source_hash::cancel()
{
    if (pid_ > 0 && waiter_.joinable()) {
        std::lock_guard<std::mutex> lock(m_);
        if (!ended_) {
            cancelled_ = true;
            kill(pid_, SIGTERM);
        }
    }
    if (waiter_.joinable())
        waiter_.join();
    pid_ = -1;
}

bool vn_img_source_hash::ended()
{
    std::lock_guard<std::mutex> lock(m_);
    return ended_;
}

vn_img_source_result vn_img_source_hash::wait()
{
    if (waiter_.joinable())
        waiter_.join();
    pid_ = -1;
    return result_;
}
