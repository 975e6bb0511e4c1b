// GNU as for AArch64 (aarch64-linux-gnu-as, or as on an AArch64 host) as the oracle of the A64
// words: assembles a listing and returns the .text bytes.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace vexang::test {

// Turns assembly text into machine code by running external tools through the shell. The
// constructor makes a private temporary directory and picks a tool pair, and each assemble() call
// overwrites the same files there. Check ready() first, since without a directory the paths would
// start at the root.
class A64Assembler {
public:
    A64Assembler() {
        // mkdtemp replaces the X's in place, so this must be a writable array.
        char tmpl[] = "/tmp/vexa_a64_test_XXXXXX";
        if (const char* d = mkdtemp(tmpl)) dir_ = d;
#if defined(__aarch64__)
        const char* candidates[] = {"as", "aarch64-linux-gnu-as"};
        const char* objcopy[] = {"objcopy", "aarch64-linux-gnu-objcopy"};
#else
        const char* candidates[] = {"aarch64-linux-gnu-as", "aarch64-linux-gnu-as"};
        const char* objcopy[] = {"aarch64-linux-gnu-objcopy", "objcopy"};
#endif
        // Stops at the first assembler found; its objcopy is taken by the same index and is not
        // probed.
        for (int i = 0; i < 2 && as_.empty(); ++i)
            if (run(std::string("command -v ") + candidates[i] + " >/dev/null 2>&1")) {
                as_ = candidates[i];
                objcopy_ = objcopy[i];
            }
    }
    ~A64Assembler() {
        if (dir_.empty()) return;
        // rmdir removes only an empty directory, so the files go first.
        for (const char* f : {"a.s", "a.o", "a.bin", "b.txt"}) unlink((dir_ + "/" + f).c_str());
        rmdir(dir_.c_str());
    }
    bool ready() const { return !dir_.empty() && !as_.empty(); }

    bool assemble(const std::string& listing, std::string& bytes, std::string& error) {
        write(dir_ + "/a.s", ".text\n" + listing + "\n");
        if (!run(as_ + " -o '" + dir_ + "/a.o' '" + dir_ + "/a.s' 2>'" + dir_ + "/b.txt'")) {
            error = read(dir_ + "/b.txt");
            return false;
        }
        // Extracts the section's raw bytes from the object file; on failure bytes keeps its old
        // content.
        if (!run(objcopy_ + " -O binary -j .text '" + dir_ + "/a.o' '" + dir_ + "/a.bin'")) {
            error = "objcopy failed";
            return false;
        }
        bytes = read(dir_ + "/a.bin");
        return true;
    }

private:
    static bool run(const std::string& command) {
        const int rc = std::system(command.c_str());
        // The exit code is valid only after a normal exit, so death by a signal counts as failure.
        return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
    }
    static void write(const std::string& path, const std::string& text) {
        // The destructor flushes and closes the file before the assembler opens it.
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    static std::string read(const std::string& path) {
        // A file that cannot be opened reads as an empty string.
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir_, as_, objcopy_;
};

}  // namespace vexang::test
