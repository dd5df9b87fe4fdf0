// Private paths, the token file, socket helpers, the frame transport and the JSON readers.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "client/link.hpp"
#include "client/location.hpp"
#include "link_fixture.hpp"
#include "pedalboard/budget.hpp"

namespace orvex::service {
namespace {

using namespace testing;
using link::JsonDocument;

template <typename Error, typename F>
void expect_error(F&& f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const Error& error) {
        EXPECT_EQ(std::string(error.what()), text);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "wrong exception type: " << error.what() << " (expected " << text << ")";
    }
}

void write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    ::unlink(path.c_str());
    std::ofstream(path) << bytes;
    ::chmod(path.c_str(), mode);
}

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ServiceLocation, DefaultLocationIsThePerUserPrivateDirectory) {
    const Location location = default_location();
    const std::string directory = "/tmp/com.orvexaudio.engine-" + std::to_string(::geteuid());
    EXPECT_EQ(location.endpoint, std::filesystem::path(directory) / "kova.sock");
    EXPECT_EQ(location.token_file, std::filesystem::path(directory) / "auth-token");
}

TEST(ServiceLocation, PrivateParentRules) {
    PrivateDirectory dir;
    EXPECT_NO_THROW(link::validate_private_parent(dir.path() / "kova.sock"));
    ::chmod(dir.path().c_str(), 0750);
    expect_error<AuthenticationError>([&] { link::validate_private_parent(dir.path() / "x"); },
                                      "local service directory must be owner-controlled mode 0700");
    ::chmod(dir.path().c_str(), 0700);
    std::filesystem::create_directory(dir.path() / "real");
    ::chmod((dir.path() / "real").c_str(), 0700);
    std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    expect_error<AuthenticationError>([&] { link::validate_private_parent(dir.path() / "link" / "x"); },
                                      "local service directory must be owner-controlled mode 0700");
    expect_error<std::runtime_error>([&] { link::validate_private_parent(dir.path() / "missing" / "x"); },
                                     "local engine service is not installed or running");
    expect_error<AuthenticationError>([&] { link::validate_private_parent("kova.sock"); },
                                      "local service path has no private parent");
}

TEST(ServiceToken, CreatedTokenReadsBackAndIsPrivate) {
    PrivateDirectory dir;
    const auto path = dir.path() / "auth-token";
    const std::string token = create_private_token_file(path);
    EXPECT_TRUE(link::is_token_text(token));
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_size, 64);
    EXPECT_EQ(load_private_token_file(path), token);
    expect_error<std::runtime_error>([&] { create_private_token_file(path); },
                                     "cannot exclusively create service token");
}

TEST(ServiceToken, RefusedTokenFiles) {
    PrivateDirectory dir;
    const auto path = dir.path() / "auth-token";
    struct Case {
        std::string bytes;
        mode_t mode;
        const char* message;
    };
    const Case cases[] = {
        {kToken + "\n", 0600, "local service token file is not a private regular file"},
        {kToken, 0644, "local service token file is not a private regular file"},
        {kToken, 0400, "local service token file is not a private regular file"},
        {"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", 0600, "local service token is malformed"},
        {std::string(64, '0'), 0600, "local service token is malformed"},
    };
    for (const auto& c : cases) {
        write_file(path, c.bytes, c.mode);
        expect_error<AuthenticationError>([&] { link::read_private_token(path); }, c.message);
    }
    ::unlink(path.c_str());
    expect_error<std::runtime_error>([&] { link::read_private_token(path); }, "local engine service token is absent");
    ::symlink("/etc/hostname", path.c_str());
    expect_error<AuthenticationError>([&] { link::read_private_token(path); },
                                      "local service token file is not a private regular file");
}

TEST(ServiceToken, UpkeepUnchangedRefreshedRestoredAndForeign) {
    PrivateDirectory dir;
    const auto path = dir.path() / "auth-token";
    write_file(path, kToken, 0600);
    const auto set_age = [&](std::int64_t seconds) {
        const timeval now{static_cast<time_t>(::time(nullptr) - seconds), 0};
        const timeval times[2] = {now, now};
        ::utimes(path.c_str(), times);
    };
    set_age(21000);
    EXPECT_EQ(keep_private_token_file(path, kToken, 21600), TokenUpkeep::unchanged);
    set_age(22000);
    EXPECT_EQ(keep_private_token_file(path, kToken, 21600), TokenUpkeep::refreshed);
    EXPECT_EQ(keep_private_token_file(path, kToken, 21600), TokenUpkeep::unchanged);

    ::chmod(path.c_str(), 0644);
    EXPECT_EQ(keep_private_token_file(path, kToken, 21600), TokenUpkeep::restored);
    EXPECT_EQ(link::read_private_token(path), kToken);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "auth-token.new"));

    ::unlink(path.c_str());
    EXPECT_EQ(keep_private_token_file(path, kToken, 21600), TokenUpkeep::restored);
    EXPECT_EQ(link::read_private_token(path), kToken);

    ::unlink(path.c_str());
    std::filesystem::create_directory(path);
    expect_error<AuthenticationError>([&] { keep_private_token_file(path, kToken, 21600); },
                                      "local service token path holds a foreign object");
    EXPECT_TRUE(std::filesystem::is_directory(path));
    std::filesystem::remove(path);
    ::symlink("/etc/hostname", path.c_str());
    expect_error<AuthenticationError>([&] { keep_private_token_file(path, kToken, 21600); },
                                      "local service token path holds a foreign object");
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    expect_error<std::invalid_argument>([&] { keep_private_token_file(path, "abc", 21600); },
                                        "invalid local service token");
}

TEST(ServiceToken, WipeHelpersZeroEveryByte) {
    std::string token = kToken;
    const char* storage = token.data();
    const std::size_t size = token.size();
    {
        link::WipeOnExit<std::string> guard(token);
    }
    EXPECT_TRUE(token.empty());
    for (std::size_t i = 0; i < size; ++i) EXPECT_EQ(storage[i], '\0') << i;  // heap storage kept by clear()

    std::vector<std::uint8_t> payload(kToken.begin(), kToken.end());
    const std::uint8_t* bytes = payload.data();
    link::wipe_bytes(payload);
    EXPECT_TRUE(payload.empty());
    for (std::size_t i = 0; i < size; ++i) EXPECT_EQ(bytes[i], 0) << i;
}

TEST(ServiceSocket, TimeoutAndAddressBounds) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    link::Socket a(pair[0]), b(pair[1]);
    EXPECT_NO_THROW(link::set_socket_timeout(a.get(), 1));
    EXPECT_NO_THROW(link::set_socket_timeout(a.get(), 30000));
    for (const std::int64_t bad : {0, 30001}) {
        expect_error<std::invalid_argument>([&] { link::set_socket_timeout(-1, bad); },
                                            "local service timeout is outside 1..30000 ms");
    }
    expect_error<std::runtime_error>([&] { link::set_socket_timeout(-1, 10); },
                                     "cannot bound local service socket receive I/O: Bad file descriptor "
                                     "(timeout_ms=10)");
    sockaddr_un address{};
    EXPECT_NO_THROW(link::unix_address("/" + std::string(102, 'a'), address));
    EXPECT_EQ(std::string(address.sun_path).size(), 103u);
    for (const std::string& bad : {std::string(), "/" + std::string(103, 'a')}) {
        expect_error<std::invalid_argument>([&] { link::unix_address(bad, address); },
                                            "local service socket path is empty or too long");
    }
}

TEST(FrameTransport, WritesAndReadsWholeFrames) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    link::Socket a(pair[0]), b(pair[1]);
    expect_error<std::runtime_error>([&] { link::write_frame(a.get(), link::ping_header(7), {}, false); },
                                     "invalid local service frame payload");
    pollfd entry{b.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 0), 0);  // nothing was written

    link::write_frame(a.get(), link::ping_header(7), link::ping_payload(), false);
    const link::Frame frame = link::read_frame(b.get(), nullptr, false);
    EXPECT_EQ(frame.header.type, proto::MessageType::PING);
    EXPECT_EQ(frame.header.session_id, 7u);
    EXPECT_EQ(text_of(frame.payload), R"({"nonce":"0000000000000001","type":"ping"})");

    // A Q128 burst header is refused before its payload is read.
    proto::FrameHeader burst;
    burst.type = proto::MessageType::Q128_BURST;
    burst.flags = proto::FrameFlag::request;
    burst.session_id = 1;
    burst.message_id = 3;
    burst.sequence = 1;
    burst.payload_bytes = 576;
    const auto head = proto::encode_header(burst, false);
    link::write_exact(a.get(), head.data(), head.size());
    expect_error<IncompatibleError>([&] { link::read_frame(b.get(), nullptr, false); },
                                    "Private Q128 audio was not negotiated");

    const std::uint8_t junk[48] = {'K', 'O', 'V', 'B'};
    link::write_exact(a.get(), junk, sizeof junk);
    expect_error<IncompatibleError>([&] { link::read_frame(b.get(), nullptr, false); },
                                    "invalid KOVA header: bad_magic");
    // A header that promises more payload than the peer sends before it closes.
    proto::FrameHeader promise = link::ping_header(7);
    promise.payload_bytes = 100;
    const auto promised = proto::encode_header(promise, false);
    link::write_exact(a.get(), promised.data(), promised.size());
    link::write_exact(a.get(), "{\"type\"", 7);
    a.reset();
    expect_error<ConnectionClosed>([&] { link::read_frame(b.get(), nullptr, false); },
                                   "local service connection closed");
}

TEST(FrameTransport, StopFlagEndsAWaitingRead) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    link::Socket a(pair[0]), b(pair[1]);
    std::atomic<bool> stop{false};
    std::thread stopper([&] { stop.store(true, std::memory_order_release); });
    char byte;
    expect_error<std::runtime_error>([&] { link::read_exact(b.get(), &byte, 1, &stop); }, "local service is stopping");
    stopper.join();
}

// The buffered reader in each of its waits (blocking in the receive, a client's bounded
// wait, a service connection's stop flag): a frame sent in pieces with pauses comes whole,
// two frames sent at once come one by one, silence ends a client's wait, the stop flag a
// service's, and a peer that closes mid-frame ends every one.
TEST(FrameTransport, BufferedReaderWaitsForWholeFramesInEachMode) {
    enum class Mode { blocking, client, service };
    for (const Mode mode : {Mode::blocking, Mode::client, Mode::service}) {
        SCOPED_TRACE(static_cast<int>(mode));
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        link::Socket a(pair[0]), b(pair[1]);
        std::atomic<bool> stop{false};
        link::FrameReader reader;
        if (mode == Mode::client) reader.wait_in_poll(5000);
        const std::atomic<bool>* flag = mode == Mode::service ? &stop : nullptr;
        link::Frame frame;

        const auto ping = link::ping_payload();
        proto::FrameHeader header = link::ping_header(7);
        header.payload_bytes = static_cast<std::uint32_t>(ping.size());
        const auto head = proto::encode_header(header, false);
        std::thread pieces([&] {
            link::write_exact(a.get(), head.data(), 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            link::write_exact(a.get(), head.data() + 10, head.size() - 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            link::write_exact(a.get(), ping.data(), ping.size());
        });
        reader.read(frame, b.get(), flag, false);
        pieces.join();
        EXPECT_EQ(text_of(frame.payload), text_of(ping));

        link::write_frame(a.get(), link::ping_header(8), ping, false);
        link::write_frame(a.get(), link::ping_header(9), ping, false);
        reader.read(frame, b.get(), flag, false);
        EXPECT_EQ(frame.header.session_id, 8u);
        reader.read(frame, b.get(), flag, false);
        EXPECT_EQ(frame.header.session_id, 9u);
        EXPECT_EQ(reader.buffered(), 0u);

        if (mode != Mode::blocking) {
            if (mode == Mode::client) reader.wait_in_poll(50);
            std::thread stopper([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                stop.store(true, std::memory_order_release);
            });
            const auto start = std::chrono::steady_clock::now();
            if (mode == Mode::client) {
                EXPECT_THROW(reader.read(frame, b.get(), nullptr, false), ConnectionClosed);
            } else {
                expect_error<std::runtime_error>([&] { reader.read(frame, b.get(), &stop, false); },
                                                 "local service is stopping");
            }
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
            stopper.join();
            stop = false;
        }

        link::write_exact(a.get(), head.data(), head.size());
        a.reset();
        EXPECT_THROW(reader.read(frame, b.get(), flag, false), ConnectionClosed);
    }
}

TEST(FrameTransport, PreparationWaitHonoursCancelBeforeDataAndItsDeadline) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    link::Socket a(pair[0]), b(pair[1]);
    const char byte = 1;
    ASSERT_EQ(::send(a.get(), &byte, 1, 0), 1);
    const std::function<bool()> cancel = [] { return true; };
    const link::GraphPreparationWait canceled{&cancel, std::chrono::steady_clock::now() + std::chrono::seconds(5)};
    char got;
    EXPECT_THROW(link::read_exact(b.get(), &got, 1, nullptr, nullptr, &canceled), GraphPreparationCanceled);
    const std::function<bool()> keep = [] { return false; };
    const link::GraphPreparationWait late{&keep, std::chrono::steady_clock::now() - std::chrono::milliseconds(1)};
    EXPECT_THROW(link::read_exact(b.get(), &got, 1, nullptr, nullptr, &late), ConnectionClosed);
    const link::GraphPreparationWait open{&keep, std::chrono::steady_clock::now() + std::chrono::seconds(5)};
    link::read_exact(b.get(), &got, 1, nullptr, nullptr, &open);
    EXPECT_EQ(got, 1);
}

TEST(JsonPayloads, DocumentBoundsAndMemberReaders) {
    expect_error<IncompatibleError>([] { JsonDocument d({}, 10); }, "service JSON payload is invalid");
    expect_error<IncompatibleError>([] { JsonDocument d(bytes_of(R"({"a":1})"), 6); }, "service JSON payload is invalid");
    EXPECT_NO_THROW(JsonDocument(bytes_of(R"({"a":1})"), 7));
    expect_error<IncompatibleError>([] { JsonDocument d(bytes_of(std::string("{\"a\":\0}", 7)), 100); },
                                    "service JSON payload is invalid");
    expect_error<IncompatibleError>([] { JsonDocument d(bytes_of("{nope"), 100); }, "service JSON payload is malformed");

    JsonDocument doc(bytes_of(R"({"n":5,"f":1.0,"neg":-1,"s":"x","b":true,"arr":[]})"), 1000);
    const auto& object = link::object_value(doc.value());
    EXPECT_EQ(link::unsigned_member(object, "n", 5, 5), 5u);
    for (const char* bad : {"f", "neg", "s"}) {
        expect_error<IncompatibleError>([&] { link::unsigned_member(object, bad, 0, 10); },
                                        "service JSON integer is invalid");
    }
    expect_error<IncompatibleError>([&] { link::unsigned_member(object, "n", 6, 10); }, "service JSON integer is invalid");
    expect_error<IncompatibleError>([&] { link::unsigned_member(object, "missing", 0, 1); },
                                    "service JSON field is missing");
    expect_error<IncompatibleError>([&] { link::string_member(object, "n"); }, "service JSON string is invalid");
    expect_error<IncompatibleError>([&] { link::boolean_member(object, "n"); }, "service JSON boolean is invalid");
    expect_error<IncompatibleError>([&] { link::object_value(object.at("arr")); }, "service JSON value is not an object");
    expect_error<IncompatibleError>([&] { link::exact_keys(object, {"n", "f", "neg", "s", "b"}); },
                                    "service JSON object has unexpected fields");
    expect_error<IncompatibleError>([&] { link::exact_keys(object, {"n", "f", "neg", "s", "b", "arr", "x"}); },
                                    "service JSON object has unexpected fields");
    expect_error<IncompatibleError>([&] { link::exact_keys(object, {"n", "f", "neg", "s", "b", "array"}); },
                                    "service JSON object has unexpected fields");
}

TEST(JsonPayloads, UnsignedMembersAreExactUpTo64Bits) {
    JsonDocument doc(bytes_of(R"({"max":18446744073709551615,"over":18446744073709551616,)"
                              R"("big":9007199254740993,"nested":{"k\u0065y":18446744073709551614}})"),
                     1000);
    const auto& object = link::object_value(doc.value());
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(link::unsigned_member(object, "max", 1, most), most);
    EXPECT_EQ(link::unsigned_member(object, "big", 0, most), 9007199254740993u);
    expect_error<IncompatibleError>([&] { link::unsigned_member(object, "over", 0, most); },
                                    "service JSON integer is invalid");
    expect_error<IncompatibleError>([&] { link::unsigned_member(object, "max", 0, most - 1); },
                                    "service JSON integer is invalid");
    // Members of nested objects are found through their (escaped) keys.
    const auto& nested = link::object_value(object.at("nested"));
    EXPECT_EQ(link::unsigned_member(nested, "key", 0, most), most - 1);
    // A value copied out of its document keeps only its double, which is 2^64 here.
    const orvex::json::Object copy{{"v", object.at("max")}};
    EXPECT_THROW(link::unsigned_member(copy, "v", 0, most), IncompatibleError);
}

TEST(JsonPayloads, HexIdentifiers) {
    EXPECT_EQ(link::hex_u64(0x1a2b), "0000000000001a2b");
    EXPECT_EQ(link::parse_hex_u64("ffffffffffffffff"), std::numeric_limits<std::uint64_t>::max());
    for (const char* bad : {"0000000000000000", "000000000000001A", "000000000000001", "00000000000000001"}) {
        expect_error<IncompatibleError>([&] { link::parse_hex_u64(bad); }, "invalid service session ID");
    }
    EXPECT_EQ(link::parse_hex_u64_or_zero("0000000000000000"), 0u);
    expect_error<IncompatibleError>([] { link::parse_hex_u64_or_zero("000000000000000G"); },
                                    "invalid hexadecimal gateway integer");
}

TEST(JsonPayloads, ControlMappingTextBound) {
    const appliance::ControlMapping mapping;
    const std::string text = serialize_control_mapping(mapping);
    EXPECT_EQ(parse_control_mapping(text), mapping);
    expect_error<std::invalid_argument>([] { parse_control_mapping(std::string(4097, ' ')); },
                                        "Control mapping exceeds its size limit");
}

}  // namespace
}  // namespace orvex::service
