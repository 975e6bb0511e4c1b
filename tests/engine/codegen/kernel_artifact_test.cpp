/*
 * Checks that a kernel artifact record owns what it points to: an executable mapping or a loaded
 * library, two temporary files, and engine-allocated text and code. The fixture gives each test a
 * private directory and builds records there. The tests then move or destroy those records and
 * look at the process from outside, through its memory map, the file system and the dynamic
 * loader, to see what was released. The last three tests need no directory: they pin down name
 * truncation, the grouping of processor kinds with their compiler flags, and how buffers are
 * handed to a record.
 */
#include "codegen/kernel_artifact.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "compile/artifact_install.h"

namespace vexang {
namespace {

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// True while some mapping of this process contains the address.
bool is_mapped(const void* p) {
    // The map is read anew on every call, so a mapping released between two calls is seen as gone.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const auto a = reinterpret_cast<unsigned long long>(p);
    while (std::getline(maps, line)) {
        unsigned long long lo = 0, hi = 0;
        // The two leading hex numbers are a half-open range: for 1000-2000 the address 0x1fff is
        // inside and 0x2000 is not. The rest of the line is ignored, and a line that does not
        // parse is passed over.
        if (std::sscanf(line.c_str(), "%llx-%llx", &lo, &hi) == 2 && lo <= a && a < hi) return true;
    }
    return false;
}

// The copy comes from engine_malloc because its pointer is stored in a record that takes ownership
// and releases it in artifact_destroy. The length includes the terminator, so "-O2" takes 4 bytes.
char* heap_copy(const char* s) {
    const size_t n = std::strlen(s) + 1;
    char* p = static_cast<char*>(engine_malloc(n));
    std::memcpy(p, s, n);
    return p;
}

class KernelArtifactTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        // mkdtemp overwrites the six X characters in place, so the path has to sit in a writable
        // string. An empty TMPDIR counts as unset.
        dir_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vexa_artifact_XXXXXX";
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // A file in the test directory, as the installer would leave it: a heap path.
    char* temp_file(const std::string& name, const std::string& contents = "x") {
        const std::string path = dir_ + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement. The
        // library test depends on that, because it opens the file with dlopen right afterwards.
        std::ofstream(path, std::ios::binary) << contents;
        return heap_copy(path.c_str());
    }

    // A machine-code record installed the way the installer does it: the code copied into a fresh
    // mapping made read+execute, plus two temporary files and owned text.
    KernelArtifact installed_machine_code(u8 kind, const char* name, const std::string& tag) {
        // Value initialization leaves the fields not set below, such as source_text, null or zero,
        // so these records also show that artifact_destroy accepts partly filled ones. Checks in
        // here are EXPECT, since ASSERT needs a function returning void.
        KernelArtifact a{};
        a.kind = kind;
        copy_entry_name(a.entry_name, name);
        a.code_length = 16;
        a.code = static_cast<u8*>(engine_malloc(a.code_length));
        std::memset(a.code, 0xC3, a.code_length);
        // The entry lies 8 bytes into the 16 bytes of code, so a.entry differs from the mapping's
        // base. Unmapping therefore has to go by module_or_base and mapped_size, not by the entry.
        a.win64_entry_offset = 8;
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* base = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(base, MAP_FAILED);
        // The copy must come before mprotect: once the page is read and execute only, writing to
        // it would fault.
        std::memcpy(base, a.code, a.code_length);
        EXPECT_EQ(mprotect(base, page, PROT_READ | PROT_EXEC), 0);
        a.module_or_base = base;
        a.mapped_size = page;
        a.entry = reinterpret_cast<KernelEntryFn>(static_cast<char*>(base) + a.win64_entry_offset);
        a.temp_source_path = temp_file(tag + ".cpp");
        a.temp_library_path = temp_file(tag + ".so");
        a.compiler_flags = heap_copy("-O2");
        return a;
    }

    std::string dir_;
};

TEST_F(KernelArtifactTest, MoveOntoItselfChangesNothing) {
    KernelArtifact a = installed_machine_code(ProcJitAvx2F64, "vexang_seg_1", "self");
    // A bitwise copy that shares the pointers of a and owns nothing, so it is only compared and
    // not destroyed. A move that released its target first would free the very mapping and files
    // that it then keeps.
    const KernelArtifact before = a;
    EXPECT_EQ(artifact_move(&a, &a), &a);
    EXPECT_EQ(std::memcmp(&a, &before, sizeof a), 0);
    EXPECT_TRUE(is_mapped(a.module_or_base));
    EXPECT_TRUE(file_exists(a.temp_source_path));
    EXPECT_TRUE(file_exists(a.temp_library_path));
    artifact_destroy(&a);
}

TEST_F(KernelArtifactTest, MoveReleasesTheTargetAndEmptiesTheSource) {
    KernelArtifact target = installed_machine_code(ProcJitAvx2F64, "vexang_seg_1", "old");
    KernelArtifact source = installed_machine_code(ProcJitArm64F64, "vexang_seg_2", "new");
    void* old_base = target.module_or_base;
    // The paths are copied into strings because the move releases the target's own path buffers,
    // while the checks below still need the names.
    const std::string old_src = target.temp_source_path, old_lib = target.temp_library_path;
    const KernelArtifact moving = source;

    EXPECT_EQ(artifact_move(&target, &source), &target);
    EXPECT_FALSE(is_mapped(old_base)) << "the target's mapping is freed";
    EXPECT_FALSE(file_exists(old_src));
    EXPECT_FALSE(file_exists(old_lib));
    EXPECT_EQ(std::memcmp(&target, &moving, sizeof target), 0) << "every field of the source";
    EXPECT_TRUE(is_mapped(target.module_or_base));

    EXPECT_EQ(source.kind, ProcJitArm64F64);
    EXPECT_STREQ(source.entry_name, "vexang_seg_2");
    // The source keeps only its kind and name. The bytes from source_text to the end of the struct
    // must be zero, so no owned pointer remains in two records. This relies on source_text being
    // the first field after the name.
    const unsigned char* rest = reinterpret_cast<const unsigned char*>(&source) + offsetof(KernelArtifact, source_text);
    for (size_t i = 0; i < sizeof source - offsetof(KernelArtifact, source_text); ++i)
        ASSERT_EQ(rest[i], 0) << "byte " << i << " after the name";

    artifact_destroy(&source);  // holds nothing any more
    EXPECT_TRUE(is_mapped(target.module_or_base));
    EXPECT_TRUE(file_exists(target.temp_source_path));

    void* base = target.module_or_base;
    const std::string src = target.temp_source_path;
    artifact_destroy(&target);
    EXPECT_FALSE(is_mapped(base));
    EXPECT_FALSE(file_exists(src));
    EXPECT_EQ(target.module_or_base, nullptr);
    EXPECT_EQ(target.entry, nullptr);
    EXPECT_EQ(target.mapped_size, 0u);
    EXPECT_EQ(target.code, nullptr);
    EXPECT_EQ(target.temp_source_path, nullptr);
    EXPECT_EQ(target.temp_library_path, nullptr);
    EXPECT_EQ(target.compiler_flags, nullptr);
    EXPECT_EQ(target.code_length, 16u) << "lengths, kind and name stay";
    EXPECT_STREQ(target.entry_name, "vexang_seg_2");
    artifact_destroy(&target);  // twice is harmless

    // An all-zero record has kind 0, which belongs to the C++ kinds, but holds no library, file or
    // text. Destroying it twice and moving it must simply get through; there is nothing else to
    // check.
    KernelArtifact zero{};
    artifact_destroy(&zero);
    artifact_destroy(&zero);
    KernelArtifact other{};
    artifact_move(&other, &zero);
}

TEST_F(KernelArtifactTest, EveryMachineCodeKindIsUnmapped) {
    // The same eight kinds appear as the mapped group in InstallGroupsAndCompilerFlags, so a new
    // machine-code kind belongs in both lists. The kind is part of the tag, which keeps the file
    // names distinct.
    for (u8 kind : {11, 12, 13, 14, 19, 20, 21, 25}) {
        KernelArtifact a = installed_machine_code(kind, "k", "kind" + std::to_string(kind));
        void* base = a.module_or_base;
        artifact_destroy(&a);
        EXPECT_FALSE(is_mapped(base)) << "kind " << int(kind);
    }
}

TEST_F(KernelArtifactTest, LibraryOfACppKindIsUnloaded) {
    // A copy of the small library stands in for the one the external compiler built.
    std::ifstream in(VEXA_TEST_KERNEL_LIB, std::ios::binary);
    ASSERT_TRUE(in.good());
    std::stringstream bytes;
    bytes << in.rdbuf();
    KernelArtifact a{};
    a.kind = ProcCppAvx2F64;
    a.cpp_source = 1;
    copy_entry_name(a.entry_name, "vexang_seg_0");
    a.source_text = heap_copy("extern \"C\" void vexang_seg_0(void* const*, void* const*) {}\n");
    a.source_length = std::strlen(a.source_text);
    a.compiler_flags = heap_copy(cpp_kind_compiler_flags(a.kind));
    a.temp_source_path = temp_file("vexang_proc_1_1.cpp", a.source_text);
    a.temp_library_path = temp_file("vexang_proc_1_1.so", bytes.str());
    const std::string lib = a.temp_library_path, src = a.temp_source_path;
    void* handle = dlopen(a.temp_library_path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    a.module_or_base = handle;
    a.entry = reinterpret_cast<KernelEntryFn>(dlsym(handle, a.entry_name));
    ASSERT_NE(a.entry, nullptr);
    a.entry(nullptr, nullptr);

    artifact_destroy(&a);
    // RTLD_NOLOAD gives a handle only for a library that is already loaded. One still resident
    // would be found under the path it was loaded from although the file is deleted, so null here
    // proves the unload.
    EXPECT_EQ(dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "dlclose unloaded it";
    EXPECT_FALSE(file_exists(lib));
    EXPECT_FALSE(file_exists(src));
    EXPECT_EQ(a.source_text, nullptr);
    EXPECT_EQ(a.compiler_flags, nullptr);
    EXPECT_EQ(a.entry, nullptr);
}

TEST(KernelArtifactNames, ChunkNamesAndTheNameLimit) {
    char name[64];
    chunk_entry_name(name, "vexang_seg_7", 2);
    EXPECT_STREQ(name, "vexang_seg_7_c2") << "the third chunk";
    // The largest 64-bit index needs 20 digits and would print as -1 if it were formatted as
    // signed.
    chunk_entry_name(name, "k", 18446744073709551615ull);
    EXPECT_STREQ(name, "k_c18446744073709551615");

    const std::string seventy(70, 'n');
    KernelArtifact a{};
    copy_entry_name(a.entry_name, seventy.c_str());
    EXPECT_EQ(std::string(a.entry_name), seventy.substr(0, 63));
    // The name already fills its 63 characters, so adding "_c1" would make 66; the result is cut
    // back to 63 plus the terminator.
    chunk_entry_name(name, a.entry_name, 1);
    EXPECT_EQ(std::strlen(name), 63u) << "chunk names are cut to 63 as well";
    copy_entry_name(a.entry_name, nullptr);
    EXPECT_STREQ(a.entry_name, "");
}

TEST(KernelArtifactKinds, InstallGroupsAndCompilerFlags) {
    // The counter is wider than the u8 it tests, because a u8 would wrap to 0 before reaching 256
    // and the loop would not end. The two groups are disjoint, and a kind outside both is neither
    // mapped nor compiled.
    for (u32 kind = 0; kind < 256; ++kind) {
        const bool mapped = kind == 11 || kind == 12 || kind == 13 || kind == 14 || kind == 19 || kind == 20 ||
                            kind == 21 || kind == 25;
        EXPECT_EQ(processor_kind_is_machine_code(static_cast<u8>(kind)), mapped) << kind;
        const bool cpp = kind == 0 || kind == 1 || kind == 2 || kind == 17 || kind == 18 || kind == 22 || kind == 23 ||
                         kind == 24;
        EXPECT_EQ(cpp_kind_compiler_flags(static_cast<u8>(kind)) != nullptr, cpp) << kind;
    }
    // The flags are compared word for word because they affect results: -ffp-contract=off keeps a
    // multiply followed by an add as two roundings even where -mfma makes the fused instruction
    // available.
    EXPECT_STREQ(cpp_kind_compiler_flags(ProcCppAvx2F32), "-mavx2 -mfma -ffp-contract=off -fno-fast-math");
    EXPECT_STREQ(cpp_kind_compiler_flags(ProcCppAvx2KmaskF64),
                 "-mavx512f -mavx512dq -mavx512vl -mfma -ffp-contract=off -fno-fast-math");
    EXPECT_STREQ(cpp_kind_compiler_flags(ProcCppScalarKmaskF64), "-ffp-contract=off -fno-fast-math");
}

TEST(KernelArtifactHandOver, BufferMovesIntoTheRecord) {
    ByteBuffer code;
    // A zero byte sits in the middle, so a hand-over that treated the code as a string would keep
    // 3 of the 5 bytes.
    const unsigned char bytes[] = {0xC5, 0xFC, 0x77, 0x00, 0xC3};
    code.append_n(bytes, sizeof bytes);
    KernelArtifact a{};
    artifact_take_code(&a, code);
    EXPECT_EQ(code.data, nullptr);
    EXPECT_EQ(code.capacity, 0u);
    ASSERT_NE(a.code, nullptr);
    EXPECT_EQ(a.code_length, sizeof bytes);
    EXPECT_EQ(std::memcmp(a.code, bytes, sizeof bytes), 0);
    EXPECT_EQ(a.code_capacity, 0u) << "the capacity goes along only with the buffer's flag";
    EXPECT_EQ(a.code_flag, 0);

    ByteBuffer flagged;
    flagged.flag = 1;
    flagged.append("ret");
    KernelArtifact b{};
    artifact_take_code(&b, flagged);
    // Three bytes were appended, so 256 is the size of the buffer's allocation and not the length
    // of its contents.
    EXPECT_EQ(b.code_capacity, 256u);
    EXPECT_EQ(b.code_flag, 1);

    ByteBuffer text;
    text.append("    ret\n");
    artifact_take_source(&a, text);
    EXPECT_STREQ(a.source_text, "    ret\n");
    // Four spaces, "ret" and the newline make 8. The text is terminated, as the string comparison
    // needs, but the terminator is not counted.
    EXPECT_EQ(a.source_length, 8u);
    EXPECT_EQ(text.data, nullptr);
    artifact_destroy(&a);
    artifact_destroy(&b);
}

}  // namespace
}  // namespace vexang
