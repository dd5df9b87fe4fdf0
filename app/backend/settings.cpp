#include "app/backend/settings.hpp"

#include <mutex>

#ifndef ORVEX_CLOUD_API_HOST
#define ORVEX_CLOUD_API_HOST "api.orvexaudio.com"
#endif
#ifndef ORVEX_CLOUD_STORE_HOST
#define ORVEX_CLOUD_STORE_HOST "orvexaudiopublic.blob.core.windows.net"
#endif
#ifndef ORVEX_CLOUD_WEB_HOST
#define ORVEX_CLOUD_WEB_HOST "app.orvexaudio.com"
#endif
#ifndef ORVEX_STOREFRONT_CDN_HOST
#define ORVEX_STOREFRONT_CDN_HOST "cdn.orvexaudio.com"
#endif
#ifndef ORVEX_CLOUD_DEV_STORE_HOST
#define ORVEX_CLOUD_DEV_STORE_HOST "orvexaudiodev.blob.core.windows.net"
#endif
#ifndef ORVEX_WEB_SITE_HOST
#define ORVEX_WEB_SITE_HOST "orvexaudio.com"
#endif
#ifndef ORVEX_TONE3000_SITE_HOST
#define ORVEX_TONE3000_SITE_HOST "tone3000.com"
#endif
#ifndef ORVEX_SOURCE_ARCHIVE_HOST
#define ORVEX_SOURCE_ARCHIVE_HOST "drive.orvexaudio.com"
#endif
#ifndef ORVEX_TONE3000_ASSET_HOST
#define ORVEX_TONE3000_ASSET_HOST "assets.tone3000.com"
#endif

namespace orvex::plugin::backend {
namespace {
std::mutex settings_mutex;
std::shared_ptr<const CloudSettings>& current() {
    static std::shared_ptr<const CloudSettings> settings =
        std::make_shared<const CloudSettings>(default_cloud_settings());
    return settings;
}
}  // namespace

CloudSettings default_cloud_settings() {
    CloudSettings s;
    s.api_base = std::string("https://") + ORVEX_CLOUD_API_HOST;
    s.store_base = std::string("https://") + ORVEX_CLOUD_STORE_HOST + "/";
    s.web_base = std::string("https://") + ORVEX_CLOUD_WEB_HOST;
    s.tone3000_select_callback = std::string("https://") + ORVEX_CLOUD_WEB_HOST + "/tone3000/select-callback";
    s.tone3000_asset_host = ORVEX_TONE3000_ASSET_HOST;
    s.tone3000_web_host = std::string("www.") + ORVEX_TONE3000_SITE_HOST;
    s.tone3000_web_hosts = {ORVEX_TONE3000_SITE_HOST, std::string("www.") + ORVEX_TONE3000_SITE_HOST};
    s.announcement_cdn_host = ORVEX_STOREFRONT_CDN_HOST;
    s.announcement_origin_hosts = {ORVEX_CLOUD_STORE_HOST, ORVEX_CLOUD_DEV_STORE_HOST, ORVEX_WEB_SITE_HOST,
                                   std::string("www.") + ORVEX_WEB_SITE_HOST};
    s.source_archive_prefix = std::string("https://") + ORVEX_SOURCE_ARCHIVE_HOST + "/file/d/";
    return s;
}

std::shared_ptr<const CloudSettings> cloud_settings() {
    std::lock_guard lock(settings_mutex);
    return current();
}

void configure_cloud(CloudSettings settings) {
    auto next = std::make_shared<const CloudSettings>(std::move(settings));
    std::lock_guard lock(settings_mutex);
    current() = std::move(next);
}

}  // namespace orvex::plugin::backend
