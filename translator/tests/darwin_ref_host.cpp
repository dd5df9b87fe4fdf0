#include "darwin_ref_host.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace darwin_ref {

namespace {

uint32_t rd32(const std::vector<uint8_t> &b, size_t off) {
    if (off + 4 > b.size()) return 0;
    return (uint32_t)b[off] | (uint32_t)b[off + 1] << 8 | (uint32_t)b[off + 2] << 16 | (uint32_t)b[off + 3] << 24;
}

constexpr uint32_t kPage = 0x1000u;

}  // namespace

RecordLog *make_shared_log(uint32_t capacity) {
    size_t bytes = sizeof(RecordLog) + sizeof(Record) * capacity;
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto *log = static_cast<RecordLog *>(p);
    log->count = 0;
    log->capacity = capacity;
    return log;
}

void free_shared_log(RecordLog *log) {
    if (log) munmap(log, sizeof(RecordLog) + sizeof(Record) * log->capacity);
}

// The segments of a thin 32-bit Mach-O (mapped at their addresses: the image does not
// slide) and its entry from LC_MAIN or LC_UNIXTHREAD.
bool Host::load_macho(const std::string &path, std::string *error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    std::vector<uint8_t> f;
    uint8_t buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) f.insert(f.end(), buf, buf + n);
    close(fd);
    if (rd32(f, 0) != 0xfeedfaceu) {
        *error = path + ": not a thin 32-bit Mach-O";
        return false;
    }
    uint32_t ncmds = rd32(f, 16);
    size_t off = 28;
    uint32_t text = 0, main_off = 0;
    bool have_main = false;
    for (uint32_t i = 0; i < ncmds && off + 8 <= f.size(); i++) {
        uint32_t cmd = rd32(f, off), size = rd32(f, off + 4);
        if (size < 8) break;
        if (cmd == 0x1) {  // LC_SEGMENT
            char name[17] = {};
            memcpy(name, &f[off + 8], 16);
            Segment s;
            s.start = rd32(f, off + 24);
            s.length = rd32(f, off + 28);
            uint32_t fileoff = rd32(f, off + 32), filesize = rd32(f, off + 36);
            s.prot = rd32(f, off + 44) & 7u;
            if (strcmp(name, "__TEXT") == 0) text = s.start;
            if (s.prot && s.length && strcmp(name, "__LINKEDIT") != 0) {
                if ((size_t)fileoff + filesize <= f.size())
                    s.bytes.assign(f.begin() + fileoff, f.begin() + fileoff + filesize);
                segments_.push_back(std::move(s));
            }
        } else if (cmd == 0x80000028u) {  // LC_MAIN
            main_off = rd32(f, off + 8);
            have_main = true;
        } else if (cmd == 0x5) {  // LC_UNIXTHREAD: flavor, count, r0..r15, cpsr
            uint32_t pc = rd32(f, off + 16 + 15 * 4), cpsr = rd32(f, off + 16 + 16 * 4);
            entry = pc | ((cpsr & 0x20u) ? 1u : 0u);
        }
        off += size;
    }
    if (have_main) entry = text + main_off;
    if (!entry) {
        *error = path + ": no entry";
        return false;
    }
    return true;
}

void Host::load_raw(uint32_t address, const std::vector<uint8_t> &code, bool thumb, uint32_t prot) {
    Segment s;
    s.start = address;
    s.length = ((uint32_t)code.size() + kPage - 1u) & ~(kPage - 1u);
    s.prot = prot;
    s.bytes = code;
    segments_.push_back(std::move(s));
    entry = address | (thumb ? 1u : 0u);
}

void Host::record(uint32_t command, const uint8_t *block) {
    if (!log) return;
    uint32_t i = __atomic_fetch_add(&log->count, 1u, __ATOMIC_SEQ_CST);
    if (i >= log->capacity) return;
    Record &r = log->records[i];
    r.command = command;
    memcpy(r.block, block, sizeof r.block);
    memset(r.cpu, 0, sizeof r.cpu);
    if (command == A32H_DARWIN_TRAP) {
        uint64_t cpu = a32_darwin_get64(block, A32_DTRAP_CPU);
        memcpy(r.cpu, reinterpret_cast<const void *>(static_cast<uintptr_t>(cpu)), sizeof r.cpu);
    }
}

long Host::handler(void *opaque, unsigned long command, void *block) {
    auto *h = static_cast<Host *>(opaque);
    auto *b = static_cast<uint8_t *>(block);
    h->record((uint32_t)command, b);
    if (command == A32H_DARWIN_BOOT) return h->boot(b);
    if (command == A32H_DARWIN_TRAP) return h->trap(b);
    return -EINVAL;
}

long Host::boot(uint8_t *b) {
    uint32_t call = ++boot_calls_;
    window_ = a32_darwin_get64(b, A32_DBOOT_WINDOW);
    auto *map = reinterpret_cast<a32_darwin_vmap_entry *>(static_cast<uintptr_t>(a32_darwin_get64(b, A32_DBOOT_VMAP)));
    uint32_t capacity = a32_darwin_get32(b, A32_DBOOT_CAPACITY);
    std::vector<a32_darwin_vmap_entry> entries;
    for (const Segment &s : segments_) {
        // the host's own pages in the window, with the image's bytes
        void *at = reinterpret_cast<void *>(static_cast<uintptr_t>(window_ + s.start));
        size_t len = (s.length + kPage - 1u) & ~(kPage - 1u);
        if (call == 1) {
            if (mmap(at, len, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED)
                return -ENOMEM;
            memcpy(at, s.bytes.data(), s.bytes.size() < len ? s.bytes.size() : len);
        }
        entries.push_back({s.start, s.length, s.prot, 0});
    }
    entries.push_back({stack_top - stack_size, stack_size, 3, 0});
    entries.insert(entries.end(), extra_map.begin(), extra_map.end());
    for (size_t i = 0; i < entries.size() && i < capacity; i++) map[i] = entries[i];
    a32_darwin_put32(b, A32_DBOOT_COUNT, (uint32_t)entries.size());
    a32_darwin_put32(b, A32_DBOOT_ENTRY, entry);
    a32_darwin_put32(b, A32_DBOOT_SP, stack_top);
    a32_darwin_put32(b, A32_DBOOT_R0, boot_r0);
    a32_darwin_put32(b, A32_DBOOT_CPSR, boot_cpsr);
    a32_darwin_put32(b, A32_DBOOT_COMMPAGE, commpage);
    a32_darwin_put32(b, A32_DBOOT_COMMPAGE_LEN, commpage_len);
    a32_darwin_put64(b, A32_DBOOT_CACHE_ID, cache_id);
    a32_darwin_put32(b, A32_DBOOT_THREAD, boot_thread);
    if (boot_script) boot_script(b, call);
    return 0;
}

void Host::resume_after(uint8_t *cpu, uint32_t r0) {
    a32_darwin_put32(cpu, A32_DCPU_REGS, r0);
    a32_darwin_put32(cpu, A32_DCPU_PC, a32_darwin_get32(cpu, A32_DCPU_NEXT_PC));
    // success: carry clear
    a32_darwin_put32(cpu, A32_DCPU_CPSR, a32_darwin_get32(cpu, A32_DCPU_CPSR) & ~(1u << 29));
}

void Host::reply(uint8_t *block, uint32_t flags, uint32_t status) {
    a32_darwin_put32(block, A32_DTRAP_FLAGS, flags);
    a32_darwin_put32(block, A32_DTRAP_STATUS, status);
}

long Host::trap(uint8_t *b) {
    auto *cpu = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(a32_darwin_get64(b, A32_DTRAP_CPU)));
    uint32_t kind = a32_darwin_get32(b, A32_DTRAP_KIND);
    uint32_t thread = a32_darwin_get32(b, A32_DTRAP_THREAD);
    if (kind == A32_DARWIN_TRAP_THREAD_EXIT) {
        std::lock_guard<std::mutex> lock(mu_);
        exited_.emplace(thread, a32_darwin_get32(cpu, A32_DCPU_REGS));
        exited_cv_.notify_all();
        if (trap_script) trap_script(b, cpu);
        return 0;
    }
    if (trap_script && trap_script(b, cpu)) return 0;
    switch (kind) {
    case A32_DARWIN_TRAP_SIGNAL: return 0;
    case A32_DARWIN_TRAP_SVC: serve_svc(b, cpu); return 0;
    case A32_DARWIN_TRAP_FAULT: {
        uint32_t addr = a32_darwin_get32(b, A32_DTRAP_FAULT_ADDR);
        for (auto &r : fill_on_fault) {
            if (addr >= r.first && addr < r.second) {
                // the page comes into being; the instruction runs again
                reply(b, A32_DARWIN_ACT_PROTECT);
                a32_darwin_put32(b, A32_DTRAP_PROT_START, addr & ~(kPage - 1u));
                a32_darwin_put32(b, A32_DTRAP_PROT_LEN, kPage);
                a32_darwin_put32(b, A32_DTRAP_PROT, 3);
                return 0;
            }
        }
        dprintf(2, "ref host: fault at 0x%08x (access %u) pc 0x%08x\n", addr, a32_darwin_get32(b, A32_DTRAP_ACCESS),
                a32_darwin_get32(cpu, A32_DCPU_PC));
        reply(b, A32_DARWIN_ACT_EXIT, 139);
        return 0;
    }
    case A32_DARWIN_TRAP_BKPT: reply(b, A32_DARWIN_ACT_EXIT, 133); return 0;
    default: reply(b, A32_DARWIN_ACT_EXIT, 132); return 0;
    }
}

void Host::serve_svc(uint8_t *b, uint8_t *cpu) {
    uint32_t r[16];
    for (unsigned i = 0; i < 16; i++) r[i] = a32_darwin_get32(cpu, 4u * i);
    switch (r[12]) {
    case kSysExit: reply(b, A32_DARWIN_ACT_EXIT, r[0]); return;
    case kSysWrite: {
        const void *buf = reinterpret_cast<const void *>(static_cast<uintptr_t>(window_ + r[1]));
        ssize_t n = write(r[0] == 1 || r[0] == 2 ? out_fd : -1, buf, r[2]);
        resume_after(cpu, n < 0 ? 0u : (uint32_t)n);
        return;
    }
    case kSysMprotect:
        reply(b, A32_DARWIN_ACT_PROTECT);
        a32_darwin_put32(b, A32_DTRAP_PROT_START, r[0]);
        a32_darwin_put32(b, A32_DTRAP_PROT_LEN, r[1]);
        a32_darwin_put32(b, A32_DTRAP_PROT, r[2]);
        resume_after(cpu, 0);
        return;
    case kSysThreadCreate: {
        uint32_t id;
        {
            std::lock_guard<std::mutex> lock(mu_);
            id = next_thread_++;
        }
        reply(b, A32_DARWIN_ACT_NEW_THREAD);
        a32_darwin_put32(b, A32_DTRAP_NEW_THREAD, id);
        a32_darwin_put32(b, A32_DTRAP_NEW_PC, r[0]);
        a32_darwin_put32(b, A32_DTRAP_NEW_SP, r[2]);
        a32_darwin_put32(b, A32_DTRAP_NEW_R0, r[1]);
        resume_after(cpu, id);
        return;
    }
    case kSysThreadExit:
        reply(b, A32_DARWIN_ACT_THREAD_EXIT, r[0]);
        a32_darwin_put32(cpu, A32_DCPU_REGS, r[0]);
        return;
    case kSysThreadJoin: {
        std::unique_lock<std::mutex> lock(mu_);
        exited_cv_.wait(lock, [&] { return exited_.count(r[0]) != 0; });
        resume_after(cpu, exited_[r[0]]);
        return;
    }
    default:
        resume_after(cpu, 78);  // ENOSYS, carry set
        a32_darwin_put32(cpu, A32_DCPU_CPSR, a32_darwin_get32(cpu, A32_DCPU_CPSR) | (1u << 29));
        return;
    }
}

}  // namespace darwin_ref
