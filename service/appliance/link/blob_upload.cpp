// Live effect session: effect and asset files sent to the appliance as blobs, once per
// appliance session.

#include <sys/stat.h>
#include <string.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "catalog/sha256.hpp"
#include "json_cursor.hpp"
#include "live_session_impl.hpp"
#include "pedalboard/asset_reference.hpp"
#include "protocol/little_endian.hpp"

namespace orvex::appliance {
namespace {

namespace le = orvex::engine::protocol::le;
using detail::JsonCursor;
using detail::MemberMap;

constexpr std::uint64_t kEffectByteLimit = 134217728;
constexpr std::uint64_t kMaximumChunk = 61440;

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

bool regular_file_size(const std::string& path, std::uint64_t& size) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

}  // namespace

std::pair<std::string, std::uint64_t> LiveEffectSession::Impl::upload_blob(const std::string& path,
                                                                           const std::string& kind,
                                                                           const std::string& expected_sha256,
                                                                           std::uint64_t expected_size,
                                                                           Deadline deadline) {
    const std::uint64_t limit = kind == "effect" ? kEffectByteLimit : asset_size_limit(kind);
    {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
            fail("effect must be a regular non-symlink file");
        }
    }
    std::uint64_t size = 0;
    if (!regular_file_size(path, size) || size < 1 || size > limit || size > handshake.max_session_blob_bytes) {
        fail("effect is empty or exceeds the negotiated upload limit");
    }
    const std::string digest = detail::hex_lower(detail::sha256_file_bounded(path, size));
    std::uint64_t size_after = 0;
    if (!regular_file_size(path, size_after) || size_after != size ||
        (!expected_sha256.empty() && (digest != expected_sha256 || expected_size != size))) {
        fail("effect changed while it was being hashed");
    }

    auto& blobs = kind == "effect" ? effect_blobs : asset_blobs;
    const std::string key = kind == "effect" ? digest : kind + ":" + digest;
    if (const auto found = blobs.find(key); found != blobs.end()) {
        if (found->second != size) fail("committed effect size changed for the same SHA-256 identity");
        return {digest, size};
    }

    std::string upload_text;
    std::uint64_t upload_id = 0;
    {
        const detail::Frame reply =
            exchange(detail::link_type::blob_begin,
                     R"({"type":"blobBegin","kind":")" + kind + R"(","sizeBytes":)" + std::to_string(size) +
                         R"(,"sha256":")" + digest + "\"}",
                     deadline);
        const MemberMap members = JsonCursor(reply.text()).constrained_top_level_values(
            {"type", "uploadId", "nextOffset", "reservedBytes"}, {});
        if (detail::scalar_string(members, "type") != "blobBeginResult" ||
            detail::scalar_unsigned(members, "nextOffset") != 0 ||
            detail::scalar_unsigned(members, "reservedBytes") != size) {
            fail("appliance returned an invalid BLOB_BEGIN_RESULT");
        }
        upload_text = detail::scalar_string(members, "uploadId");
        upload_id = detail::parse_session_id(upload_text);
    }

    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) fail("cannot reopen effect for upload");
    const std::uint64_t chunk_limit =
        std::min<std::uint64_t>(handshake.max_control_payload_bytes - 24, kMaximumChunk);
    std::vector<std::uint8_t> chunk;
    struct Wipe {
        std::vector<std::uint8_t>& bytes;
        ~Wipe() { explicit_bzero(bytes.data(), bytes.size()); }
    } wipe{chunk};
    chunk.resize(24 + chunk_limit);
    for (std::uint64_t offset = 0; offset < size;) {
        const std::uint64_t length = std::min(chunk_limit, size - offset);
        std::fill(chunk.begin(), chunk.begin() + 24, std::uint8_t{0});
        le::put64(chunk.data(), upload_id);
        le::put64(chunk.data() + 8, offset);
        le::put16(chunk.data() + 16, static_cast<std::uint16_t>(length));
        if (std::fread(chunk.data() + 24, 1, length, file.get()) != length) {
            fail("effect changed or became unreadable during upload");
        }
        const detail::Frame reply = exchange(detail::link_type::blob_chunk, 0,
                                             std::span<const std::uint8_t>(chunk.data(), 24 + length),
                                             handshake.max_control_payload_bytes, deadline);
        const MemberMap members =
            JsonCursor(reply.text()).constrained_top_level_values({"type", "uploadId", "nextOffset"}, {});
        if (detail::scalar_string(members, "type") != "blobChunkResult" ||
            detail::scalar_string(members, "uploadId") != upload_text ||
            detail::scalar_unsigned(members, "nextOffset") != offset + length) {
            fail("appliance returned an invalid BLOB_CHUNK_RESULT");
        }
        offset += length;
    }
    file.reset();

    {
        const detail::Frame reply = exchange(detail::link_type::blob_commit,
                                             R"({"type":"blobCommit","uploadId":")" + upload_text + "\"}", deadline);
        const MemberMap members = JsonCursor(reply.text()).constrained_top_level_values(
            {"type", "uploadId", "blob", "deduplicated"}, {});
        const MemberMap blob =
            JsonCursor(members.at("blob")).constrained_top_level_values({"kind", "sha256", "sizeBytes"}, {});
        bool deduplicated_is_boolean = true;
        try {
            (void)detail::scalar_boolean(members, "deduplicated");
        } catch (const std::runtime_error&) {
            deduplicated_is_boolean = false;
        }
        if (!deduplicated_is_boolean || detail::scalar_string(members, "type") != "blobCommitResult" ||
            detail::scalar_string(members, "uploadId") != upload_text || detail::scalar_string(blob, "kind") != kind ||
            detail::scalar_string(blob, "sha256") != digest || detail::scalar_unsigned(blob, "sizeBytes") != size) {
            fail("appliance returned an invalid BLOB_COMMIT_RESULT");
        }
    }
    blobs.emplace(key, size);
    return {digest, size};
}

}  // namespace orvex::appliance
