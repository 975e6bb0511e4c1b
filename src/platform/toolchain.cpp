// Dynamic libraries, the private directory for kernel files and the external compiler's runs.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

extern char** environ;

namespace vexang::platform {

uint32_t process_id() { return static_cast<uint32_t>(getpid()); }

namespace {

thread_local std::string t_library_error;

void keep_library_error() {
    const char* e = dlerror();
    t_library_error = e ? e : "";
}

bool trusted_directories(const std::string& path, bool private_last);

std::mutex g_temp_mutex;
std::string g_temp_base;
std::string g_temp_dir;
pid_t g_temp_owner = 0;
thread_local std::string t_temp_failure;

// Empties the directory behind the descriptor (which it takes over) at any depth, with no
// recursion: each directory is listed once when the walk enters it, and each entry of the list is
// tried once (removed as a file, or as an empty directory, else entered); once a directory's list
// is used up the walk goes back up through ".." and removes it from its parent, then goes on with
// the parent's list where it stopped. So the work is linear in the tree, and an entry it cannot
// remove (or one made after its directory was listed) stays where it is, without a retry. At most
// two directories are open at a time. Nothing is followed through a symbolic link (a link is
// removed as an entry), no directory is entered twice (a loop through a mount ends there), and
// going up, the parent must be the very directory the walk came down from (device and inode),
// else the walk stops there.
void empty_directory(int dfd) {
    struct Id {
        dev_t dev;
        ino_t ino;
        bool operator<(const Id& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
        bool operator==(const Id& o) const { return dev == o.dev && ino == o.ino; }
    };
    struct Level {
        Id id;
        std::vector<std::string> names;  // the directory's entries as listed when it was entered
        size_t next = 0;                 // the first entry not yet tried
    };
    std::vector<Level> levels;  // from the top down to the directory the walk is in
    std::set<Id> entered;
    // Lists the directory behind fd (which stays open) as a new level; false when it cannot be
    // read or was entered before.
    const auto enter = [&](int fd) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !entered.insert(Id{st.st_dev, st.st_ino}).second) return false;
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        DIR* d = copy >= 0 ? fdopendir(copy) : nullptr;
        if (!d) {
            if (copy >= 0) close(copy);
            return false;
        }
        Level level;
        level.id = Id{st.st_dev, st.st_ino};
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) level.names.emplace_back(e->d_name);
        closedir(d);
        levels.push_back(std::move(level));
        return true;
    };
    int fd = dfd;
    if (!enter(fd)) {
        close(fd);
        return;
    }
    for (;;) {
        const size_t here = levels.size() - 1;  // enter() below grows the list
        int sub = -1;
        while (sub < 0 && levels[here].next < levels[here].names.size()) {
            const char* name = levels[here].names[levels[here].next++].c_str();
            if (unlinkat(fd, name, 0) == 0 || errno != EISDIR) continue;
            if (unlinkat(fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
            sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0 && !enter(sub)) {
                close(sub);
                sub = -1;
            }
        }
        if (sub >= 0) {  // down into the subdirectory, listed as the new level
            close(fd);
            fd = sub;
            continue;
        }
        if (levels.size() == 1) break;
        const int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = -1;
        levels.pop_back();
        struct stat st;
        if (up < 0 || fstat(up, &st) != 0 || !(Id{st.st_dev, st.st_ino} == levels.back().id)) {
            if (up >= 0) close(up);
            return;
        }
        fd = up;
        // The directory just left, by the name the walk went down through: removed when empty.
        const Level& parent = levels.back();
        unlinkat(fd, parent.names[parent.next - 1].c_str(), AT_REMOVEDIR);
    }
    close(fd);
}

// Runs at exit in the process that made the directory (not in forked children).
void remove_private_directory() {
    if (g_temp_dir.empty() || getpid() != g_temp_owner) return;
    remove_directory(g_temp_dir.c_str());
}

}  // namespace

void* library_open(const char* path) {
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) keep_library_error();
    return h;
}

void* library_symbol(void* library, const char* name) {
    dlerror();
    void* p = dlsym(library, name);
    if (!p) {
        keep_library_error();
        if (t_library_error.empty()) t_library_error = "symbol is null";
    }
    return p;
}

void library_close(void* library) {
    if (library) dlclose(library);
}

const char* library_error() { return t_library_error.c_str(); }

const char* temp_base_directory() {
    std::lock_guard<std::mutex> lock(g_temp_mutex);
    if (g_temp_base.empty()) {
        // $TMPDIR by its real path, when no other user can rename or replace what is made in it
        // (kernel sources and the libraries this process loads go there), else /tmp: also for a
        // $TMPDIR that does not exist or names no directory. /tmp is named by its real path too:
        // the check that every build makes follows no link.
        const char* t = std::getenv("TMPDIR");
        std::string base;
        if (t && *t) {
            if (char* real = realpath(t, nullptr)) {
                if (trusted_directories(real, false)) base = real;
                std::free(real);
            }
        }
        if (base.empty()) {
            char* real = realpath("/tmp", nullptr);
            base = real ? real : "/tmp";
            std::free(real);
        }
        if (base.size() > 1 && base.back() == '/') base.pop_back();
        g_temp_base = base;
    }
    return g_temp_base.c_str();
}

const char* private_temp_directory() {
    const std::string base = temp_base_directory();
    std::lock_guard<std::mutex> lock(g_temp_mutex);
    t_temp_failure.clear();
    if (g_temp_dir.empty()) {
        std::string templ = base + "/vexang-XXXXXX";
        if (!mkdtemp(templ.data())) {  // mkdtemp makes it with mode 0700
            const int err = errno;
            t_temp_failure = "cannot make one in " + base + ": " + std::strerror(err);
            return nullptr;
        }
        const bool first = g_temp_owner == 0;
        g_temp_dir = templ;
        g_temp_owner = getpid();
        if (first) std::atexit(remove_private_directory);
    }
    // Checked at every call, as the cache is: the compiler writes and reads its files here, and
    // this process loads what it made.
    if (!trusted_directories(g_temp_dir, true)) {
        t_temp_failure = g_temp_dir + " is gone or no longer private";
        return nullptr;
    }
    return g_temp_dir.c_str();
}

const char* private_temp_directory_failure() { return t_temp_failure.c_str(); }

bool write_new_file(const char* path, const void* bytes, size_t n) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const char* p = static_cast<const char*>(bytes);
    size_t left = n;
    while (left > 0) {
        const ssize_t w = write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        p += w;
        left -= static_cast<size_t>(w);
    }
    const bool closed = close(fd) == 0;
    return left == 0 && closed;
}

bool copy_to_new_file(int from_fd, const char* path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(from_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (const char* p = buf; n > 0;) {
            const ssize_t w = write(fd, p, static_cast<size_t>(n));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            p += w;
            n -= w;
        }
        if (!ok) break;
    }
    return close(fd) == 0 && ok;
}

void remove_file(const char* path) {
    if (path) unlink(path);
}

void remove_directory(const char* path) {
    if (!path) return;
    const int dfd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd >= 0) empty_directory(dfd);
    rmdir(path);
}

namespace {

// The environment of a compiler run: this process's as it stands, with TMPDIR naming the run's
// temporary directory (added when absent). Made before the run is started.
class RunEnvironment {
public:
    explicit RunEnvironment(const char* temp_dir) {
        if (!temp_dir) return;
        for (char** p = environ; p && *p; ++p)
            if (std::strncmp(*p, "TMPDIR=", 7) != 0) vars_.emplace_back(*p);
        vars_.push_back(std::string("TMPDIR=") + temp_dir);
        for (std::string& v : vars_) envp_.push_back(v.data());
        envp_.push_back(nullptr);
    }
    // Null when there is no directory for the run (it is then not started).
    char* const* get() { return envp_.empty() ? nullptr : envp_.data(); }

private:
    std::vector<std::string> vars_;
    std::vector<char*> envp_;
};

}  // namespace

int run_shell_command(const char* command) {
    char sh[] = "sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
    RunEnvironment env(private_temp_directory());
    pid_t pid = 0;
    if (!env.get() || posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, env.get()) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

namespace {

int exit_status_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Whether every directory from the path up to the root (absolute, with no "." or ".." in its names)
// is one that no other user can change: owned by this user or root and writable by neither group
// nor others unless it is sticky, the rule ssh applies above its files. With private_last, the path
// itself must instead be this user's with no access for group or others. The path is opened without
// following a symbolic link in its last name, and each parent is reached from its child through
// "..", so the directories checked are the ones that hold the directory itself, whatever links the
// path passes (a link sits in a directory checked here, so no other user can change it). Going up
// needs no absolute name but the first: an emulator that maps absolute names into another root
// (qemu-user with a sysroot) sees the same directories as the host.
bool trusted_directories(const std::string& path, bool private_last) {
    if (path.empty() || path[0] != '/') return false;
    for (size_t at = 1; at < path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(at, end - at);
        if (name.empty() || name == "." || name == "..") return false;
        at = end + 1;
    }
    const uid_t me = geteuid();
    int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = fd >= 0;
    struct stat st;
    for (int depth = 0; ok; ++depth) {
        if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || depth > 4096) ok = false;
        else if (depth == 0 && private_last) ok = st.st_uid == me && (st.st_mode & 077) == 0;
        else ok = (st.st_uid == me || st.st_uid == 0) && ((st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0);
        if (!ok) break;
        const int up = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat pst;
        if (up < 0 || fstat(up, &pst) != 0) {
            if (up >= 0) close(up);
            ok = false;
            break;
        }
        close(fd);
        fd = up;
        if (pst.st_dev == st.st_dev && pst.st_ino == st.st_ino) break;  // the root is its own parent
    }
    if (fd >= 0) close(fd);
    return ok;
}

std::mutex g_cache_mutex;
bool g_cache_looked = false;
std::string g_cache_dir;

}  // namespace

int run_program(const char* const* argv) {
    const long pid = start_program(argv);
    return pid < 0 ? 127 : wait_program(pid);
}

long start_program(const char* const* argv) {
    if (!argv || !argv[0]) return -1;
    RunEnvironment env(private_temp_directory());
    pid_t pid = 0;
    if (!env.get() || posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), env.get()) != 0)
        return -1;
    return pid;
}

int wait_program(long pid) {
    int status = 0;
    while (waitpid(static_cast<pid_t>(pid), &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return exit_status_of(status);
}

std::string program_path(const char* name) {
    if (std::strchr(name, '/')) return name;
    const char* path = std::getenv("PATH");
    const std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = (end > at ? dirs.substr(at, end - at) : ".") + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return "";
}

namespace {

// What the child of start_bounded_program does between vfork and exec, all prepared beforehand.
struct BoundedChild {
    const char* path;
    char* const* argv;
    bool limit_as;
    rlimit as;
    int err_fd;
    char* const* envp;
    sigset_t old_mask;
};

[[noreturn]] void exec_bounded_child(const BoundedChild* c) {
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction cur;
        if (sigaction(sig, nullptr, &cur) == 0 && cur.sa_handler != SIG_DFL && cur.sa_handler != SIG_IGN)
            sigaction(sig, &dfl, nullptr);
    }
    setpgid(0, 0);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (c->limit_as) setrlimit(RLIMIT_AS, &c->as);
    if (c->err_fd >= 0 && c->err_fd != 2) dup2(c->err_fd, 2);
    sigprocmask(SIG_SETMASK, &c->old_mask, nullptr);
    execve(c->path, c->argv, c->envp);
    _exit(127);
}

}  // namespace

long start_bounded_program(const char* const* argv, uint64_t address_space, int err_fd, const char* temp_dir) {
    if (!argv || !argv[0]) return -1;
    // Everything the child needs is made before it exists: it shares this memory until exec.
    const std::string path = program_path(argv[0]);
    if (path.empty()) return -1;
    RunEnvironment env(temp_dir ? temp_dir : private_temp_directory());
    if (!env.get()) return -1;
    BoundedChild c{path.c_str(), const_cast<char* const*>(argv), false, {}, err_fd, env.get(), {}};
    if (address_space > 0 && getrlimit(RLIMIT_AS, &c.as) == 0) {
        const rlim_t want = static_cast<rlim_t>(address_space);
        if (c.as.rlim_max == RLIM_INFINITY || want < c.as.rlim_max) c.as.rlim_max = want;
        if (c.as.rlim_cur == RLIM_INFINITY || c.as.rlim_cur > c.as.rlim_max) c.as.rlim_cur = c.as.rlim_max;
        c.limit_as = true;
    }
    // No signal handler of this process may run in the child before exec (it would run on this
    // process's memory): all signals are blocked around the fork, and the child sets every
    // handled signal back to its default before it unblocks them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &c.old_mask);
    const pid_t pid = vfork();
    if (pid == 0) exec_bounded_child(&c);
    pthread_sigmask(SIG_SETMASK, &c.old_mask, nullptr);
    return pid < 0 ? -1 : pid;
}

bool program_ended(long pid, int* status) {
    int st = 0;
    for (;;) {
        const pid_t r = waitpid(static_cast<pid_t>(pid), &st, WNOHANG);
        if (r == 0) return false;
        if (r < 0 && errno == EINTR) continue;
        *status = r < 0 ? -1 : exit_status_of(st);
        return true;
    }
}

void stop_program_group(long pid) {
    if (pid <= 0) return;
    kill(-static_cast<pid_t>(pid), SIGKILL);
    kill(static_cast<pid_t>(pid), SIGKILL);  // in case it had not made its group yet
    wait_program(pid);
    // The programs it started are reaped by another parent; one may still be ending a system call.
    for (int i = 0; i < 200 && kill(-static_cast<pid_t>(pid), 0) == 0; ++i) usleep(5000);
}

int run_program_output(const char* const* argv, std::string* out) {
    out->clear();
    if (!argv || !argv[0]) return 127;
    int fd[2];
    if (pipe2(fd, O_CLOEXEC) != 0) return 127;
    RunEnvironment env(private_temp_directory());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd[1], 1);
    pid_t pid = 0;
    const int rc = !env.get() ? ENOENT
                              : posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), env.get());
    posix_spawn_file_actions_destroy(&actions);
    close(fd[1]);
    if (rc != 0) {
        close(fd[0]);
        return 127;
    }
    read_fd(fd[0], out);
    close(fd[0]);
    return wait_program(pid);
}

const char* private_cache_directory() {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    if (!g_cache_looked) {
        g_cache_looked = true;
        const char* xdg = std::getenv("XDG_CACHE_HOME");
        const char* home = std::getenv("HOME");
        std::string parent;
        if (xdg && xdg[0] == '/') {
            parent = xdg;
        } else if (home && home[0] == '/') {
            parent = std::string(home) + "/.cache";
            if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) parent.clear();
        }
        // The directory is named by its real path, so that the check below and every compiler run
        // that reads from it go through the same directories; it is made only under a trusted parent.
        char* real = parent.empty() ? nullptr : realpath(parent.c_str(), nullptr);
        if (real) {
            g_cache_dir = std::string(real) + (real[1] ? "/vexang" : "vexang");
            if (trusted_directories(real, false)) mkdir(g_cache_dir.c_str(), 0700);
            std::free(real);
        }
    }
    // Checked at every call: a directory that was safe may have been changed since.
    return !g_cache_dir.empty() && trusted_directories(g_cache_dir, true) ? g_cache_dir.c_str() : nullptr;
}

int open_private_file(const char* path) {
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
        (st.st_mode & 022) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool read_fd(int fd, std::string* out) {
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out->append(buf, static_cast<size_t>(n));
    }
}

}  // namespace vexang::platform
