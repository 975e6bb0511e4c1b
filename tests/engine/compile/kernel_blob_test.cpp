// Kernel blobs: what extraction saves and refuses; every return code of reinstatement with one
// mutation each; a reinstated tape replays bit for bit as the tape that was compiled, in this
// process and in another one; switches read once per process (host instruction set, software
// divide, chunk limit) in child processes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "compile/compiled_kernel_table.h"
#include "compile/kernel_blob_fixture.h"
#include "compile/reverse_kernel_tables.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

constexpr const char* kNotice =
    "vexang::processor::install_jit: kernel blob does not match the kernels this engine generates for the tape; "
    "not installed, the segments replay on the interpreter\n";

bool nothing_installed(const Tape* t) {
    return forward_kernel_count(t) == 0 && VEXAPI_Ctl_TapeReverseKernelCount(t) == 0;
}

Bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

u32 header_kind(const Bytes& b) {
    u32 k = 0;
    if (b.size() >= 12) std::memcpy(&k, b.data() + 8, 4);
    return k;
}

// ---- extraction ---------------------------------------------------------------------------------

TEST(KernelBlobExtract, Avx2ForwardWithScalarReverseSavesTheForwardRecords) {
    VEXA_REQUIRE_BACKEND(13);
    BlobModel a, b;
    compile_both(a.tape(), 13, 16);
    ASSERT_EQ(forward_kernel_count(a.tape()), 3u);
    ASSERT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(a.tape()), 3u);
    Bytes blob;
    u32 kind = 0;
    ASSERT_EQ(extract(a.tape(), &blob, &kind), 0);
    EXPECT_EQ(kind, 65537u);
    ASSERT_GE(blob.size(), 72u);
    EXPECT_EQ(std::memcmp(blob.data(), "NGBL", 4), 0);
    EXPECT_EQ(header_kind(blob), 65537u);
    EXPECT_EQ(rd64(blob, 16), 3u);  // segments
    EXPECT_EQ(rd64(blob, 24), 3u);  // forward records
    EXPECT_EQ(rd64(blob, 32), 0u);  // reverse records: kind 20, not saved with kind 11
    EXPECT_EQ(rd64(blob, 40), tape_fingerprint(b.tape()));
    EXPECT_EQ(record_at(blob, 3), blob.size());
    for (u64 i = 0; i < 3; ++i) {
        const u64 at = record_at(blob, i);
        EXPECT_EQ(rd64(blob, at), i);
        EXPECT_EQ(blob[at + 8], 1u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob.data() + at + 20)), "vexang_seg_" + std::to_string(i));
    }
    // Extraction changes nothing; the same tape gives the same bytes.
    Bytes again;
    ASSERT_EQ(extract(a.tape(), &again, &kind), 0);
    EXPECT_EQ(again, blob);

    EXPECT_EQ(reinstate(b.tape(), blob, kind), 0);
    EXPECT_EQ(forward_kernel_count(b.tape()), 3u);
    EXPECT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(b.tape()), 0u);
}

TEST(KernelBlobExtract, NothingSaveableAndNullArguments) {
    BlobModel plain;
    Bytes blob;
    u32 kind = 7;
    EXPECT_EQ(extract(plain.tape(), &blob, &kind), 1);
    EXPECT_TRUE(blob.empty());
    EXPECT_EQ(kind, 0u);

    // C++ source kernels (built by the system compiler) are not machine code.
    BlobModel cpp;
    ASSERT_EQ(VEXAPI_Ctl_TapeCompile(cpp.tape(), 0, 0, VEXAPI_CompileBackend(0)), 1u);
    EXPECT_EQ(extract(cpp.tape(), &blob, &kind), 1);

    // AVX-512 machine code (or nothing, where its generator is missing) is not saved either.
    if (vexa_test::host_runs_backend(14)) {
        BlobModel wide;
        compile_both(wide.tape(), 14, 14);
        EXPECT_EQ(extract(wide.tape(), &blob, &kind), 1);
    }

    void* p = reinterpret_cast<void*>(1);
    u64 n = 5;
    u32 k = 5;
    EXPECT_EQ(VEXAPI_Ctl_TapeExtractBlobs(nullptr, &p, &n, &k), 2);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(k, 0u);
    p = reinterpret_cast<void*>(1), n = 5, k = 5;
    EXPECT_EQ(VEXAPI_Ctl_TapeExtractBlobs(plain.tape(), &p, nullptr, &k), 2);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(k, 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeExtractBlobs(plain.tape(), nullptr, &n, nullptr), 2);
    EXPECT_EQ(n, 0u);
}

// ---- round trips of each kind ------------------------------------------------------------------

class KernelBlobRoundTrip : public ::testing::TestWithParam<u32> {};

TEST_P(KernelBlobRoundTrip, ReinstatedTapeReplaysAsTheCompiledOne) {
    const u32 id = GetParam();
    VEXA_REQUIRE_BACKEND(id);
    BlobModel a, b;
    compile_both(a.tape(), id, id);
    const u64 forward = forward_kernel_count(a.tape()), reverse = VEXAPI_Ctl_TapeReverseKernelCount(a.tape());
    ASSERT_GE(forward, 2u);
    ASSERT_GE(reverse, 2u);
    Bytes blob;
    u32 kind = 0;
    ASSERT_EQ(extract(a.tape(), &blob, &kind), 0);
    EXPECT_EQ(kind, id == 13 ? 65537u : id == 16 ? 65538u : 65539u);
    EXPECT_EQ(rd64(blob, 24), forward);
    EXPECT_EQ(rd64(blob, 32), reverse);
    EXPECT_LT(carrying_record(blob), forward + reverse);  // q's adjoint

    ASSERT_EQ(reinstate(b.tape(), blob, kind), 0);
    EXPECT_EQ(forward_kernel_count(b.tape()), forward);
    EXPECT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(b.tape()), reverse);
    const ReplayBits want = replay_bits(a, id), got = replay_bits(b, id);
    EXPECT_TRUE(want.forward_compiled && want.reverse_compiled);
    EXPECT_TRUE(got.forward_compiled && got.reverse_compiled);
    EXPECT_EQ(got.bits, want.bits);
}

INSTANTIATE_TEST_SUITE_P(Ids, KernelBlobRoundTrip, ::testing::Values(13u, 16u, 21u),
                         [](const ::testing::TestParamInfo<u32>& i) { return "id" + std::to_string(i.param); });

// A tape saved with its kernels loads compiled: the stream carries the blob and the load
// reinstates it.
TEST(KernelBlobStream, SavedTapeLoadsCompiled) {
    VEXA_REQUIRE_BACKEND(13);
    BlobModel a;
    compile_both(a.tape(), 13, 13);
    const u64 n = VEXAPI_Ctl_TapeSaveBytes(a.tape(), 1, nullptr, 0);
    ASSERT_GT(n, 0u);
    Bytes bytes(n);
    ASSERT_EQ(VEXAPI_Ctl_TapeSaveBytes(a.tape(), 1, bytes.data(), n), n);
    Tape* loaded = VEXAPI_Ctl_TapeLoadBytes(bytes.data(), n);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(tape_fingerprint(loaded), tape_fingerprint(a.tape()));
    EXPECT_EQ(forward_kernel_count(loaded), 3u);
    EXPECT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(loaded), 3u);
    VEXAPI_Ctl_FreeTape(loaded);
}

// ---- return codes ------------------------------------------------------------------------------

// One mutation of a blob made from an id-13 compile (forward and reverse).
struct CodeCase {
    const char* what;
    int want;
    bool notice;                 // the regeneration notice goes to standard error
    void (*mutate)(Bytes& b, u32& kind);
};

const CodeCase kCodeCases[] = {
    {"size below 72", 2, false, [](Bytes& b, u32&) { b.resize(71); }},
    {"magic", 4, false, [](Bytes& b, u32&) { b[0] = 'X'; }},
    {"version", 4, false, [](Bytes& b, u32&) { wr32(b, 4, 2); }},
    {"header kind 65538 under 65537", 4, false, [](Bytes& b, u32&) { wr32(b, 8, 65538); }},
    {"kind argument 65540", 3, false, [](Bytes& b, u32& k) { wr32(b, 8, k = 65540); }},
    {"IR version", 4, false, [](Bytes& b, u32&) { wr32(b, 12, 19); }},
    {"compatibility word", 8, false, [](Bytes& b, u32&) { wr32(b, 56, 2); }},
    {"table fingerprint", 8, false, [](Bytes& b, u32&) { wr64(b, 64, rd64(b, 64) ^ 1); }},
    {"flipped record byte", 4, false, [](Bytes& b, u32&) { b[record_at(b, 0) + 100] ^= 0x40; }},
    {"segment count", 5, false, [](Bytes& b, u32&) { wr64(b, 16, 4); }},
    {"tape fingerprint", 5, false, [](Bytes& b, u32&) { wr64(b, 40, rd64(b, 40) + 1); }},
    {"72 bytes without records", 4, false,
     [](Bytes& b, u32&) {
         b.resize(72);
         wr64(b, 24, 0);
         wr64(b, 32, 0);
         rehash(b);
     }},
    {"a byte after the last record", 4, false,
     [](Bytes& b, u32&) {
         b.push_back(0);
         rehash(b);
     }},
    {"one record too few counted", 4, false,
     [](Bytes& b, u32&) { wr64(b, 32, rd64(b, 32) - 1); }},
    {"record tag", 4, false,
     [](Bytes& b, u32&) {
         b[record_at(b, 1) + 8] = 0;
         rehash(b);
     }},
    {"segments out of order", 4, false,
     [](Bytes& b, u32&) {
         wr64(b, record_at(b, 1), 0);
         rehash(b);
     }},
    {"flipped code byte, hash recomputed", 4, true,
     [](Bytes& b, u32&) {
         b[record_at(b, 1) + 100] ^= 0x40;
         rehash(b);
     }},
    {"Win64 offset 0, hash recomputed", 4, true,
     [](Bytes& b, u32&) {
         wr32(b, record_at(b, 2) + 16, 0);
         rehash(b);
     }},
    {"entry name, hash recomputed", 4, true,
     [](Bytes& b, u32&) {
         b[record_at(b, 0) + 20] = 'W';
         rehash(b);
     }},
    {"needs-tables flag, hash recomputed", 4, true,
     [](Bytes& b, u32&) {
         b[record_at(b, 1) + 9] ^= 1;
         rehash(b);
     }},
    {"carried-state code, hash recomputed", 4, true,
     [](Bytes& b, u32&) {
         const u64 at = record_at(b, carrying_record(b));
         const u64 codes = at + 100 + rd64(b, at + 84);
         wr64(b, codes, rd64(b, codes) + 16);
         rehash(b);
     }},
    {"reverse record of segment 0 moved to segment 1, hash recomputed", 4, true,
     [](Bytes& b, u32&) {
         // Records 3 and 4 swapped in content but kept in order: regenerated kernels differ.
         const u64 r3 = record_at(b, 3), r4 = record_at(b, 4), r5 = record_at(b, 5);
         Bytes first(b.begin() + r3, b.begin() + r4), second(b.begin() + r4, b.begin() + r5);
         wr64(first, 0, 1);
         wr64(second, 0, 0);
         std::copy(second.begin(), second.end(), b.begin() + r3);
         std::copy(first.begin(), first.end(), b.begin() + r3 + second.size());
         rehash(b);
     }},
};

TEST(KernelBlobCodes, EachCheckRefusesItsMutation) {
    VEXA_REQUIRE_BACKEND(13);
    BlobModel a;
    compile_both(a.tape(), 13, 13);
    Bytes blob;
    u32 kind = 0;
    ASSERT_EQ(extract(a.tape(), &blob, &kind), 0);
    ASSERT_EQ(rd64(blob, 24), 3u);
    ASSERT_EQ(rd64(blob, 32), 3u);
    for (const CodeCase& c : kCodeCases) {
        Bytes b = blob;
        u32 k = kind;
        c.mutate(b, k);
        BlobModel target;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(reinstate(target.tape(), b, k), c.want) << c.what;
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.notice ? kNotice : "") << c.what;
        EXPECT_TRUE(nothing_installed(target.tape())) << c.what;
        // Refused segments stay compilable.
        if (c.notice) {
            EXPECT_EQ(VEXAPI_Ctl_TapeCompile(target.tape(), 0, 2, VEXAPI_CompileBackend(13)), 3u) << c.what;
        }
    }
    // Another constant in the tape.
    BlobModel other(2.5);
    EXPECT_EQ(reinstate(other.tape(), blob, kind), 5);
    EXPECT_TRUE(nothing_installed(other.tape()));
    // Null arguments.
    EXPECT_EQ(VEXAPI_Ctl_TapeReinstateBlobs(nullptr, blob.data(), blob.size(), kind), 2);
    EXPECT_EQ(VEXAPI_Ctl_TapeReinstateBlobs(other.tape(), nullptr, blob.size(), kind), 2);
}

TEST(KernelBlobCodes, TakenSegmentsGive6) {
    VEXA_REQUIRE_BACKEND(13);
    BlobModel a, b, c;
    compile_both(a.tape(), 13, 13);
    Bytes blob;
    u32 kind = 0;
    ASSERT_EQ(extract(a.tape(), &blob, &kind), 0);
    EXPECT_EQ(reinstate(b.tape(), blob, kind), 0);
    EXPECT_EQ(reinstate(b.tape(), blob, kind), 6);
    EXPECT_EQ(forward_kernel_count(b.tape()), 3u);
    // A segment attempted by a compile (here: only the reverse kernel of segment 2) is taken too,
    // and nothing else of the blob is installed.
    ASSERT_EQ(VEXAPI_Ctl_TapeCompileReverseRange(c.tape(), 2, 2, VEXAPI_CompileBackend(13)), 1u);
    EXPECT_EQ(reinstate(c.tape(), blob, kind), 6);
    EXPECT_EQ(forward_kernel_count(c.tape()), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(c.tape()), 1u);
}

// Reinstatement holds the reverse compile lock with the forward one: a reverse compile of the same
// tape on another thread comes wholly before it (6: the segments are taken) or wholly after it
// (0, and the compile finds nothing left to do); never a blob half filed.
TEST(KernelBlobCodes, ReinstateRacingAReverseCompile) {
    VEXA_REQUIRE_BACKEND(13);
    BlobModel a;
    compile_both(a.tape(), 13, 13);
    Bytes blob;
    u32 kind = 0;
    ASSERT_EQ(extract(a.tape(), &blob, &kind), 0);
    const std::string want = replay_bits(a, 13).bits;
    for (int round = 0; round < 12; ++round) {
        BlobModel b;
        std::atomic<bool> go{false};
        int rc = -1;
        u64 compiled = 0;
        std::thread reinstater([&] {
            while (!go.load()) {
            }
            rc = reinstate(b.tape(), blob, kind);
        });
        std::thread compiler([&] {
            while (!go.load()) {
            }
            compiled = VEXAPI_Ctl_TapeCompileReverse(b.tape(), VEXAPI_CompileBackend(13));
        });
        go.store(true);
        reinstater.join();
        compiler.join();
        ASSERT_TRUE((rc == 0 && compiled == 0) || (rc == 6 && compiled == 3)) << rc << " " << compiled;
        EXPECT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(b.tape()), 3u);
        EXPECT_EQ(forward_kernel_count(b.tape()), rc == 0 ? 3u : 0u);
        if (rc == 6) VEXAPI_Ctl_TapeCompile(b.tape(), 0, 2, VEXAPI_CompileBackend(13));
        EXPECT_EQ(replay_bits(b, 13).bits, want);
    }
}

// ---- other processes ---------------------------------------------------------------------------

// Child roles (VEXA_BLOB_ROLE):
//   write    records the model, compiles it forward and reverse with VEXA_BLOB_ID (13 by default),
//            writes the blob to VEXA_BLOB_PATH; prints rc, kind, reverse count and replay bits;
//   read     records the model, reinstates the blob of VEXA_BLOB_PATH without compiling; prints rc,
//            forward and reverse kernel counts, replay bits, whether they ran compiled, and
//            whether the bits equal those of an untouched recording;
//   chunked  compiles a long segment with id 13 and prints the extraction's code and chunk counts.
TEST(KernelBlobChild, Role) {
    if (!running_as_child()) GTEST_SKIP() << "runs as a child of the cross-process tests";
    const char* role_env = std::getenv("VEXA_BLOB_ROLE");
    const std::string role = role_env ? role_env : "";
    const char* path_env = std::getenv("VEXA_BLOB_PATH");
    const std::string path = path_env ? path_env : "";
    const char* id_env = std::getenv("VEXA_BLOB_ID");
    const u32 id = id_env ? static_cast<u32>(std::atoi(id_env)) : 13u;
    if (role == "write") {
        BlobModel m;
        compile_both(m.tape(), id, id);
        Bytes blob;
        u32 kind = 0;
        const int rc = extract(m.tape(), &blob, &kind);
        write_bytes(path, blob);
        std::printf("rc=%d\nkind=%u\nreverse=%llu\nbits=%s\n", rc, kind,
                    static_cast<unsigned long long>(VEXAPI_Ctl_TapeReverseKernelCount(m.tape())),
                    replay_bits(m, id).bits.c_str());
    } else if (role == "read") {
        BlobModel m, plain;
        const Bytes blob = read_bytes(path);
        const int rc = reinstate(m.tape(), blob, header_kind(blob));
        const ReplayBits r = replay_bits(m, id);
        std::printf("rc=%d\nforward=%llu\nreverse=%llu\nbits=%s\nused=%d%d\nsame=%d\n", rc,
                    static_cast<unsigned long long>(forward_kernel_count(m.tape())),
                    static_cast<unsigned long long>(VEXAPI_Ctl_TapeReverseKernelCount(m.tape())), r.bits.c_str(),
                    r.forward_compiled, r.reverse_compiled, r.bits == replay_bits(plain, id).bits);
    } else if (role == "stream") {
        // Loads the tape stream at VEXA_BLOB_PATH (saved with its kernels) without compiling.
        BlobModel codes;  // the same model: the same input and output codes
        const Bytes stream = read_bytes(path);
        Tape* t = VEXAPI_Ctl_TapeLoadBytes(stream.data(), stream.size());
        if (!t) {
            std::printf("loaded=0\nerror=%d\n", VEXAPI_Ctl_GetLastError());
            return;
        }
        const ReplayBits r = replay_bits(codes, id, t);
        std::printf("loaded=1\nforward=%llu\nreverse=%llu\nbits=%s\nused=%d%d\n",
                    static_cast<unsigned long long>(forward_kernel_count(t)),
                    static_cast<unsigned long long>(VEXAPI_Ctl_TapeReverseKernelCount(t)), r.bits.c_str(),
                    r.forward_compiled, r.reverse_compiled);
        VEXAPI_Ctl_FreeTape(t);
    } else if (role == "chunked") {
        ReverseModel m;
        double *x = m.cell(0.75), *y = m.cell(1.25), *s = m.cell(2.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        double* a = x;
        for (int k = 0; k < 5000; ++k) {
            double* r = m.out();
            if (k % 2) VEXAPI_Mtt(a, y, r);
            else VEXAPI_Att(a, s, r);
            a = r;
        }
        m.finish(x, y, s, {});
        compile_both(m.tape(), 13, 13);
        Bytes blob;
        u32 kind = 0;
        std::printf("rc=%d\nforward_chunks=%llu\nreverse_chunks=%llu\n", extract(m.tape(), &blob, &kind),
                    static_cast<unsigned long long>(segment_kernel_blob_count(m.tape(), 0)),
                    static_cast<unsigned long long>(reverse_segment_kernel_blob_count(m.tape(), 0)));
    }
}

std::string temp_blob_path() {
    char dir[] = "/tmp/vexa_blob_XXXXXX";
    if (!mkdtemp(dir)) return "";
    return std::string(dir) + "/blob";
}

void remove_blob(const std::string& path) {
    unlink(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
}

ChildRun run_role(const char* role, const std::string& path,
                  std::vector<std::pair<std::string, const char*>> env = {}) {
    env.emplace_back("VEXA_BLOB_ROLE", role);
    env.emplace_back("VEXA_BLOB_PATH", path.c_str());
    return run_child("KernelBlobChild.Role", env);
}

// Process A records, compiles with id 13 forward and reverse and writes the blob; process B records
// the same model and reinstates it without any compile: its kernels run and give A's bits.
TEST(KernelBlobCrossProcess, ReinstatedInAnotherProcess) {
    VEXA_REQUIRE_BACKEND(13);
    const std::string path = temp_blob_path();
    ASSERT_FALSE(path.empty());
    const ChildRun a = run_role("write", path, {{"VEXANG_DIVLESS", nullptr}});
    ASSERT_EQ(a.exit_status, 0) << a.out << a.err;
    ASSERT_EQ(child_value(a.out, "rc"), "0") << a.out;
    EXPECT_EQ(child_value(a.out, "kind"), "65537");
    const ChildRun b = run_role("read", path, {{"VEXANG_DIVLESS", nullptr}});
    remove_blob(path);
    ASSERT_EQ(b.exit_status, 0) << b.out << b.err;
    EXPECT_EQ(child_value(b.out, "rc"), "0") << b.err;
    EXPECT_EQ(child_value(b.out, "forward"), "3");
    EXPECT_EQ(child_value(b.out, "reverse"), child_value(a.out, "reverse"));
    EXPECT_EQ(child_value(b.out, "used"), "11");
    EXPECT_FALSE(child_value(a.out, "bits").empty());
    EXPECT_EQ(child_value(b.out, "bits"), child_value(a.out, "bits"));
}

// A tape saved with its kernels of each id loads in another process with them installed, and its
// compiled replays give the bits of the compiled tape it was saved from.
class KernelBlobStreamCrossProcess : public ::testing::TestWithParam<u32> {};

TEST_P(KernelBlobStreamCrossProcess, LoadedKernelsReplayBitEqual) {
    const u32 id = GetParam();
    VEXA_REQUIRE_BACKEND(id);
    BlobModel a;
    compile_both(a.tape(), id, id);
    const u64 forward = forward_kernel_count(a.tape()), reverse = VEXAPI_Ctl_TapeReverseKernelCount(a.tape());
    ASSERT_GE(forward, 2u);
    const u64 n = VEXAPI_Ctl_TapeSaveBytes(a.tape(), 1, nullptr, 0);
    Bytes stream(n);
    ASSERT_EQ(VEXAPI_Ctl_TapeSaveBytes(a.tape(), 1, stream.data(), n), n);
    const ReplayBits want = replay_bits(a, id);
    ASSERT_TRUE(want.forward_compiled && want.reverse_compiled);
    const std::string path = temp_blob_path();
    ASSERT_FALSE(path.empty());
    write_bytes(path, stream);
    const std::string id_text = std::to_string(id);
    // The child compiles nothing and regenerates the kernels under the same setting as this process.
    const ChildRun b = run_role("stream", path, {{"VEXANG_DIVLESS", std::getenv("VEXANG_DIVLESS")}, {"VEXA_BLOB_ID", id_text.c_str()}});
    remove_blob(path);
    ASSERT_EQ(b.exit_status, 0) << b.out << b.err;
    ASSERT_EQ(child_value(b.out, "loaded"), "1") << b.out;
    EXPECT_EQ(child_value(b.out, "forward"), std::to_string(forward));
    EXPECT_EQ(child_value(b.out, "reverse"), std::to_string(reverse));
    EXPECT_EQ(child_value(b.out, "used"), "11");
    EXPECT_EQ(child_value(b.out, "bits"), want.bits);
}

INSTANTIATE_TEST_SUITE_P(Ids, KernelBlobStreamCrossProcess, ::testing::Values(13u, 16u, 21u),
                         [](const ::testing::TestParamInfo<u32>& i) { return "id" + std::to_string(i.param); });

// A host without AVX2 (as the switch makes it) refuses every blob with 3.
TEST(KernelBlobCrossProcess, HostWithoutAvx2Gives3) {
    VEXA_REQUIRE_BACKEND(13);
    BlobModel a;
    compile_both(a.tape(), 13, 13);
    Bytes blob;
    u32 kind = 0;
    ASSERT_EQ(extract(a.tape(), &blob, &kind), 0);
    const std::string path = temp_blob_path();
    write_bytes(path, blob);
    const ChildRun b = run_role("read", path, {{"VEXANG_HOST_ISA_DISABLE", "avx2"}});
    remove_blob(path);
    ASSERT_EQ(b.exit_status, 0) << b.out << b.err;
    EXPECT_EQ(child_value(b.out, "rc"), "3");
    EXPECT_EQ(child_value(b.out, "forward"), "0");
    EXPECT_EQ(child_value(b.out, "same"), "1");
}

// Kernels made with the software divide are not the kernels of an engine without it: refused by
// regeneration with the notice, and the interpreted results are those of an untouched recording.
TEST(KernelBlobCrossProcess, DivlessBlobIsRefusedWithoutDivless) {
    VEXA_REQUIRE_BACKEND(13);
    const std::string path = temp_blob_path();
    const ChildRun a = run_role("write", path, {{"VEXANG_DIVLESS", "1"}});
    ASSERT_EQ(a.exit_status, 0) << a.out << a.err;
    ASSERT_EQ(child_value(a.out, "rc"), "0");
    const ChildRun b = run_role("read", path, {{"VEXANG_DIVLESS", nullptr}});
    const ChildRun c = run_role("read", path, {{"VEXANG_DIVLESS", "1"}});
    remove_blob(path);
    ASSERT_EQ(b.exit_status, 0) << b.out << b.err;
    EXPECT_EQ(child_value(b.out, "rc"), "4");
    EXPECT_EQ(b.err, kNotice);
    EXPECT_EQ(child_value(b.out, "forward"), "0");
    EXPECT_EQ(child_value(b.out, "reverse"), "0");
    EXPECT_EQ(child_value(b.out, "same"), "1");
    // Under the same switch the blob is this engine's own.
    ASSERT_EQ(c.exit_status, 0) << c.out << c.err;
    EXPECT_EQ(child_value(c.out, "rc"), "0");
    EXPECT_EQ(child_value(c.out, "bits"), child_value(a.out, "bits"));
}

// Kernels cut into chunks are not saved: a tape with no other kernel gives 1.
TEST(KernelBlobCrossProcess, ChunkedKernelsGive1) {
    VEXA_REQUIRE_BACKEND(13);
    const ChildRun r = run_role("chunked", "", {{"VEXANG_KERNEL_CHUNK_BYTES", "65536"}});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_GE(std::atoi(child_value(r.out, "forward_chunks").c_str()), 2) << r.out;
    EXPECT_GE(std::atoi(child_value(r.out, "reverse_chunks").c_str()), 2) << r.out;
    EXPECT_EQ(child_value(r.out, "rc"), "1");
}

}  // namespace
}  // namespace vexang::test
