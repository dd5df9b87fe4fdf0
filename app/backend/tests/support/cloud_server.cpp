#include "cloud_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <pthread.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/backend/settings.hpp"
#include "app/model/artwork_address.hpp"

namespace orvex::plugin::backend::testing {
namespace fs = std::filesystem;

namespace {

constexpr const char* kThreadName = "cloud-stand-in";

// httplib's worker pool whose threads carry the server's name, so that a test can tell the
// server's side of an exchange from the client's (see freed_bytes.hpp).
class NamedPool : public httplib::TaskQueue {
public:
    explicit NamedPool(std::size_t threads) : pool_(threads) {}
    void enqueue(std::function<void()> task) override {
        pool_.enqueue([task = std::move(task)] {
            pthread_setname_np(pthread_self(), kThreadName);
            task();
        });
    }
    void shutdown() override { pool_.shutdown(); }

private:
    httplib::ThreadPool pool_;
};

}  // namespace

std::string Received::header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}
bool Received::has_header(const std::string& name) const { return headers.count(name) != 0; }

// The built-in public hosts whose requests the server answers too (under their own names,
// so TLS checks them as they are): the catalog artwork hosts, the announcement picture
// hosts, TONE3000's web site and public image host, and our web application's host.
std::vector<std::string> CloudServer::named_hosts() {
    std::vector<std::string> hosts(orvex::catalog::public_artwork_hosts().begin(),
                                   orvex::catalog::public_artwork_hosts().end());
    const CloudSettings defaults = default_cloud_settings();
    hosts.push_back(defaults.announcement_cdn_host);
    hosts.insert(hosts.end(), defaults.announcement_origin_hosts.begin(), defaults.announcement_origin_hosts.end());
    hosts.insert(hosts.end(), defaults.tone3000_web_hosts.begin(), defaults.tone3000_web_hosts.end());
    hosts.push_back(defaults.tone3000_asset_host);
    // Our web application's host, which serves the TONE3000 web callback page.
    const std::string& callback = defaults.tone3000_select_callback;
    const std::size_t host = callback.find("://") + 3;
    hosts.push_back(callback.substr(host, callback.find('/', host) - host));
    std::sort(hosts.begin(), hosts.end());
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
    return hosts;
}

void make_test_certificates(const fs::path& folder) {
    fs::create_directories(folder);
    std::string names = "IP:127.0.0.1";
    for (const std::string& host : CloudServer::named_hosts()) names += ",DNS:" + host;
    std::ofstream(folder / "server.ext") << "basicConstraints=CA:FALSE\n"
                                            "keyUsage=digitalSignature,keyEncipherment\n"
                                            "extendedKeyUsage=serverAuth\n"
                                            "subjectAltName=" + names + "\n";
    const std::string f = "'" + folder.string() + "'";
    const std::string script =
        "set -e; cd " + f + "; exec >openssl.log 2>&1;"
        " openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Orvex test CA'"
        "   -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign;"
        " openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr -subj '/CN=127.0.0.1';"
        " openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
        "   -extfile server.ext";
    if (std::system(("sh -c \"" + script + "\"").c_str()) != 0) {
        throw std::runtime_error("could not make test certificates in " + folder.string());
    }
}

CloudServer::CloudServer(int port) {
    folder_ = fs::temp_directory_path() / ("orvex-cloud-server-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::remove_all(folder_);
    make_test_certificates(folder_);
    server_ = std::make_unique<httplib::SSLServer>((folder_ / "server.pem").c_str(), (folder_ / "server.key").c_str());
    if (!server_->is_valid()) throw std::runtime_error("test TLS server could not load its certificate");
    // The stand-in receives secrets on purpose; it keeps no decrypted copy in its read
    // buffers once it has read them (tests that count a secret's copies in memory).
    SSL_CTX_set_options(server_->ssl_context(), SSL_OP_CLEANSE_PLAINTEXT);
    server_->set_keep_alive_max_count(1000);
    // Idle kept-alive connections hold a server thread; a short wait lets stop() finish.
    server_->set_keep_alive_timeout(1);
    // Replies go out at once instead of waiting for the client's delayed acknowledgement.
    server_->set_tcp_nodelay(true);
    server_->new_task_queue = [] { return new NamedPool(CPPHTTPLIB_THREAD_POOL_COUNT); };
    const auto any = [this](const httplib::Request& q, httplib::Response& r) { dispatch(q, r); };
    server_->Get(".*", any);
    server_->Post(".*", any);
    server_->Put(".*", any);
    if (port > 0) {
        port_ = server_->bind_to_port("127.0.0.1", port) ? port : 0;
    } else {
        port_ = server_->bind_to_any_port("127.0.0.1");
    }
    if (port_ <= 0) throw std::runtime_error("test TLS server could not bind");
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), kThreadName);
        server_->listen_after_bind();
    });
    while (!server_->is_running()) std::this_thread::yield();
}

CloudServer::~CloudServer() {
    release();
    server_->stop();
    if (thread_.joinable()) thread_.join();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

std::string CloudServer::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

void CloudServer::on(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
}

std::vector<Received> CloudServer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::size_t CloudServer::count(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : received_) n += r.path.rfind(prefix, 0) == 0;
    return n;
}

void CloudServer::clear_received() {
    std::lock_guard lock(mutex_);
    received_.clear();
}

void CloudServer::hold() {
    std::unique_lock lock(mutex_);
    held_.wait(lock, [this] { return released_; });
}

void CloudServer::rearm() {
    std::lock_guard lock(mutex_);
    released_ = false;
}

void CloudServer::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    held_.notify_all();
}

void CloudServer::drop_connection(const httplib::Request& request) const {
    // The server keeps the accepted socket to itself: find the descriptor whose local
    // port is ours and whose peer port is the request's.
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) throw std::runtime_error("test server cannot list its descriptors");
    const auto port_of = [](const sockaddr_storage& address) {
        return address.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port) : 0;
    };
    bool dropped = false;
    while (const dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2 || fd == ::dirfd(fds)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t local_size = sizeof local, peer_size = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
            continue;
        }
        if (port_of(local) == port_ && port_of(peer) == request.remote_port) {
            ::shutdown(fd, SHUT_RDWR);
            dropped = true;
        }
    }
    ::closedir(fds);
    if (!dropped) throw std::runtime_error("test server found no connection to drop");
}

void CloudServer::install_settings(bool reuse_connections) const {
    CloudSettings settings = default_cloud_settings();
    settings.api_base = base();
    settings.store_base = base() + "/";
    settings.trusted_ca_file = ca_file();
    settings.reuse_connections = reuse_connections;
    // The public artwork and announcement picture hosts are built in; their requests
    // reach this server too.
    for (const std::string& host : named_hosts()) {
        settings.connect_to.push_back(host + ":443:127.0.0.1:" + std::to_string(port_));
    }
    configure_cloud(std::move(settings));
}

void CloudServer::dispatch(const httplib::Request& request, httplib::Response& response) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        Received r;
        r.method = request.method;
        r.path = request.path;
        if (!request.params.empty()) {
            // The raw target is not kept by the server; rebuild it from the parameters.
            std::string query;
            for (const auto& [name, value] : request.params) query += (query.empty() ? "?" : "&") + name + "=" + value;
            r.path += query;
        }
        r.body = request.body;
        for (const auto& [name, value] : request.headers) r.headers.emplace(name, value);
        received_.push_back(std::move(r));
        const auto found = handlers_.find(request.path);
        if (found != handlers_.end()) handler = found->second;
    }
    if (handler) {
        handler(request, response);
    } else {
        response.status = 404;
        response.set_content("{}", "application/json");
    }
}

}  // namespace orvex::plugin::backend::testing
