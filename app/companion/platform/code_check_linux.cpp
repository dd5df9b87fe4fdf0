/*
 * Decides whether a peer process runs a program that the requirement text admits, from its /proc
 * entry, the file behind that entry and the file's SHA-256. A ProgramCheck moves from start
 * through hashing and confirm to done, driven by step; a digest found in the cache skips the
 * hashing stage. The process's start time is compared with the token's both at the start and at
 * the end, because a process id can be reused while a large program is read. One shared object
 * behind a mutex holds the digest cache, the settings and the refusals already logged. An
 * unavailable result leaves the stage as it was, so the same check can be stepped again.
 */
#include "app/companion/platform/code_check.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>

#include "app/companion/platform/peer_identity.hpp"
#include "catalog/sha256.hpp"
#include "pedalboard/asset_reference.hpp"
#include "platform/data_folder.hpp"

namespace orvex::plugin::hosted_commerce::platform {

namespace {

// 4 << 30 is 4294967296 bytes; a larger program is refused before any of it is read.
constexpr std::uint64_t program_size_limit = 4ull << 30;
constexpr std::size_t digest_cache_limit = 256;
constexpr off_t admitted_file_limit = 65536;
constexpr std::size_t read_chunk = 1 << 16;

using FileKey = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t>;

std::int64_t nanoseconds(const timespec& at) { return static_cast<std::int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec; }

// Identifies a file's content without reading it. A write that puts the old modification time back
// still moves the change time, so the key differs and the old digest is not found.
FileKey key_of(const struct stat& status) {
    return {status.st_dev, status.st_ino, status.st_size, nanoseconds(status.st_mtim), nanoseconds(status.st_ctim)};
}

// The mutex guards all the other fields. It is not recursive, so code that holds it must not call
// a helper that locks it too, such as cached_digest or admitted_hosts_file.
struct Shared {
    std::mutex mutex;
    std::map<FileKey, std::string> digests;
    std::filesystem::path admitted_file;
    std::optional<std::vector<std::string>> default_hosts;  // in place of the built-in places
    std::set<std::string> refusals_logged;
};

Shared& shared() {
    static Shared state;
    return state;
}

// These errors say nothing about the peer or its file, so callers answer `unavailable` for them
// and not a refusal.
bool short_of_resources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS; }

// Owns one descriptor and can be moved but not copied; the source of a move is left at -1, so the
// number is closed once.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) close(fd_);
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Returns a copy, since another thread may clear the map as soon as the lock is released.
std::optional<std::string> cached_digest(const FileKey& key) {
    std::lock_guard lock(shared().mutex);
    if (const auto found = shared().digests.find(key); found != shared().digests.end()) return found->second;
    return std::nullopt;
}

void cache_digest(const FileKey& key, const std::string& digest) {
    std::lock_guard lock(shared().mutex);
    // A full cache is emptied whole; the cost is that programs still in use are hashed once more.
    if (shared().digests.size() >= digest_cache_limit) shared().digests.clear();
    // If two checks hashed the same file at once, emplace keeps the first entry.
    shared().digests.emplace(key, digest);
}

// The digest of an open program file, read a slice at a time; a file that is larger than
// `program_size_limit`, shorter than it said or changed while read fails. The digest made is
// cached for the file as it was.
class ProgramDigest {
public:
    enum class Step { more, done, failed };
    // `status` must come from fstat on this same open file, because the size to read and the key
    // for the cache are taken from it.
    ProgramDigest(Descriptor file, const struct stat& status)
        : file_(std::move(file)), size_(static_cast<std::uint64_t>(status.st_size)), key_(key_of(status)),
          chunk_(read_chunk) {}

    // Reads at most about `budget` bytes more.
    Step read(std::size_t budget) {
        if (size_ > program_size_limit) return Step::failed;
        std::size_t done = 0;
        // The budget is tested before each read, so a step may pass it by almost a chunk: a budget
        // of 1 still reads up to 65536 bytes.
        while (total_ < size_ && done < budget) {
            // A file of 100000 bytes is read as 65536 and then 34464, if each read returns all it
            // was asked for.
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_.size(), size_ - total_));
            // pread takes the offset from total_, so a later step resumes at the right place
            // without relying on the descriptor's position.
            const ssize_t got = pread(file_.get(), chunk_.data(), want, static_cast<off_t>(total_));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return Step::failed;  // shorter than it said, or unreadable
            total_ += static_cast<std::uint64_t>(got);
            done += static_cast<std::size_t>(got);
            hasher_.update(std::span<const std::uint8_t>(chunk_.data(), static_cast<std::size_t>(got)));
        }
        if (total_ < size_) return Step::more;
        struct stat after {};
        // A file written to while it was read would give a digest of no single version of it, and
        // that must not reach the cache.
        if (fstat(file_.get(), &after) != 0 || key_of(after) != key_) return Step::failed;
        digest_ = appliance::detail::hex_lower(hasher_.finish());
        cache_digest(key_, digest_);
        return Step::done;
    }
    const std::string& digest() const { return digest_; }

private:
    Descriptor file_;
    std::uint64_t size_;
    FileKey key_;
    std::vector<std::uint8_t> chunk_;
    appliance::detail::Sha256 hasher_;
    std::uint64_t total_ = 0;
    std::string digest_;
};

// The admitted-hosts file: program paths and digests.
struct AdmittedList {
    std::vector<std::string> paths;
    std::vector<std::string> digests;
};

// `read` covers an absent file too. `refuse_all` ends the check for good, while `unavailable` lets
// it be stepped again.
enum class ListRead { read, refuse_all, unavailable };

// An absent file lists nothing; a file that is there but not ours alone, unreadable or
// with a line that is neither an absolute path nor a lower-case SHA-256 refuses every
// host (so a mistake never admits more than the user meant).
ListRead read_admitted_list(AdmittedList& list) {
    // The file is read anew for each host check that gets this far, so an edit takes effect with
    // the next one.
    const std::filesystem::path path = admitted_hosts_file();
    if (path.empty()) return ListRead::read;
    // With O_NOFOLLOW a symbolic link in the file's place fails to open, and its error falls
    // through to `refuse_all`.
    const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return ListRead::read;
        return short_of_resources(errno) ? ListRead::unavailable : ListRead::refuse_all;
    }
    struct stat status {};
    // The tests are made on the open descriptor, so they hold for the very file that is read. 077
    // covers all bits of group and others: mode 0600 passes, 0644 does not. The size limit also
    // bounds the allocation below.
    if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & 077) != 0 || status.st_size > admitted_file_limit)
        return ListRead::refuse_all;
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t have = 0;
    while (have < text.size()) {
        const ssize_t got = read(file.get(), text.data() + have, text.size() - have);
        if (got < 0 && errno == EINTR) continue;
        // A file that ends early refuses every host, as a list cut short might not say what the
        // user wrote.
        if (got <= 0) return ListRead::refuse_all;
        have += static_cast<std::size_t>(got);
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
        // Blanks are cut from the end alone. A line with a space before its path or "#" matches
        // none of the accepted forms and leads to `refuse_all`.
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '/') {
            // Kept as plain text and later compared for equality; shell patterns have no effect
            // here.
            list.paths.push_back(line);
        } else if (appliance::is_lower_hex_sha256(line)) {
            list.digests.push_back(line);
        } else {
            return ListRead::refuse_all;
        }
    }
    return ListRead::read;
}

// The result has no final slash: "/opt/x/app" gives "/opt/x". It is empty when the link cannot be
// read, and default_host then skips the comparison with its own folder.
std::string own_program_folder() {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return {};
    const std::string program(self, static_cast<std::size_t>(length));
    return program.substr(0, program.find_last_of('/'));
}

// Whether the user cannot change the program: the file and every folder above it are owned
// by root and writable by no group or others. (A program the user could replace is admitted
// only through the user's own list, never by where it stands.)
bool out_of_user_reach(const std::string& program) {
    // The walk upwards ends at "/", which a relative path would not reach.
    if (program.empty() || program.front() != '/') return false;
    std::string at = program;
    for (;;) {
        struct stat status {};
        // lstat makes a symbolic link at any level fail, since its target would lie outside the
        // chain being checked. 022 is the write bit of group and of others: 0755 passes, 0775 does
        // not.
        if (lstat(at.c_str(), &status) != 0 || S_ISLNK(status.st_mode) || status.st_uid != 0 ||
            (status.st_mode & 022) != 0)
            return false;
        if (at == "/") return true;
        const std::size_t slash = at.find_last_of('/');
        // "/usr/bin/qtractor" is followed by "/usr/bin", "/usr" and "/". For "/usr" the slash is
        // at 0, and a plain substr would give an empty string instead of the root.
        at = slash == 0 ? std::string("/") : at.substr(0, slash);
    }
}

bool default_host(const std::string& program) {
    std::vector<std::string> places;
    {
        std::lock_guard lock(shared().mutex);
        // Copied under the lock so that the matching below runs without it.
        places = shared().default_hosts.value_or(builtin_host_programs());
    }
    bool listed = false;
    // FNM_PATHNAME keeps "*" from matching a slash, so "/opt/bitwig-studio/bin/BitwigPluginHost*"
    // does not reach into folders below bin. FNM_PERIOD asks for a leading dot in a name to be
    // written out in the pattern.
    for (const std::string& pattern : places)
        listed = listed || fnmatch(pattern.c_str(), program.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0;
    static const std::string own_folder = own_program_folder();
    // Our own host beside the application's program.
    if (!own_folder.empty() && program == own_folder + "/" + own_plugin_host_name) listed = true;
#if defined(ORVEX_BUILT_PLUGIN_HOST) && defined(ORVEX_BUILD_TREE)
    // The same host where the build made it, for an application that runs from that build
    // tree (an installed application admits no path of a build tree).
    if (program == ORVEX_BUILT_PLUGIN_HOST && own_folder.starts_with(ORVEX_BUILD_TREE "/")) listed = true;
#endif
    // Standing in a listed place is not enough. This test covers the project's own host and places
    // set by tests as well as the built-in ones.
    return listed && out_of_user_reach(program);
}

// One line for each program refused as a host (at most 256 programs are remembered), so
// that a user whose DAW is turned away finds out why and where to admit it.
void log_refused_host(const std::string& program, const char* why) {
    if (program.empty()) return;
    {
        std::lock_guard lock(shared().mutex);
        // insert reports false for a program already logged. Once 256 are remembered, further
        // programs are refused without a line.
        if (shared().refusals_logged.size() >= 256 || !shared().refusals_logged.insert(program).second) return;
    }
    // Called after the lock is released, because admitted_hosts_file takes the same mutex and
    // would otherwise block for ever.
    const std::filesystem::path file = admitted_hosts_file();
    std::fprintf(stderr, "companion link: refused plug-in host %s: %s; to admit it, add its path to %s\n",
                 program.c_str(), why, file.empty() ? admitted_hosts_file_name : file.c_str());
}

}  // namespace

const std::vector<std::string>& builtin_host_programs() {
    // The first pattern matches, for example, "/usr/lib/ardour8/ardour-8.4". A match still has to
    // pass out_of_user_reach.
    static const std::vector<std::string> programs = {
        // Ardour: Debian's package, and the bundles of its own installer.
        "/usr/lib/ardour[0-9]*/ardour-[0-9]*",
        "/opt/Ardour-*/lib/ardour-[0-9]*",
        // REAPER, installed for every user.
        "/opt/REAPER/reaper",
        // Bitwig Studio runs plug-ins in hosts of its own.
        "/opt/bitwig-studio/bin/BitwigPluginHost*",
        "/usr/bin/qtractor",
    };
    return programs;
}

// What a check keeps between steps. `start` may run again after `unavailable`, so whatever it
// fills in has to be assigned afresh and not added to.
struct ProgramCheck::Work {
    enum class Stage { start, hashing, confirm, done };
    std::array<std::uint8_t, 32> token{};
    std::string requirement;
    Stage stage = Stage::start;
    // The final answer, which step gives again on each call once the stage is `done`.
    State outcome = State::pending;
    bool host = false;
    bool admit_when_hashed = false;  // admitted by its path; the digest is for the record
    std::string wanted;              // the digest that admits it
    std::vector<std::string> digests;
    std::optional<ProgramDigest> digesting;
    AdmittedProgram admitted;

    // Ends the check for good; dropping `digesting` also closes the program file.
    State refuse() {
        stage = Stage::done;
        outcome = State::refused;
        digesting.reset();
        return outcome;
    }

    // Decides once the digest is known.
    State decide(const std::string& digest) {
        admitted.sha256 = digest;
        bool ok = admit_when_hashed;
        if (!ok && !wanted.empty()) ok = digest == wanted;
        if (!ok && host)
            for (const auto& entry : digests) ok = ok || entry == digest;
        digesting.reset();
        if (!ok) {
            if (host) log_refused_host(admitted.path, "not an admitted host");
            return refuse();
        }
        stage = Stage::confirm;
        return State::pending;
    }

    State start() {
        if (!host) {
            constexpr std::string_view prefix = "sha256 ";
            if (!requirement.starts_with(prefix)) return refuse();
            wanted = requirement.substr(prefix.size());
            // A requirement that is malformed or has no digest is refused before the peer is
            // looked at.
            if (!appliance::is_lower_hex_sha256(wanted)) return refuse();
        }
        const pid_t pid = token_pid(token);
        if (pid <= 1) return refuse();
        bool unavailable = false;
        const auto begun = process_start_time(pid, &unavailable);
        if (!begun) return unavailable ? State::unavailable : refuse();
        // Another start time means that the process id has passed to a different process since the
        // token was made.
        if (*begun != token_start_time(token)) return refuse();

        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        char target[4096];
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0) return refuse();
        admitted.path.assign(target, static_cast<std::size_t>(length));
        // Opened through the /proc link and not by the path just read: the link leads to the file
        // the process is running, even if another file now stands at that path. For a removed
        // program the path text ends in " (deleted)" and so differs from its listed path.
        Descriptor opened(open(link.c_str(), O_RDONLY | O_CLOEXEC));
        if (opened.get() < 0) return short_of_resources(errno) ? State::unavailable : refuse();
        struct stat status {};
        if (fstat(opened.get(), &status) != 0 || !S_ISREG(status.st_mode)) return refuse();
        if (host) {
            // Whoever can write the file could change what the digest or path stands for, so the
            // owner must be root or this user, with no write bit for group or others.
            if ((status.st_uid != 0 && status.st_uid != geteuid()) || (status.st_mode & 022) != 0) {
                log_refused_host(admitted.path, "its program file may be written by another user");
                return refuse();
            }
            AdmittedList list;
            const ListRead read = read_admitted_list(list);
            if (read == ListRead::unavailable) return State::unavailable;
            if (read == ListRead::refuse_all) {
                log_refused_host(admitted.path, "the admitted-hosts file is not the user's own or has a bad line");
                return refuse();
            }
            // A path match settles the admission, but the program is still hashed so that its
            // digest can be reported.
            admit_when_hashed = default_host(admitted.path);
            for (const auto& entry : list.paths) admit_when_hashed = admit_when_hashed || entry == admitted.path;
            digests = std::move(list.digests);
            // A program on no list is refused without reading it.
            if (!admit_when_hashed && digests.empty()) {
                log_refused_host(admitted.path, "not an admitted host");
                return refuse();
            }
        }
        if (static_cast<std::uint64_t>(status.st_size) > program_size_limit) return refuse();
        // With a known digest the stage goes straight to `confirm`, and step carries on without
        // returning.
        if (const auto known = cached_digest(key_of(status))) return decide(*known);
        digesting.emplace(std::move(opened), status);
        stage = Stage::hashing;
        return State::pending;
    }

    State hash(std::size_t budget) {
        switch (digesting->read(budget)) {
            case ProgramDigest::Step::more: return State::pending;
            case ProgramDigest::Step::failed: return refuse();
            case ProgramDigest::Step::done: break;
        }
        // A copy is passed because `decide` resets `digesting`, which owns the original string.
        return decide(std::string(digesting->digest()));
    }

    // The process may have ended and its id been reused while we hashed.
    State confirm() {
        bool unavailable = false;
        const auto still = process_start_time(token_pid(token), &unavailable);
        // The stage stays at `confirm` when this is unavailable, so a later step repeats the
        // lookup and not the hashing.
        if (!still) return unavailable ? State::unavailable : refuse();
        if (*still != token_start_time(token)) return refuse();
        stage = Stage::done;
        outcome = State::admitted;
        return outcome;
    }
};

ProgramCheck::ProgramCheck(const std::array<std::uint8_t, 32>& token, std::string requirement)
    : work_(std::make_unique<Work>()) {
    work_->token = token;
    // Compared before the next line moves the string away.
    work_->host = requirement == host_requirement_text;
    work_->requirement = std::move(requirement);
}

// Defaulted here, where Work is complete, as unique_ptr needs that to delete it. A check that has
// been moved from holds no Work: it may be destroyed or assigned to, but not stepped.
ProgramCheck::~ProgramCheck() = default;
ProgramCheck::ProgramCheck(ProgramCheck&&) noexcept = default;
ProgramCheck& ProgramCheck::operator=(ProgramCheck&&) noexcept = default;

// Goes through as many stages as it can in one call. It returns when hashing begins, when the
// budget is used up before the file ends, or when there is an answer.
ProgramCheck::State ProgramCheck::step(std::size_t budget) {
    Work& work = *work_;
    for (;;) {
        switch (work.stage) {
            case Work::Stage::start: {
                const State state = work.start();
                // `pending` with the stage at `hashing` means the file has just been opened; the
                // first slice is read by the next step.
                if (state != State::pending || work.stage == Work::Stage::hashing) return state;
                break;  // known from the cache: confirm at once
            }
            case Work::Stage::hashing: {
                const State state = work.hash(budget);
                if (state != State::pending || work.stage == Work::Stage::hashing) return state;
                budget = 0;
                break;
            }
            case Work::Stage::confirm: return work.confirm();
            case Work::Stage::done: return work.outcome;
        }
    }
}

// The path is filled in during `start` and the digest in `decide`, so a refused check may hold
// them too. They name an admitted program once step has returned `admitted`.
const AdmittedProgram& ProgramCheck::program() const { return work_->admitted; }

bool ProgramCheck::hashing() const { return work_->stage == Work::Stage::hashing; }

void set_admitted_hosts_file(std::filesystem::path path) {
    std::lock_guard lock(shared().mutex);
    shared().admitted_file = std::move(path);
}

std::filesystem::path admitted_hosts_file() {
    {
        std::lock_guard lock(shared().mutex);
        if (!shared().admitted_file.empty()) return shared().admitted_file;
    }
    const auto folder = orvex::platform::user_data_folder();
    return folder.empty() ? std::filesystem::path() : folder / admitted_hosts_file_name;
}

void set_default_host_programs(std::optional<std::vector<std::string>> patterns) {
    std::lock_guard lock(shared().mutex);
    shared().default_hosts = std::move(patterns);
}

std::optional<AdmittedProgram> check_peer_program(const std::array<std::uint8_t, 32>& token,
                                                  std::string_view requirement) {
    ProgramCheck check(token, std::string(requirement));
    for (;;) {
        // The largest budget lets the whole file be hashed in one step. An uncached program takes
        // two steps, one to open it and one to hash and confirm; a cached one takes a single step.
        const ProgramCheck::State state = check.step(std::numeric_limits<std::size_t>::max());
        if (state == ProgramCheck::State::admitted) return check.program();
        // `unavailable` is not tried again here; it gives the same empty result as a refusal.
        if (state != ProgramCheck::State::pending) return std::nullopt;
    }
}

std::string own_program_sha256() {
    Descriptor program(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (program.get() < 0 || fstat(program.get(), &status) != 0) return {};
    // Uses the same cache as the peer checks, so a program already hashed for one is not read
    // again for the other.
    if (const auto known = cached_digest(key_of(status))) return *known;
    ProgramDigest digest(std::move(program), status);
    // An empty string stands for any failure, including a file that changed while it was read.
    return digest.read(std::numeric_limits<std::size_t>::max()) == ProgramDigest::Step::done ? digest.digest()
                                                                                           : std::string{};
}

}  // namespace orvex::plugin::hosted_commerce::platform
