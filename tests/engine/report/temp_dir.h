// A private temporary directory for the report tests, removed with its files afterwards.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexang::testing_support {

// Owns one directory for the lifetime of the object; the helpers create entries in it and return
// their full paths.
struct TempDir {
    // Stays empty if the directory could not be created, so tests check it before use.
    std::string path;
    std::vector<std::string> made;
    TempDir() {
        // An unset or empty TMPDIR falls back to /tmp.
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vexa_report_XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable, terminated copy.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        if (::mkdtemp(buf.data())) path = buf.data();
    }
    ~TempDir() {
        // Removal runs in reverse order of creation, so contents go before the directory holding
        // them; rmdir succeeds only once the directory is empty.
        for (auto it = made.rbegin(); it != made.rend(); ++it) ::remove(it->c_str());
        ::rmdir(path.c_str());
    }
    // Reusing a name replaces the contents, which the read-once test relies on.
    std::string file(const std::string& name, const std::string& text) {
        std::string p = path + "/" + name;
        FILE* f = std::fopen(p.c_str(), "wb");
        if (f) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        made.push_back(p);
        return p;
    }
    std::string fifo(const std::string& name) {
        std::string p = path + "/" + name;
        ::mkfifo(p.c_str(), 0600);
        made.push_back(p);
        return p;
    }
    std::string dir(const std::string& name) {
        std::string p = path + "/" + name;
        ::mkdir(p.c_str(), 0700);
        made.push_back(p);
        return p;
    }
    // A sparse file of the given size.
    std::string sized(const std::string& name, off_t size) {
        std::string p = path + "/" + name;
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            // Extending the file by truncation sets its size without writing data.
            if (::ftruncate(fd, size) != 0) {}
            ::close(fd);
        }
        made.push_back(p);
        return p;
    }
};

}  // namespace vexang::testing_support
