// The Darwin ABI layer's readers of guest bytes: control messages of a sendmsg and socket
// addresses into the host's layouts, and the host forms back to the guest's. The first
// byte picks the reader; the rest is the guest's area.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>

extern "C" {
#include "ios_abi.h"
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t *g = data + 1;
    size_t n = size - 1;
    if (data[0] & 1) {
        uint8_t area[256];
        uint32_t len = n > sizeof area ? (uint32_t)sizeof area : (uint32_t)n;
        memcpy(area, g, len);
        uint8_t host[1024];
        size_t room = (data[0] >> 1) % 2 ? sizeof host : ios_abi_cmsg_host_room(len);
        if (room > sizeof host) room = sizeof host;
        long hn = ios_abi_cmsg_to_host(area, len, host, room);
        if (hn > (long)room) __builtin_trap();
    } else {
        uint8_t addr[128];
        uint32_t len = n > sizeof addr ? (uint32_t)sizeof addr : (uint32_t)n;
        memcpy(addr, g, len);
        struct sockaddr_storage h;
        int hl = ios_abi_sockaddr_to_host(addr, len, &h, sizeof h);
        if (hl > 0) {
            uint8_t back[128];
            int gl = ios_abi_sockaddr_to_guest(&h, (size_t)hl, back);
            if (gl != hl) __builtin_trap();
        }
    }
    return 0;
}
