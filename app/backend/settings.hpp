#pragma once

// The cloud hosts and the transport's trust settings. They are settings of the
// application, never literals in components: every request URL is built from them and
// checked against them. They are fixed at start-up (tests point them at a server of
// their own on loopback) and do not change while requests run.

#include <memory>
#include <string>
#include <vector>

namespace orvex::plugin::backend {

struct CloudSettings {
    // "https://" + the cloud API host, no trailing slash.
    std::string api_base;
    // "https://" + the blob-storage host + "/".
    std::string store_base;
    // "https://" + the maker's web host, no trailing slash (the terms page lives there).
    std::string web_base;
    // "https://" + the web-app host + "/tone3000/select-callback".
    std::string tone3000_select_callback;
    // The host of TONE3000's public image assets.
    std::string tone3000_asset_host;
    // TONE3000's web site: the host of its authorize address, and every host of the site
    // (its bare domain and its www form) that its sign-in and picker pages may move between.
    std::string tone3000_web_host;
    std::vector<std::string> tone3000_web_hosts;
    // Announcement pictures: the storefront's file CDN host (its "/s/files/1/" paths), and
    // the hosts any of whose paths may serve one: the production and development storage
    // accounts and the maker's web site under its bare domain and its www sub-domain.
    std::string announcement_cdn_host;
    std::vector<std::string> announcement_origin_hosts;
    // The address prefix of the notices' source archive ("https://" + the file-sharing
    // host + "/file/d/"): only a manifest address of this prefix ending in "/view" is offered.
    std::string source_archive_prefix;
    // A PEM bundle of the certificate authorities the transport trusts; empty means the
    // system bundle. Certificate and host-name checks are always on.
    std::string trusted_ca_file;
    // Host redirections for test servers ("host:port:connect-host:connect-port", libcurl's
    // connect-to form): the request keeps its host name for TLS checks and headers.
    std::vector<std::string> connect_to;
    // Keep connections open between requests of one thread.
    bool reuse_connections = true;
};

// The settings in force (the built-in defaults until `configure_cloud` is called).
std::shared_ptr<const CloudSettings> cloud_settings();
// Installs new settings; meant for start-up and tests, before requests run.
void configure_cloud(CloudSettings settings);
// The built-in defaults.
CloudSettings default_cloud_settings();

}  // namespace orvex::plugin::backend
