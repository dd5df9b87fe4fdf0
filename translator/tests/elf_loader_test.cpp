// ELF loading, the kuser helper page and the initial stack, checked by reading guest
// memory: cross-compiled armhf programs (static, and dynamic with the assembled
// sysroot) and hand-built images for the refusals.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "a32_test_window.h"

extern "C" {
#include "a32_elf.h"
#include "a32_guest_mem.h"
#include "a32_paths.h"
#include "a32_vm.h"
}

#ifndef A32_GUEST_PROGRAMS_DIR
// Fallback that keeps the file compiling when the build passes no directory; whether the programs
// exist is decided at run time in SetUp.
#define A32_GUEST_PROGRAMS_DIR ""
#endif

namespace {

// Copies four bytes out of the host view of guest memory, so addr needs no alignment. The value is
// taken in host byte order, which matches the guest only on a little-endian host. addr must
// already be mapped, because nothing here checks it.
uint32_t rd32(a32_guest_ctx *ctx, uint32_t addr) {
    uint32_t v;
    memcpy(&v, a32_guest_hva(ctx, addr), 4);
    return v;
}

// Reads up to the first NUL with no length limit, so addr must point at a terminated string in
// mapped guest memory.
std::string guest_str(a32_guest_ctx *ctx, uint32_t addr) {
    return std::string(static_cast<const char *>(a32_guest_hva(ctx, addr)));
}

// Syncs first because the walk reads the region list held in ctx. Ends are exclusive: with regions
// [0x10000, 0x11000) and [0x11000, 0x13000), address 0x11000 finds the second. The result points
// into ctx->regions and is null when no region holds addr.
const a32_region *region_at(a32_guest_ctx *ctx, uint32_t addr) {
    a32_vm_sync_ctx(ctx);
    for (uint64_t i = 0; i < ctx->region_count; i++)
        if (addr >= ctx->regions[i].start && addr < ctx->regions[i].end) return &ctx->regions[i];
    return nullptr;
}

// All or nothing: a failed open or a short read gives an empty string, so a caller can detect
// failure from the size. The short circuit keeps pread away from a negative descriptor.
std::string file_bytes(const std::string &path, size_t off, size_t n) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string out(n, '\0');
    if (fd < 0 || pread(fd, &out[0], n, (off_t)off) != (ssize_t)n) out.clear();
    if (fd >= 0) close(fd);
    return out;
}

// ---- cross-compiled programs -----------------------------------------------------------

class ArmhfPrograms : public ::testing::Test {
protected:
    // Skips instead of failing when the marker file is absent. ctx_ is then still null, and
    // TearDown, which gtest runs after a skip too, relies on that.
    void SetUp() override {
        sysroot_ = std::string(A32_GUEST_PROGRAMS_DIR) + "/NativeArmSysroot";
        struct stat st;
        if (stat((sysroot_ + "/.assembled").c_str(), &st) != 0)
            GTEST_SKIP() << "armhf guest programs not built (" << sysroot_ << ")";
        ctx_ = a32_test_window_ctx();
        // The context gets a pointer into sysroot_'s buffer, so the string must not be modified
        // until TearDown clears the pointer.
        ctx_->sysroot = &sysroot_[0];
        ctx_->aot = 0;
    }
    void TearDown() override {
        if (!ctx_) return;
        // The shared context must not keep pointers into this fixture.
        ctx_->sysroot = nullptr;
        ctx_->execfn = nullptr;
        ctx_->argv = ctx_->envp = nullptr;
        ctx_->argc = 0;
    }
    // Loads a program of the sysroot's bin/ with its interpreter, the kuser page and the stack.
    void load(const std::string &name, a32_load_info *info, uint32_t *sp) {
        // Kept in a member because execfn points into it after load returns. load returns void
        // since gtest's ASSERT macros require that of the function using them.
        guest_path_ = "/bin/" + name;
        ctx_->execfn = &guest_path_[0];
        ASSERT_EQ(a32_elf_load(ctx_, -1, guest_path_.c_str(), info), 0);
        ASSERT_EQ(a32_kuser_setup(ctx_), 0);
        // The strings are complete before any pointer to them is taken. Short strings can store
        // their characters inside the string object, so growing args_ or env_ later would leave
        // argv_ and envp_ dangling.
        args_ = {guest_path_, "one", "two"};
        env_ = {"LANG=C", "X=1"};
        argv_.clear();
        for (auto &a : args_) argv_.push_back(&a[0]);
        argv_.push_back(nullptr);
        envp_.clear();
        for (auto &e : env_) envp_.push_back(&e[0]);
        envp_.push_back(nullptr);
        // The count 3 is the number of strings in args_ and leaves out the null that ends argv_.
        // The two must be changed together.
        ASSERT_EQ(a32_stack_setup(ctx_, info, 3, argv_.data(), envp_.data(), sp), 0);
    }
    // The program headers in guest memory are the file's.
    void expect_phdrs_match(const a32_load_info &info, const std::string &host_path) {
        // 52 bytes is the ELF32 header. The word at offset 28 is the file offset of the program
        // header table, whose entries take 32 bytes, hence 32 * phnum for the comparison.
        std::string eh = file_bytes(host_path, 0, 52);
        ASSERT_EQ(eh.size(), 52u);
        uint32_t phoff;
        memcpy(&phoff, &eh[28], 4);
        ASSERT_NE(info.phdr, 0u);
        EXPECT_EQ(memcmp(a32_guest_hva(ctx_, info.phdr), file_bytes(host_path, phoff, 32 * info.phnum).data(),
                         32 * info.phnum),
                  0);
    }
    // These are members rather than locals of load because the context and the pointer arrays
    // refer to their buffers while the test body runs.
    std::string sysroot_, guest_path_;
    std::vector<std::string> args_, env_;
    std::vector<char *> argv_, envp_;
    a32_guest_ctx *ctx_ = nullptr;
};

TEST_F(ArmhfPrograms, static_program_loads_at_its_link_address_without_interpreter) {
    a32_load_info info;
    uint32_t sp;
    load("guest_hello_static", &info, &sp);
    EXPECT_EQ(info.interp_path[0], '\0');
    EXPECT_EQ(info.interp_base, 0u);
    EXPECT_EQ(info.load_base, 0x10000u);
    // With no interpreter, the guest starts directly at the program's entry; the dynamic test
    // below expects the two to differ.
    EXPECT_EQ(ctx_->entry, info.entry);
    // The literal is split after \x7f because E is a hex digit and would otherwise be absorbed
    // into the escape.
    EXPECT_EQ(memcmp(a32_guest_hva(ctx_, info.load_base), "\x7f" "ELF", 4), 0);
    // Bit 0 of an ARM entry address selects Thumb state and is not part of the address, so it is
    // cleared before the lookup.
    const a32_region *text = region_at(ctx_, info.entry & ~1u);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text->name, "/bin/guest_hello_static");
    EXPECT_TRUE(text->prot & A32_PROT_EXEC);
    // Rounds up to a 4 KiB page: an end of 0x12345 gives 0x13000, while 0x13000 stays as it is.
    EXPECT_EQ(ctx_->brk_base, (info.mapped_end + 0xfffu) & ~0xfffu);
    expect_phdrs_match(info, sysroot_ + "/bin/guest_hello_static");
}

TEST_F(ArmhfPrograms, dynamic_pie_program_loads_with_its_interpreter_from_the_sysroot) {
    a32_load_info info;
    uint32_t sp;
    load("guest_hello_dynamic", &info, &sp);
    EXPECT_STREQ(info.interp_path, "/lib/ld-linux-armhf.so.3");
    EXPECT_EQ(info.load_base, 0x400000u);
    // The interpreter's base is expected both in the load info and in the context, so the loader
    // has to keep the two in step.
    EXPECT_EQ(info.interp_base, 0x3f000000u);
    EXPECT_EQ(ctx_->interp_base, 0x3f000000u);
    EXPECT_EQ(memcmp(a32_guest_hva(ctx_, 0x3f000000u), "\x7f" "ELF", 4), 0);
    // The guest starts in the interpreter; AT_ENTRY keeps the program's entry.
    const a32_region *start = region_at(ctx_, ctx_->entry & ~1u);
    ASSERT_NE(start, nullptr);
    EXPECT_STREQ(start->name, "/lib/ld-linux-armhf.so.3");
    EXPECT_NE(ctx_->entry, info.entry);
    const a32_region *prog = region_at(ctx_, info.entry & ~1u);
    ASSERT_NE(prog, nullptr);
    EXPECT_STREQ(prog->name, "/bin/guest_hello_dynamic");
    expect_phdrs_match(info, sysroot_ + "/bin/guest_hello_dynamic");
}

TEST_F(ArmhfPrograms, dynamic_cxx_program_gets_interpreter_below_its_break) {
    a32_load_info info;
    uint32_t sp;
    load("guest_cxx_dynamic", &info, &sp);
    // Unlike guest_hello_dynamic, this program keeps a low base of 0x10000 although it also uses
    // an interpreter, so having an interpreter does not by itself imply loading at 0x400000.
    EXPECT_EQ(info.load_base, 0x10000u);
    EXPECT_EQ(info.interp_base, 0x3f000000u);
    EXPECT_LT(ctx_->brk_base, 0x3f000000u);  // the break stays after the program
}

TEST_F(ArmhfPrograms, stack_holds_argv_envp_and_the_auxiliary_vector) {
    a32_load_info info;
    uint32_t sp;
    load("guest_hello_dynamic", &info, &sp);
    EXPECT_EQ(sp % 16, 0u);
    EXPECT_EQ(ctx_->stack_top, 0xe0000000u);
    // The limit lies 0x800000 bytes, or 8 MiB, below the top.
    EXPECT_EQ(ctx_->stack_limit, 0xdf800000u);
    const a32_region *stack = region_at(ctx_, sp);
    ASSERT_NE(stack, nullptr);
    EXPECT_STREQ(stack->name, "[stack]");
    // Region protections use 1 for read, 2 for write and 4 for execute, so 3 is a stack that
    // cannot be executed.
    EXPECT_EQ(stack->prot, 3u);
    // The 64 bytes just under the top must be zero; the strings and other data start below
    // 0xdfffffc0.
    for (uint32_t a = 0xdfffffc0u; a < 0xe0000000u; a += 4) EXPECT_EQ(rd32(ctx_, a), 0u) << std::hex << a;

    // at walks upward through the layout: argc, the argv pointers, a zero, the envp pointers, a
    // zero, then the auxiliary pairs. With three arguments and two environment strings that is 4 +
    // 16 + 12 = 32 bytes, so the pairs begin at sp + 32.
    uint32_t at = sp;
    ASSERT_EQ(rd32(ctx_, at), 3u);
    at += 4;
    for (const std::string &a : args_) {
        EXPECT_EQ(guest_str(ctx_, rd32(ctx_, at)), a);
        at += 4;
    }
    EXPECT_EQ(rd32(ctx_, at), 0u);
    at += 4;
    for (const std::string &e : env_) {
        EXPECT_EQ(guest_str(ctx_, rd32(ctx_, at)), e);
        at += 4;
    }
    EXPECT_EQ(rd32(ctx_, at), 0u);
    at += 4;

    // Pairs in the exact order they must have in memory. Type 7 carries the interpreter's base and
    // type 9 the program's own entry, which the dynamic linker needs to hand over control. The
    // user and group ids are those of the host process running the test. Types 15 and 25 hold
    // guest addresses: "v8l" with its NUL fills 0xdfffffac to 0xdfffffb0, and the 16 bytes from
    // there reach the zeroed area at 0xdfffffc0.
    struct Aux {
        uint32_t type, value;
    } expected[] = {
        {3, info.phdr},        {4, 32},         {5, info.phnum},        {6, 4096},
        {7, 0x3f000000u},      {8, 0},          {9, info.entry},        {11, (uint32_t)getuid()},
        {12, (uint32_t)geteuid()}, {13, (uint32_t)getgid()}, {14, (uint32_t)getegid()}, {15, 0xdfffffacu},
        {16, 0x1fb0d6u},       {17, 100},       {23, 0},                {25, 0xdfffffb0u},
        {26, 0x1fu},
    };
    for (const Aux &x : expected) {
        SCOPED_TRACE(x.type);
        EXPECT_EQ(rd32(ctx_, at), x.type);
        EXPECT_EQ(rd32(ctx_, at + 4), x.value);
        at += 8;
    }
    // The last real pair holds the address of the program's path, and a zero pair ends the vector.
    EXPECT_EQ(rd32(ctx_, at), 31u);
    EXPECT_EQ(guest_str(ctx_, rd32(ctx_, at + 4)), "/bin/guest_hello_dynamic");
    EXPECT_EQ(rd32(ctx_, at + 8), 0u);
    EXPECT_EQ(rd32(ctx_, at + 12), 0u);
    EXPECT_EQ(guest_str(ctx_, 0xdfffffacu), "v8l");
    // 17 pairs from the table, the path pair and the terminator make 19 pairs of 8 bytes, or 152.
    EXPECT_EQ(ctx_->auxv_bytes, 152u);
    // The context keeps a copy of the vector that must equal the guest's bytes. at has moved past
    // the 17 table pairs, so stepping back 8 * 17 returns to the first.
    EXPECT_EQ(memcmp(ctx_->auxv, a32_guest_hva(ctx_, at - 8 * 17), 152), 0);
    EXPECT_EQ(ctx_->argc, 3u);
}

TEST_F(ArmhfPrograms, kuser_helper_page_holds_the_helpers_read_only) {
    a32_load_info info;
    uint32_t sp;
    load("guest_hello_static", &info, &sp);
    // Guest code calls these helpers at fixed addresses, as on Linux, so the position of a word
    // matters as much as its value: moving a helper by one word would break its callers.
    struct Word {
        uint32_t addr, value;
    } words[] = {
        {0xffff0ffcu, 5},           {0xffff0fe0u, 0xee1d0f70u}, {0xffff0fe4u, 0xe12fff1eu},
        {0xffff0fa8u, 0xe3a070adu}, {0xffff0facu, 0xef000000u}, {0xffff0fb0u, 0xe3a07077u},
        {0xffff0fa0u, 0xf57ff05bu}, {0xffff0fc0u, 0xe1923f9fu}, {0xffff0fdcu, 0xe12fff1eu},
        {0xffff0f60u, 0xe92d00f0u}, {0xffff0f90u, 0xe12fff1eu}, {0xffff0000u, 0},
    };
    for (const Word &w : words) EXPECT_EQ(rd32(ctx_, w.addr), w.value) << std::hex << w.addr;
    const a32_region *vectors = region_at(ctx_, 0xffff0000u);
    ASSERT_NE(vectors, nullptr);
    EXPECT_STREQ(vectors->name, "[vectors]");
    // 5 is read plus execute, without write.
    EXPECT_EQ(vectors->prot, 5u);
    // The last argument uses the same bits as the region protections: reading (1) passes and
    // writing (2) is refused. The four bytes end exactly at the end of the page, 0xffff1000.
    EXPECT_EQ(a32_guest_range_ok(ctx_, 0xffff0ffcu, 4, 1), 1);
    EXPECT_EQ(a32_guest_range_ok(ctx_, 0xffff0ffcu, 4, 2), 0);
}

TEST_F(ArmhfPrograms, proc_self_exe_opens_the_guest_program) {
    a32_load_info info;
    uint32_t sp;
    load("guest_hello_static", &info, &sp);
    // The call returns a host descriptor, which the test owns and closes.
    int fd = a32_sys_try_open_virtual_proc(ctx_, "/proc/self/exe", nullptr);
    ASSERT_GE(fd, 0);
    char magic[4];
    ASSERT_EQ(read(fd, magic, 4), 4);
    EXPECT_EQ(memcmp(magic, "\x7f" "ELF", 4), 0);
    close(fd);
}

// ---- hand-built images -----------------------------------------------------------------

struct Ph {
    // The program header fields that a test chooses. make_elf fills in the rest: the physical
    // address repeats vaddr and the alignment is 4096.
    uint32_t type, offset, vaddr, filesz, memsz, flags;
};

// These names are macros in the system's elf.h, so including that header above would break these
// declarations.
constexpr uint32_t PT_LOAD = 1, PT_INTERP = 3;
// ELF flags put execute at 1, write at 2 and read at 4, unlike region protections. RW is 6 here
// but shows up as 3 in a region; RX is 5 in both.
constexpr uint32_t RX = 5, RW = 6, R = 4;

// An ELF image whose byte at file offset i is (i * 7 + 3) & 0xff outside the headers.
std::string make_elf(uint16_t type, uint32_t entry, const std::vector<Ph> &phs, uint32_t flags = 0x05000400u,
                     uint16_t phnum_override = 0xffff) {
    // The file must hold the headers and reach the furthest segment end. One segment with offset 0
    // and filesz 0x200 gives max(84, 512) = 512 bytes. The sum is done in size_t so that it cannot
    // wrap at 32 bits.
    size_t size = 52 + 32 * phs.size();
    for (const Ph &p : phs) size = std::max<size_t>(size, (size_t)p.offset + p.filesz);
    // Starts all zero, so header fields not written below, such as the section table's, read as
    // zero.
    std::string f(size, '\0');
    for (size_t i = 52 + 32 * phs.size(); i < size; i++) f[i] = (char)((i * 7 + 3) & 0xff);
    auto put16 = [&](size_t off, uint16_t v) { memcpy(&f[off], &v, 2); };
    auto put32 = [&](size_t off, uint32_t v) { memcpy(&f[off], &v, 4); };
    // After the four magic bytes come class 1 (32-bit), data 1 (little-endian) and version 1. The
    // "class" case later overwrites byte 4.
    memcpy(&f[0], "\x7f" "ELF\x01\x01\x01", 7);
    put16(16, type);
    put16(18, 40);
    put32(20, 1);
    put32(24, entry);
    put32(28, 52);
    put32(36, flags);
    put16(40, 52);
    put16(42, 32);
    // 0xffff means "use the real count". Another value makes the header disagree with the file: 65
    // would claim a table ending at 52 + 32 * 65 = 2132 bytes while the image in that case has
    // 512.
    put16(44, phnum_override != 0xffff ? phnum_override : (uint16_t)phs.size());
    for (size_t i = 0; i < phs.size(); i++) {
        size_t o = 52 + 32 * i;
        put32(o, phs[i].type);
        put32(o + 4, phs[i].offset);
        put32(o + 8, phs[i].vaddr);
        put32(o + 12, phs[i].vaddr);
        put32(o + 16, phs[i].filesz);
        put32(o + 20, phs[i].memsz);
        put32(o + 24, phs[i].flags);
        put32(o + 28, 4096);
    }
    return f;
}

class HandBuiltImages : public ::testing::Test {
protected:
    void SetUp() override {
        ctx_ = a32_test_window_ctx();
        // With aot set, a zero entry is replaced by a guess from the text instead of being
        // refused, so the "entry0" case depends on this being 0.
        ctx_->aot = 0;
    }
    // Rewrites the same file on every call and returns a descriptor that the caller must close.
    int image_fd(const std::string &bytes) {
        dir_.write("img", bytes);
        return open(dir_.file("img").c_str(), O_RDONLY | O_CLOEXEC);
    }
    // Returns the loader's result and puts what it wrote to stderr in err. 0x400000 is the
    // relocation base; an image linked at a nonzero address stays there. "img" is the name that
    // appears in the messages.
    int load(const std::string &bytes, a32_load_info *info, std::string *err) {
        int fd = image_fd(bytes);
        testing::internal::CaptureStderr();
        int rc = load_elf32_image(ctx_, fd, 0x400000u, "img", info);
        *err = testing::internal::GetCapturedStderr();
        close(fd);
        return rc;
    }
    uint8_t byte_at(uint32_t addr) { return *static_cast<uint8_t *>(a32_guest_hva(ctx_, addr)); }
    A32TempDir dir_;
    a32_guest_ctx *ctx_ = nullptr;
};

TEST_F(HandBuiltImages, refuses_broken_images_with_their_message) {
    // 64 bytes are enough for the 52-byte header to be read, so the refusal comes from the magic
    // and not from the length, unlike the three-byte "short" case.
    std::string not_elf(64, 'x');
    std::string wrong_class = make_elf(2, 0x10000, {{PT_LOAD, 0, 0x10000, 0x200, 0x200, RX}});
    wrong_class[4] = 2;
    // Most cases start from the same one-segment image and spoil one property, so that the message
    // shows which check refused it. "noload" has a PT_LOAD entry of zero size, which does not
    // count as a segment. "entrylow" and "noexec" differ: 0x8000 is below the guest's range, while
    // 0x10000 is in range but only a non-executable segment covers it.
    struct Case {
        const char *what;
        std::string image;
        const char *message;
    } cases[] = {
        {"short", "\x7f" "EL", "tarvo: img: failed to read ELF header\n"},
        {"magic", not_elf, "tarvo: img: not an ELF file\n"},
        {"class", wrong_class, "tarvo: img: not a 32-bit little-endian ARM ELF\n"},
        {"eabi", make_elf(2, 0x10000, {{PT_LOAD, 0, 0x10000, 0x200, 0x200, RX}}, 0x04000400u),
         "tarvo: img: unsupported ARM EABI version (e_flags 0x4000400)\n"},
        {"float", make_elf(2, 0x10000, {{PT_LOAD, 0, 0x10000, 0x200, 0x200, RX}}, 0x05000600u),
         "tarvo: img: conflicting float ABI flags (e_flags 0x5000600)\n"},
        {"type", make_elf(1, 0x10000, {{PT_LOAD, 0, 0x10000, 0x200, 0x200, RX}}),
         "tarvo: img: unsupported ELF type 1\n"},
        {"phnum0", make_elf(2, 0x10000, {{PT_LOAD, 0, 0x10000, 0x200, 0x200, RX}}, 0x05000400u, 0),
         "tarvo: img: invalid program header table\n"},
        {"phnum65", make_elf(2, 0x10000, {{PT_LOAD, 0, 0x10000, 0x200, 0x200, RX}}, 0x05000400u, 65),
         "tarvo: img: invalid program header table\n"},
        {"noload", make_elf(2, 0x10000, {{PT_LOAD, 0, 0x10000, 0, 0, RX}}), "tarvo: img: no PT_LOAD segments\n"},
        {"entry0", make_elf(2, 0, {{PT_LOAD, 0, 0x10000, 0x200, 0x200, RX}}),
         "tarvo: img: missing entry point (e_entry == 0)\n"},
        {"entrylow", make_elf(2, 0x8000, {{PT_LOAD, 0, 0x10000, 0x200, 0x200, RX}}),
         "tarvo: img: entry point 0x8000 out of guest bounds\n"},
        {"misaligned", make_elf(2, 0x10002, {{PT_LOAD, 0, 0x10000, 0x200, 0x200, RX}}),
         "tarvo: img: misaligned A32 entry point 0x10002\n"},
        {"interp256", make_elf(2, 0x10000, {{PT_INTERP, 0x100, 0, 256, 256, R}, {PT_LOAD, 0, 0x10000, 0x300, 0x300, RX}}),
         "tarvo: img: invalid PT_INTERP filesz 256\n"},
        {"filesz", make_elf(2, 0x10000, {{PT_LOAD, 0, 0x10000, 0x300, 0x200, RX}}),
         "tarvo: img: invalid segment filesz (0x300) > memsz (0x200)\n"},
        {"order", make_elf(2, 0x20000, {{PT_LOAD, 0, 0x20000, 0x200, 0x200, RX}, {PT_LOAD, 0, 0x10000, 0x200, 0x200, RW}}),
         "tarvo: img: overlapping or out-of-order PT_LOAD segment at 0x10000\n"},
        {"bounds", make_elf(2, 0x10000, {{PT_LOAD, 0, 0x10000, 0x200, 0x200, RX}, {PT_LOAD, 0, 0xfffff000u, 0x10, 0x10, RW}}),
         "tarvo: img: segment [0xfffff000, 0xfffff010) out of guest bounds\n"},
        {"noexec", make_elf(2, 0x10000, {{PT_LOAD, 0, 0x10000, 0x200, 0x200, RW}}),
         "tarvo: img: entry point 0x10000 is not within any PT_LOAD segment\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The context is requested again for each image because the cases reuse the same guest
        // addresses.
        ctx_ = a32_test_window_ctx();
        a32_load_info info;
        std::string err;
        EXPECT_EQ(load(c.image, &info, &err), -1);
        // Compares the whole output, so an additional line or a second message fails the case.
        EXPECT_EQ(err, c.message);
    }
}

TEST_F(HandBuiltImages, relocatable_image_linked_at_zero_loads_at_the_relocation_base) {
    a32_load_info info;
    std::string err;
    // The base is added to the linked values: entry 0x101 becomes 0x400101 with its Thumb bit
    // kept, and the program headers at file offset 52 land at 0x400034. The byte checked at
    // 0x401000 lies in the second page, at file offset 0x1000.
    ASSERT_EQ(load(make_elf(3, 0x101, {{PT_LOAD, 0, 0, 0x1800, 0x1800, RX}}), &info, &err), 0) << err;
    EXPECT_EQ(info.load_base, 0x400000u);
    EXPECT_EQ(info.entry, 0x400101u);
    EXPECT_EQ(info.phdr, 0x400034u);
    EXPECT_EQ(byte_at(0x401000u), (uint8_t)((0x1000 * 7 + 3) & 0xff));
}

TEST_F(HandBuiltImages, segments_sharing_a_page_get_the_union_of_their_protections) {
    // Text [0x10000, 0x10800), data from 0x10800 in the same page up to 0x12100 (bss after 0x11000).
    a32_load_info info;
    std::string err;
    ASSERT_EQ(load(make_elf(2, 0x10100,
                            {{PT_LOAD, 0, 0x10000, 0x800, 0x800, RX}, {PT_LOAD, 0x800, 0x10800, 0x800, 0x1900, RW}}),
                   &info, &err),
              0)
        << err;
    const a32_region *first = region_at(ctx_, 0x10000);
    ASSERT_NE(first, nullptr);
    // Protection applies to whole pages, so the page holding the end of the text and the start of
    // the data needs 5 | 3 = 7. The next page holds data alone and stays at 3.
    EXPECT_EQ(first->prot, 7u);
    EXPECT_EQ(first->end, 0x11000u);
    const a32_region *rest = region_at(ctx_, 0x11000);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->prot, 3u);
    // The data ends at 0x10800 + 0x1900 = 0x12100, which rounds up to 0x13000; mapped_end is that
    // rounded value.
    EXPECT_EQ(rest->end, 0x13000u);
    // The pattern gives 0x900 * 7 + 3 = 16131, whose low byte is 0x03. Being nonzero, it tells
    // file contents from zero fill.
    EXPECT_EQ(byte_at(0x10900), (uint8_t)((0x900 * 7 + 3) & 0xff));  // second segment's bytes in the shared page
    EXPECT_EQ(byte_at(0x11100), 0);                                  // bss zeroed
    EXPECT_EQ(info.mapped_end, 0x13000u);
    EXPECT_EQ(info.text_lo, 0x10000u);
    // text_hi is the exact end of the executable segment, not rounded up to a page.
    EXPECT_EQ(info.text_hi, 0x10800u);
}

TEST_F(HandBuiltImages, unaligned_text_segment_fills_its_first_page_from_the_file) {
    a32_load_info info;
    std::string err;
    ASSERT_EQ(load(make_elf(2, 0x10400, {{PT_LOAD, 0x300, 0x10300, 0x500, 0x500, RX}}), &info, &err), 0) << err;
    // 0x10100 lies below the segment's start at 0x10300 but in the same page. Since offset 0x300
    // maps to 0x10300, this address must show file offset 0x100, which is past the 84 bytes of
    // headers and so holds the pattern.
    EXPECT_EQ(byte_at(0x10100), (uint8_t)((0x100 * 7 + 3) & 0xff));
}

TEST_F(HandBuiltImages, aot_shared_object_without_entry_starts_at_its_text_in_thumb_state) {
    // The second text claims three gigabytes of zero fill: only its file bytes are
    // looked at, so the guess neither walks nor commits the rest.
    for (uint32_t memsz : {0x400u, 0xc0000000u}) {
        SCOPED_TRACE(memsz);
        std::string image = make_elf(3, 0, {{PT_LOAD, 0, 0x10000, 0x400, memsz, RX}});
        // Plants a Thumb push in the first half of 16 consecutive words, stored low byte first as
        // 0xb510, to give the guess evidence of Thumb code.
        for (size_t off = 0x100; off < 0x140; off += 4) {
            image[off] = 0x10;
            image[off + 1] = (char)0xb5;  // push {r4, lr}
        }
        ctx_ = a32_test_window_ctx();
        // Set after the context is requested and before the load, which reads it; it goes back to
        // 0 below because other tests share the context.
        ctx_->aot = 1;
        a32_load_info info;
        std::string err;
        ASSERT_EQ(load(image, &info, &err), 0) << err;
        // The text starts at 0x10000, and the set bit 0 marks Thumb state.
        EXPECT_EQ(info.entry, 0x10001u);
        ctx_->aot = 0;
    }
}

TEST_F(HandBuiltImages, interpreter_goes_above_a_high_break_and_the_break_moves_past_it) {
    // Program at 0x10000 whose data reaches 0x3f001000; interpreter linked at 0.
    std::string prog = make_elf(2, 0x10000,
                                {{PT_INTERP, 0x100, 0, 9, 9, R},
                                 {PT_LOAD, 0, 0x10000, 0x200, 0x200, RX},
                                 {PT_LOAD, 0x1000, 0x3f000000u, 0x10, 0x1000, RW}});
    // Copies the seven characters and one NUL. filesz is 9, so the ninth byte keeps its pattern
    // value and the path has to end at the NUL rather than at filesz.
    memcpy(&prog[0x100], "/lib/ld\0", 8);
    std::string interp = make_elf(3, 0x100, {{PT_LOAD, 0, 0, 0x2000, 0x3000, RX}});
    A32TempDir root;
    root.mkdir("lib");
    root.write("lib/ld", interp);
    root.write("prog", prog);
    std::string sysroot = root.path();
    ctx_->sysroot = &sysroot[0];
    a32_load_info info;
    testing::internal::CaptureStderr();
    int rc = a32_elf_load(ctx_, -1, "/prog", &info);
    std::string err = testing::internal::GetCapturedStderr();
    // Cleared before the assertion, which can return early and would leave the shared context
    // pointing into the local sysroot string.
    ctx_->sysroot = nullptr;
    ASSERT_EQ(rc, 0) << err;
    // The program's data ends at 0x3f000000 + 0x1000, so the usual base 0x3f000000 is taken and
    // the interpreter goes to 0x3f001000. Its entry 0x100 becomes 0x3f001100, and its 0x3000 bytes
    // push the break to 0x3f004000.
    EXPECT_EQ(info.interp_base, 0x3f001000u);
    EXPECT_EQ(ctx_->entry, 0x3f001100u);
    EXPECT_EQ(ctx_->brk_base, 0x3f004000u);
    EXPECT_EQ(info.entry, 0x10000u);
}

TEST_F(HandBuiltImages, missing_program_and_interpreter_are_reported) {
    A32TempDir root;
    std::string prog = make_elf(2, 0x10000, {{PT_INTERP, 0x100, 0, 9, 9, R}, {PT_LOAD, 0, 0x10000, 0x200, 0x200, RX}});
    memcpy(&prog[0x100], "/lib/ld\0", 8);
    root.write("prog", prog);
    std::string sysroot = root.path();
    ctx_->sysroot = &sysroot[0];
    a32_load_info info;
    testing::internal::CaptureStderr();
    // Both failures go into one capture, so their order is checked as well. The messages name the
    // guest path, without the sysroot's host directory.
    EXPECT_EQ(a32_elf_load(ctx_, -1, "/nothing", &info), -1);
    EXPECT_EQ(a32_elf_load(ctx_, -1, "/prog", &info), -1);
    std::string err = testing::internal::GetCapturedStderr();
    ctx_->sysroot = nullptr;
    EXPECT_EQ(err,
              "tarvo: cannot open '/nothing': No such file or directory\n"
              "tarvo: cannot open interpreter '/lib/ld': No such file or directory\n");
}

TEST(InitialStack, refuses_512_arguments_or_environment_strings) {
    a32_guest_ctx *ctx = a32_test_window_ctx();
    ctx->execfn = nullptr;
    a32_load_info info;
    memset(&info, 0, sizeof info);
    std::string s = "x";
    // All 512 pointers share one buffer, since only their number matters here. The null is added
    // after them as entry 513.
    std::vector<char *> many(512, &s[0]);
    many.push_back(nullptr);
    char *small[] = {&s[0], nullptr};
    uint32_t sp;
    // Cleared before each call, because a successful call need not reset errno and an old E2BIG
    // would satisfy the check.
    errno = 0;
    EXPECT_EQ(a32_stack_setup(ctx, &info, 512, many.data(), small, &sp), -1);
    EXPECT_EQ(errno, E2BIG);
    errno = 0;
    EXPECT_EQ(a32_stack_setup(ctx, &info, 1, small, many.data(), &sp), -1);
    EXPECT_EQ(errno, E2BIG);
    // An empty argument list is refused too. 511 is the largest count accepted; there many[511] is
    // not null, so argc and not a terminator bounds the arguments.
    EXPECT_EQ(a32_stack_setup(ctx, &info, 0, small, small, &sp), -1);
    EXPECT_EQ(a32_stack_setup(ctx, &info, 511, many.data(), small, &sp), 0);
    // The context is shared between tests and must not keep pointers to this function's local
    // arrays.
    ctx->argv = ctx->envp = nullptr;
    ctx->argc = 0;
}

}  // namespace

