// The HELLO payload carries the service token: no buffer that held the token may go back to
// the heap unwiped, neither the text's nor any the JSON writer used on the way. This
// program's operator delete looks for the token in every block it frees while watching.

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "client/handshake.hpp"
#include "json/json.hpp"

namespace {

const char* watched = nullptr;  // the token looked for, while set
std::size_t unwiped_frees = 0;

void release(void* p) noexcept {
    if (p != nullptr && watched != nullptr) {
        const std::size_t size = ::malloc_usable_size(p);
        if (::memmem(p, size, watched, std::strlen(watched)) != nullptr) ++unwiped_frees;
    }
    std::free(p);
}

void* allocate(std::size_t size) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace orvex::service::link {
namespace {

// Sixty-four hex characters, kept in static storage so the test's own copy never reaches
// the heap.
constexpr char kToken[] = "5be1c0d2a3f4e5d6c7b8a9f0e1d2c3b4a5f6e7d8c9b0a1f2e3d4c5b6a7f8e9d0";

TEST(HelloToken, every_heap_copy_of_the_token_is_wiped_on_every_path) {
    for (const bool lifecycle : {false, true}) {
        SCOPED_TRACE(lifecycle);
        unwiped_frees = 0;
        watched = kToken;
        std::vector<std::uint8_t> payload = hello_payload(kToken, !lifecycle, lifecycle);
        watched = nullptr;
        EXPECT_EQ(unwiped_frees, 0u);
        const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
        EXPECT_NE(text.find(kToken), std::string_view::npos);
        wipe_bytes(payload);
    }
    // A token that is not token text is refused before it is copied anywhere.
    unwiped_frees = 0;
    watched = "5be1c0d2";
    EXPECT_THROW(hello_payload("5be1c0d2\"}", false, false), AuthenticationError);
    watched = nullptr;
    EXPECT_EQ(unwiped_frees, 0u);
}

TEST(HelloToken, the_payload_is_the_writers_text_with_the_token) {
    std::vector<std::uint8_t> payload = hello_payload(kToken, false, true);
    const std::string text(payload.begin(), payload.end());
    const orvex::json::Value value = orvex::json::parse(text, 16);
    EXPECT_EQ(orvex::json::stringify(value), text);  // compact, keys in byte order
    EXPECT_EQ(value.asObject().at("authToken").asString(), kToken);
    EXPECT_EQ(value.asObject().at("type").asString(), "hello");
    EXPECT_EQ(value.asObject().at("client").asObject().at("version").asString(), std::string(kLifecycleClientVersion));
    wipe_bytes(payload);
}

}  // namespace
}  // namespace orvex::service::link
