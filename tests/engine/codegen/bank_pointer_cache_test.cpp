/*
 * Tests the small cache that decides which pointer variable or register holds which plane pointer,
 * and the emitters that write the load after a miss. A plane is keyed by side and bank; acquire
 * returns a slot and whether it must be loaded, and used_mask collects the slots handed out until
 * reset. The cache tests run for 8, 4 and 2 slots and end in a random comparison with a simple
 * model. The emitters are checked as text, and their machine code is checked by disassembling it
 * with objdump, where that tool is installed.
 */
#include "codegen/bank_pointer_cache.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <vector>
#include "host_isa.h"

namespace vexang {
namespace {

// The fixture carries no state; its type parameter is an integral constant whose value is the slot
// count of the cache under test.
template <typename T>
class BankPointerCacheTest : public ::testing::Test {};
using Sizes = ::testing::Types<std::integral_constant<u32, 8>, std::integral_constant<u32, 4>,
                               std::integral_constant<u32, 2>>;
TYPED_TEST_SUITE(BankPointerCacheTest, Sizes);

TYPED_TEST(BankPointerCacheTest, HitsAndDistinctKeys) {
    BankPointerCache<TypeParam::value> c;
    const PlaneSlot first = c.acquire(0, 3);
    EXPECT_TRUE(first.needs_load);
    const PlaneSlot again = c.acquire(0, 3);
    EXPECT_FALSE(again.needs_load);
    EXPECT_EQ(again.slot, first.slot);

    const PlaneSlot adjoint = c.acquire(1, 3);
    EXPECT_TRUE(adjoint.needs_load) << "(0, 3) and (1, 3) are different planes";
    EXPECT_NE(adjoint.slot, first.slot);

    // Banks are taken modulo 64 and sides modulo 2: 67 = 64 + 3 finds the slot of bank 3, and side
    // 2 below finds that of side 0.
    const PlaneSlot wrapped = c.acquire(1, 67);
    EXPECT_FALSE(wrapped.needs_load) << "bank 67 is bank 3";
    EXPECT_EQ(wrapped.slot, adjoint.slot);
    EXPECT_EQ(c.acquire(2, 3).slot, first.slot) << "side 2 is side 0";
}

// N + 1 keys going round N slots are the worst case for least-recently-used replacement. With N =
// 2, key 2 evicts 0, then 0 evicts 1, then 1 evicts 2, so each key is gone just before its next
// turn.
TYPED_TEST(BankPointerCacheTest, CyclicOverflowAlwaysMissesAndTouchedKeyStays) {
    constexpr u32 N = TypeParam::value;
    BankPointerCache<N> c;
    for (int round = 0; round < 4; ++round)
        for (u32 k = 0; k <= N; ++k) EXPECT_TRUE(c.acquire(k & 1, k).needs_load) << "round " << round << " key " << k;

    c.reset();
    ASSERT_TRUE(c.acquire(1, 9).needs_load);
    // Key (1, 9) is used after each newcomer, so it is not the oldest when a slot is needed. The N
    // other keys share the remaining N - 1 slots and therefore miss in each round.
    for (int round = 0; round < 3; ++round) {
        for (u32 k = 0; k < N; ++k) {
            EXPECT_TRUE(c.acquire(0, 20 + k).needs_load);
            EXPECT_FALSE(c.acquire(1, 9).needs_load) << "touched between the others, it stays";
        }
    }
}

TYPED_TEST(BankPointerCacheTest, ResetForgetsEverything) {
    constexpr u32 N = TypeParam::value;
    BankPointerCache<N> c;
    for (u32 k = 0; k < N; ++k) c.acquire(0, k);
    // N distinct keys on an empty cache take all slots, so the low N bits are set: 255 for N = 8.
    EXPECT_EQ(c.used_mask, (u32{1} << N) - 1);
    c.reset();
    EXPECT_EQ(c.used_mask, 0u);
    for (u32 k = 0; k < N; ++k) {
        const PlaneSlot s = c.acquire(0, k);
        EXPECT_TRUE(s.needs_load);
        EXPECT_EQ(s.slot, k) << "free slots are taken lowest first";
    }
}

// The cache against a plain model of least-recently-used slots: a miss takes the lowest free slot,
// else the least recently used one.
TYPED_TEST(BankPointerCacheTest, MatchesAnLruModel) {
    constexpr u32 N = TypeParam::value;
    BankPointerCache<N> c;
    // The model holds one key per slot, -1 for a free one, and the step at which the slot was last
    // used.
    std::vector<int> key_in_slot(N, -1);
    std::vector<u64> last_use(N, 0);
    // A fixed seed per size makes a failing step number reproducible.
    std::mt19937 rng(1234 + N);
    for (u64 t = 1; t <= 20000; ++t) {
        if (rng() % 500 == 0) {
            c.reset();
            // last_use can keep its old stamps: it is compared only when no slot is free, and by
            // then each slot has been filled and stamped again.
            key_in_slot.assign(N, -1);
            continue;
        }
        // The banks are multiples of 5 from N + 3 values, so there are 2 * (N + 3) keys, 22 for N
        // = 8: enough to force evictions, few enough to give hits.
        const u32 side = rng() % 2, bank = rng() % (N + 3) * 5;
        const int key = static_cast<int>(plane_key(side, bank));
        u32 slot = N;
        bool load = false;
        for (u32 k = 0; k < N; ++k)
            if (key_in_slot[k] == key) slot = k;
        if (slot == N) {
            load = true;
            for (u32 k = 0; k < N && slot == N; ++k)
                if (key_in_slot[k] < 0) slot = k;
            if (slot == N) {
                slot = 0;
                for (u32 k = 1; k < N; ++k)
                    if (last_use[k] < last_use[slot]) slot = k;
            }
            key_in_slot[slot] = key;
        }
        // Hits are stamped as well as misses; without that the model would evict in order of
        // loading.
        last_use[slot] = t;
        const PlaneSlot got = c.acquire(side, bank);
        ASSERT_EQ(got.slot, slot) << "step " << t;
        ASSERT_EQ(got.needs_load, load) << "step " << t;
    }
}

// The arguments after the buffer are slot, side and bank. A pointer takes 8 bytes, so bank 3 lies
// at offset 24 and bank 32 at 256; slot 0 is r8 in the x86 text and x14 in the arm64 text.
TEST(PlanePointerLoads, TextForms) {
    ByteBuffer b;
    emit_plane_load_cpp(b, 0, 0, 0);
    emit_plane_load_cpp(b, 7, 1, 15);
    emit_plane_load_x86_text(b, 1, 0, 3);
    emit_plane_load_x86_text(b, 3, 1, 32);
    emit_plane_load_arm64_text(b, 0, 0, 16);
    emit_plane_load_arm64_text(b, 1, 1, 12);
    EXPECT_STREQ(b.data,
                 "    g0 = v[0];\n"
                 "    g7 = d[15];\n"
                 "    mov    r9, qword ptr [rdi + 24]\n"
                 "    mov    r11, qword ptr [rsi + 256]\n"
                 "    ldr     x14, [x0, #128]\n"
                 "    ldr     x15, [x1, #96]\n");
}

TEST(PlanePointerLoads, CppDeclarationLineFromTheUsedMask) {
    ByteBuffer b;
    emit_plane_pointer_declarations(b, 0x9);
    EXPECT_STREQ(b.data, "    void *g0, *g3;\n");

    BankPointerCache8 c;
    // Two distinct keys and one hit leave the mask at binary 11, so two variables are declared,
    // not three.
    c.acquire(0, 1);
    c.acquire(1, 1);
    c.acquire(0, 1);
    ByteBuffer line;
    emit_plane_pointer_declarations(line, c.used_mask);
    EXPECT_STREQ(line.data, "    void *g0, *g1;\n");
    c.reset();
    ByteBuffer none;
    emit_plane_pointer_declarations(none, c.used_mask);
    EXPECT_EQ(none.length, 0u) << "no pointer variable handed out: no declaration";
}

// Runs a disassembler over raw bytes; empty when the tool is missing.
std::vector<std::string> disassemble(const char* tool, const char* machine, const void* bytes, size_t n) {
    std::vector<std::string> lines;
    char dir[] = "/tmp/vexa_cg_disasmXXXXXX";
    if (!mkdtemp(dir)) return lines;
    const std::string file = std::string(dir) + "/code.bin";
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(bytes, 1, n, f);
        std::fclose(f);
    }
    // A raw file has no header to name its architecture, hence -b binary with -m; the machine
    // string may carry further options, as the x86 caller does with -M intel.
    const std::string cmd = std::string(tool) + " -D -b binary -m " + machine + " " + file + " 2>/dev/null";
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, p)) {
            std::string s(line);
            // Instruction lines read "address:", tab, hex bytes, tab, instruction. Headings lack
            // the colon followed by a tab and are skipped.
            const size_t colon = s.find(":\t");
            if (colon == std::string::npos) continue;
            const size_t tab = s.find('\t', colon + 2);  // after the hex bytes
            if (tab == std::string::npos) continue;
            s = s.substr(tab + 1);
            while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
            lines.push_back(s);
        }
        pclose(p);
    }
    // The file goes first, since rmdir removes only an empty directory.
    unlink(file.c_str());
    rmdir(dir);
    return lines;
}

// The shell's command -v exits with 0 only when it finds the name, so the exit status is the
// answer.
bool have_tool(const char* tool) {
    const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// The set holds both ends of the range and the neighbours 15 and 16, whose offsets 120 and 128 lie
// on either side of the largest signed 8-bit displacement.
const u32 kBanks[] = {0, 1, 4, 12, 15, 16, 31, 32, 63};

TEST(PlanePointerLoads, X86BytesDisassemble) {
    if (!have_tool("objdump")) VEXA_SKIP_FOR_TOOL("objdump");
    ByteBuffer code;
    std::vector<std::string> expected;
    char text[96];
    for (u32 slot = 0; slot < 4; ++slot)
        for (u32 side = 0; side < 2; ++side)
            for (u32 bank : kBanks) {
                emit_plane_load_x86_code(code, slot, side, bank);
                std::snprintf(text, sizeof text, "mov    r%u,QWORD PTR [%s+0x%x]", 8 + slot, side ? "rsi" : "rdi",
                              bank * 8);
                expected.push_back(text);
            }
    // Each load takes 7 bytes whatever the bank: prefix, opcode, ModRM and a 4-byte displacement.
    // Bank 0 keeps its displacement too, which is why the expected text has +0x0.
    ASSERT_EQ(code.length, expected.size() * 7);
    EXPECT_EQ(disassemble("objdump", "i386:x86-64 -M intel", code.data, code.length), expected);
}

TEST(PlanePointerLoads, Arm64WordsDisassemble) {
    if (!have_tool("aarch64-linux-gnu-objdump"))
        VEXA_SKIP_FOR_TOOL("aarch64-linux-gnu-objdump (binutils-aarch64-linux-gnu)");
    ByteBuffer code;
    std::vector<std::string> expected;
    char text[96];
    for (u32 slot = 0; slot < 2; ++slot)
        for (u32 side = 0; side < 2; ++side)
            for (u32 bank : kBanks) {
                emit_plane_load_arm64_code(code, slot, side, bank);
                // The disassembler leaves out a zero offset, so bank 0 needs its own expected
                // form.
                if (bank == 0)
                    std::snprintf(text, sizeof text, "ldr\tx%u, [x%u]", 14 + slot, side);
                else
                    std::snprintf(text, sizeof text, "ldr\tx%u, [x%u, #%u]", 14 + slot, side, bank * 8);
                expected.push_back(text);
            }
    ASSERT_EQ(code.length, expected.size() * 4);
    EXPECT_EQ(disassemble("aarch64-linux-gnu-objdump", "aarch64", code.data, code.length), expected);
}

}  // namespace
}  // namespace vexang
