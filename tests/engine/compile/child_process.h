// Runs this test program again in a child process (one test, a changed environment) and collects
// its exit status and both output streams: for switches read once per process and for output
// that must be checked byte for byte.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace vexang::test {

struct ChildRun {
    int exit_status = -1;  // -1 unless the child exited normally
    std::string out;
    std::string err;
};

// The environment variable that tells a test it runs as the child.
inline constexpr const char* kChildVar = "VEXA_TEST_CHILD";

inline bool running_as_child() {
    const char* v = std::getenv(kChildVar);
    return v && *v;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// changes: name and value; a null value removes the variable. kChildVar is set to "1".
inline ChildRun run_child(const std::string& test_name,
                          const std::vector<std::pair<std::string, const char*>>& changes) {
    std::vector<std::string> vars;
    for (char** p = environ; *p; ++p) {
        const std::string v = *p;
        bool replaced = v.rfind(std::string(kChildVar) + "=", 0) == 0;
        for (const auto& c : changes) replaced = replaced || v.rfind(c.first + "=", 0) == 0;
        if (!replaced) vars.push_back(v);
    }
    for (const auto& c : changes)
        if (c.second) vars.push_back(c.first + "=" + c.second);
    vars.push_back(std::string(kChildVar) + "=1");
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    char dir[] = "/tmp/vexa_child_XXXXXX";
    ChildRun r;
    if (!mkdtemp(dir)) return r;
    const std::string out_path = std::string(dir) + "/out", err_path = std::string(dir) + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string filter = "--gtest_filter=" + test_name;
    // VEXA_TEST_CHILD_LAUNCHER (words separated by spaces, e.g. "qemu-x86_64 -cpu Haswell") runs the
    // child through the same emulator as its parent; a child started directly would run natively.
    std::vector<std::string> words;
    if (const char* launcher = std::getenv("VEXA_TEST_CHILD_LAUNCHER")) {
        std::istringstream in(launcher);
        for (std::string w; in >> w;) words.push_back(w);
    }
    char self[4096] = "/proc/self/exe";
    if (!words.empty()) {
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        self[n > 0 ? n : 0] = 0;
    }
    words.push_back(self);
    words.push_back(filter);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    rmdir(dir);
    return r;
}

// The value printed by the child on a line "<key>=<value>" ("" when there is none).
inline std::string child_value(const std::string& out, const std::string& key) {
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

}  // namespace vexang::test
