#pragma once

// A stand-in for the cloud service on 127.0.0.1 with real TLS: a test certificate
// authority and a server certificate for 127.0.0.1 made with `openssl` in a private
// folder, served by cpp-httplib. Tests install handlers per path and read back what
// the server received. A test fixture, never shipped.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace orvex::plugin::backend::testing {

struct Received {
    std::string method;
    std::string path;    // with the query
    std::string body;
    std::multimap<std::string, std::string> headers;
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class CloudServer {
public:
    // On a free port of 127.0.0.1, or on `port` (443 inside a test's own network namespace,
    // where a web view reaches the named hosts through its hosts file).
    explicit CloudServer(int port = 0);
    ~CloudServer();
    CloudServer(const CloudServer&) = delete;
    CloudServer& operator=(const CloudServer&) = delete;

    int port() const noexcept { return port_; }
    // "https://127.0.0.1:<port>"
    std::string base() const;
    // The built-in public host names the certificate names and the server answers for.
    static std::vector<std::string> named_hosts();
    // The PEM file of the test CA that signed the server certificate.
    std::string ca_file() const { return (folder_ / "ca.pem").string(); }
    const std::filesystem::path& folder() const noexcept { return folder_; }

    // Handles every method on exactly this path (the query is the handler's business).
    void on(const std::string& path, Handler handler);
    std::vector<Received> received() const;
    std::size_t count(const std::string& path_prefix) const;
    void clear_received();

    // Handlers that stall call `hold()`, which returns once `release()` runs (the
    // destructor releases every held handler).
    void hold();
    void release();
    // Makes later `hold()` calls wait again.
    void rearm();

    // Ends the connection `request` came on without a byte of answer, as a server or a
    // middlebox that dies after reading a request does (for handlers).
    void drop_connection(const httplib::Request& request) const;

    // Points the process's cloud settings at this server (API and store on its address,
    // trusting its CA only).
    void install_settings(bool reuse_connections = true) const;

private:
    void dispatch(const httplib::Request& request, httplib::Response& response);

    std::filesystem::path folder_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Handler> handlers_;
    std::vector<Received> received_;
    std::condition_variable held_;
    bool released_ = false;
};

// Makes a test CA and a certificate for 127.0.0.1 signed by it in `folder`
// (ca.pem, server.pem, server.key).
void make_test_certificates(const std::filesystem::path& folder);

}  // namespace orvex::plugin::backend::testing
