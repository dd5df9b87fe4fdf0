// A reference host for the darwin-host personality (test support, never shipped): at boot
// it maps a Mach-O image or raw code into the guest window and answers the memory map;
// on traps it serves a few Darwin calls (svc #0x80, the call number in r12: exit 1,
// write 4, mprotect 74, thread create 360, thread exit 361, and its own thread join
// 0x1000), repairs faults on the pages it was told to fill on demand, and can be
// scripted to answer any trap itself. Every request is recorded.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include "a32_darwin.h"
}

namespace darwin_ref {

constexpr uint32_t kSysExit = 1, kSysWrite = 4, kSysMprotect = 74, kSysThreadCreate = 360,
                   kSysThreadExit = 361, kSysThreadJoin = 0x1000;

// One recorded request (the blocks as the translator sent them).
struct Record {
    uint32_t command;
    uint8_t block[A32_DARWIN_BLOCK_BYTES];
    uint8_t cpu[A32_DARWIN_CPU_BYTES];
};

// Records in memory the test shares with the child process that runs the guest.
struct RecordLog {
    uint32_t count;  // atomic: every request counted, the first `capacity` kept
    uint32_t capacity;
    Record records[1];
};
RecordLog *make_shared_log(uint32_t capacity);
void free_shared_log(RecordLog *log);

struct Segment {
    uint32_t start = 0, length = 0, prot = 0;
    std::vector<uint8_t> bytes;  // copied to start, the rest zero
};

class Host {
public:
    // The image: a Mach-O file's segments and entry, or raw code at an address.
    bool load_macho(const std::string &path, std::string *error);
    void load_raw(uint32_t address, const std::vector<uint8_t> &code, bool thumb, uint32_t prot = 5);
    void add_segment(Segment s) { segments_.push_back(std::move(s)); }

    uint32_t stack_top = 0x7f000000u, stack_size = 0x100000u;
    uint32_t boot_cpsr = 0, boot_r0 = 0, boot_thread = 1, commpage = 0, commpage_len = 0;
    uint64_t cache_id = 0;
    uint32_t entry = 0;  // set by the loaders, bit 0 Thumb
    std::vector<a32_darwin_vmap_entry> extra_map;  // after the segments and the stack
    std::vector<std::pair<uint32_t, uint32_t>> fill_on_fault;  // [start, end): repaired RW
    RecordLog *log = nullptr;
    int out_fd = 1;

    // Scripts: a boot script edits the reply after the default one; a trap script
    // returns true when it answered the trap itself.
    std::function<void(uint8_t *block, uint32_t call)> boot_script;
    std::function<bool(uint8_t *block, uint8_t *cpu)> trap_script;

    static long handler(void *opaque, unsigned long command, void *block);

    // Helpers for scripts: resume after the SVC, and the reply words.
    static void resume_after(uint8_t *cpu, uint32_t r0);
    static void reply(uint8_t *block, uint32_t flags, uint32_t status = 0);
    uint32_t boot_calls() const { return boot_calls_; }

private:
    long boot(uint8_t *block);
    long trap(uint8_t *block);
    void serve_svc(uint8_t *block, uint8_t *cpu);
    void record(uint32_t command, const uint8_t *block);

    std::vector<Segment> segments_;
    uint64_t window_ = 0;
    uint32_t boot_calls_ = 0;
    std::mutex mu_;
    std::condition_variable exited_cv_;
    std::map<uint32_t, uint32_t> exited_;  // thread id -> status
    uint32_t next_thread_ = 2;
};

}  // namespace darwin_ref
