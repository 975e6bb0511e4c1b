// GNU as and objdump as oracles for machine code: assemble an Intel-syntax listing into raw bytes,
// disassemble raw bytes into instruction lines.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vexang::test {

class GnuTools {
public:
    GnuTools() {
        char tmpl[] = "/tmp/vexa_x86_test_XXXXXX";
        const char* d = mkdtemp(tmpl);
        if (d) dir_ = d;
    }
    ~GnuTools() {
        if (!dir_.empty()) {
            for (const char* f : {"a.s", "a.o", "a.bin", "b.bin", "b.txt"}) unlink((dir_ + "/" + f).c_str());
            rmdir(dir_.c_str());
        }
    }
    bool ready() const { return !dir_.empty(); }

    // The .text bytes GNU as makes of the listing (one instruction per line, Intel syntax).
    bool assemble(const std::string& listing, std::string& bytes, std::string& error) {
        write(dir_ + "/a.s", ".intel_syntax noprefix\n.text\n" + listing + "\n");
        if (!run("as --64 -o '" + dir_ + "/a.o' '" + dir_ + "/a.s' 2>'" + dir_ + "/b.txt'")) {
            error = read(dir_ + "/b.txt");
            return false;
        }
        if (!run("objcopy -O binary -j .text '" + dir_ + "/a.o' '" + dir_ + "/a.bin'")) {
            error = "objcopy failed";
            return false;
        }
        bytes = read(dir_ + "/a.bin");
        return true;
    }

    // GNU as over a whole text as it stands, warnings made errors: true when it assembles; what as
    // printed goes to messages.
    bool assembles_cleanly(const std::string& text, std::string& messages) {
        write(dir_ + "/a.s", text);
        const bool ok = run("as --64 --fatal-warnings -o '" + dir_ + "/a.o' '" + dir_ + "/a.s' 2>'" + dir_ + "/b.txt'");
        messages = read(dir_ + "/b.txt");
        return ok && messages.empty();
    }

    // objdump's instruction lines for raw bytes: "mnemonic operands" with the addresses and the
    // byte columns removed.
    std::vector<std::string> disassemble(const std::string& bytes) {
        write(dir_ + "/b.bin", bytes);
        std::vector<std::string> lines;
        if (!run("objdump -D -b binary -m i386:x86-64 -M intel --no-show-raw-insn '" + dir_ + "/b.bin' >'" + dir_ +
                 "/b.txt'"))
            return lines;
        std::istringstream in(read(dir_ + "/b.txt"));
        std::string line;
        while (std::getline(in, line)) {
            const size_t colon = line.find(":\t");
            if (colon == std::string::npos) continue;
            std::string text = line.substr(colon + 2);
            while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
            lines.push_back(text);
        }
        return lines;
    }

private:
    static bool run(const std::string& command) {
        const int rc = std::system(command.c_str());
        return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
    }
    static void write(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir_;
};

// The Windows x64 entry adapter in Intel syntax; its call goes to the label "start", which the
// listing before it must define at the chunk's offset 0.
inline std::string win64_thunk_listing() {
    std::string s = "push rsi\npush rdi\nsub rsp, 0xA8\n";
    for (int k = 0; k < 10; ++k)
        s += "{disp32} vmovups xmmword ptr [rsp + " + std::to_string(16 * k) + "], xmm" + std::to_string(6 + k) + "\n";
    s += "mov rdi, rcx\nmov rsi, rdx\ncall start\n";
    for (int k = 0; k < 10; ++k)
        s += "{disp32} vmovups xmm" + std::to_string(6 + k) + ", xmmword ptr [rsp + " + std::to_string(16 * k) + "]\n";
    return s + "add rsp, 0xA8\npop rdi\npop rsi\nret\n";
}

inline std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace vexang::test
