// Dynamic libraries, the private directory for kernel files and the external compiler's runs.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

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

std::mutex g_temp_mutex;
std::string g_temp_base;
std::string g_temp_dir;
pid_t g_temp_owner = 0;

// Runs at exit in the process that made the directory (not in forked children).
void remove_private_directory() {
    if (g_temp_dir.empty() || getpid() != g_temp_owner) return;
    const int dfd = open(g_temp_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd >= 0) {
        if (DIR* d = fdopendir(dfd)) {
            while (const dirent* e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
                unlinkat(dirfd(d), e->d_name, 0);
            }
            closedir(d);
        } else {
            close(dfd);
        }
    }
    rmdir(g_temp_dir.c_str());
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
        const char* t = std::getenv("TMPDIR");
        std::string base = t && *t ? t : "/tmp";
        if (base.size() > 1 && base.back() == '/') base.pop_back();
        g_temp_base = base;
    }
    return g_temp_base.c_str();
}

const char* private_temp_directory() {
    const std::string base = temp_base_directory();
    std::lock_guard<std::mutex> lock(g_temp_mutex);
    if (!g_temp_dir.empty()) return g_temp_dir.c_str();
    std::string templ = base + "/vexang-XXXXXX";
    if (!mkdtemp(templ.data())) return nullptr;  // mkdtemp makes it with mode 0700
    const bool first = g_temp_owner == 0;
    g_temp_dir = templ;
    g_temp_owner = getpid();
    if (first) std::atexit(remove_private_directory);
    return g_temp_dir.c_str();
}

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

void remove_file(const char* path) {
    if (path) unlink(path);
}

int run_shell_command(const char* command) {
    char sh[] = "sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int run_program(const char* const* argv) {
    if (!argv || !argv[0]) return 127;
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return 127;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace vexang::platform
