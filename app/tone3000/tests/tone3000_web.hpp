// TONE3000's own web pages on the TLS cloud stand-in, for the web views: the authorize
// page (TONE3000's sign-in and tone picker, already signed in as the test's user), which
// sets a session cookie and continues when the user presses its button or when the test
// says so, and our web application's callback page, which hands the reply to the
// application's own scheme. A web view reaches them under their real host names through
// the test's hosts file (see web_namespace.hpp).
#pragma once

#include <httplib.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/cloud_server.hpp"
#include "tone3000_cloud.hpp"

namespace orvex::tone3000_test {

// The authorization code the stand-in's approval returns with.
inline constexpr const char* tone3000_web_code = "code-from-tone3000";

class Tone3000Web {
public:
    // What the next authorize page does once loaded: wait for its button, continue ("go"),
    // leave for another address ("leave:" and the address), or embed a frame of another
    // address and keep waiting ("frame:" and the address).
    void steer(const std::string& next) {
        std::lock_guard lock(mutex_);
        next_ = next;
    }
    // Every page continues at once.
    void continue_on_load(bool on) {
        std::lock_guard lock(mutex_);
        auto_ = on;
    }
    // Authorize pages loaded, and for each whether it arrived with a cookie.
    std::vector<bool> cookies_on_load() const {
        std::lock_guard lock(mutex_);
        return cookies_;
    }
    // Asks of loaded pages for what to do (each page asks every 100 ms until told).
    int polls() const {
        std::lock_guard lock(mutex_);
        return polls_;
    }
    // Asks that carried the page's own cookie.
    int polls_with_cookie() const {
        std::lock_guard lock(mutex_);
        return polls_with_cookie_;
    }
    int callbacks() const {
        std::lock_guard lock(mutex_);
        return callbacks_;
    }

    void serve(plugin::backend::testing::CloudServer& server) {
        server.on("/api/v1/oauth/authorize", [this](const httplib::Request& q, httplib::Response& r) { authorize(q, r); });
        server.on("/api/v1/oauth/approve", [this](const httplib::Request& q, httplib::Response& r) { approve(q, r); });
        server.on("/tone3000-test/next", [this](const httplib::Request& q, httplib::Response& r) { next(q, r); });
        server.on("/tone3000/select-callback", [this](const httplib::Request& q, httplib::Response& r) {
            {
                std::lock_guard lock(mutex_);
                ++callbacks_;
            }
            // Our web application hands TONE3000's reply to the desktop application.
            std::string query;
            for (const auto& [name, value] : q.params) query += (query.empty() ? "?" : "&") + name + "=" + encoded(value);
            r.status = 302;
            r.set_header("Location", "orvexaudio-desktop://tone3000/select-callback" + query);
            r.set_content("<!doctype html><title>Returning to Veltrix Native</title>", "text/html");
        });
    }

private:
    static std::string encoded(const std::string& text) { return percent(text); }
    static std::string html(const std::string& text) {
        std::string out;
        for (const char c : text) {
            if (c == '"') out += "&quot;";
            else if (c == '<') out += "&lt;";
            else if (c == '&') out += "&amp;";
            else out += c;
        }
        return out;
    }

    void authorize(const httplib::Request& q, httplib::Response& r) {
        const bool select = q.get_param_value("prompt") == "select_tone";
        {
            std::lock_guard lock(mutex_);
            cookies_.push_back(q.has_header("Cookie"));
        }
        r.set_header("Set-Cookie", "t3session=signed-in-ann; Path=/; Max-Age=86400; Secure; HttpOnly");
        r.set_header("Cache-Control", "no-store");
        std::string hidden;
        for (const char* name : {"redirect_uri", "state"}) {
            hidden += "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" +
                      html(q.get_param_value(name)) + "\">";
        }
        if (select) hidden += R"(<input type="hidden" name="tone_id" value="41">)";
        r.set_content(R"(<!doctype html><html><head><meta charset="utf-8"><title>TONE3000</title><style>
body{margin:0;font-family:sans-serif;background:#121212;color:#eee}
header{padding:18px 28px;background:#000;font-weight:bold;font-size:22px;letter-spacing:2px}
main{padding:28px} .card{background:#1e1e1e;border-radius:12px;padding:20px;margin-bottom:18px}
button{font-size:18px;padding:14px 22px;border:0;border-radius:8px;background:#f1be34;color:#000;cursor:pointer}
</style></head><body><header>TONE3000</header><main>
<div class="card">Signed in as <b>ann@example.com</b></div>)" +
                          std::string(select ? R"(<div class="card"><b>Clean Amp</b><br>NAM model pack by Ann · 2 models</div>)"
                                             : R"(<div class="card">Allow <b>Veltrix Native</b> to use your TONE3000 account?</div>)") +
                          R"(<form id="approve" method="get" action="/api/v1/oauth/approve">)" + hidden +
                          "<button id=\"go\" type=\"submit\">" + (select ? "Use this tone" : "Allow") +
                          R"(</button></form></main><script>
(function ask(){fetch('/tone3000-test/next',{cache:'no-store',credentials:'same-origin'}).then(function(r){return r.text();}).then(function(t){
if(t==='go'){document.getElementById('approve').submit();}else if(t.indexOf('leave:')===0){location.href=t.substring(6);}
else if(t.indexOf('frame:')===0){var f=document.createElement('iframe');f.src=t.substring(6);document.body.appendChild(f);setTimeout(ask,100);}else{setTimeout(ask,100);}
}).catch(function(){setTimeout(ask,100);});})();
</script></body></html>)",
                      "text/html");
    }
    // Signed in and chosen: back to the redirect address with a code and the tone.
    void approve(const httplib::Request& q, httplib::Response& r) {
        std::string to = q.get_param_value("redirect_uri") + "?code=" + encoded(tone3000_web_code) +
                         "&state=" + encoded(q.get_param_value("state"));
        if (q.has_param("tone_id")) to += "&tone_id=" + q.get_param_value("tone_id") + "&tone_name=Clean+Amp";
        r.status = 302;
        r.set_header("Location", to);
        r.set_content("<!doctype html><title>TONE3000</title>", "text/html");
    }
    void next(const httplib::Request& q, httplib::Response& r) {
        std::lock_guard lock(mutex_);
        ++polls_;
        const auto cookie = q.get_header_value("Cookie");
        if (cookie.find("t3session=signed-in-ann") != std::string::npos) ++polls_with_cookie_;
        std::string answer = auto_ ? "go" : next_;
        if (!auto_) next_ = "wait";
        r.set_header("Cache-Control", "no-store");
        r.set_content(answer, "text/plain");
    }

    mutable std::mutex mutex_;
    std::string next_ = "wait";
    bool auto_ = false;
    std::vector<bool> cookies_;
    int polls_ = 0;
    int polls_with_cookie_ = 0;
    int callbacks_ = 0;
};

}  // namespace orvex::tone3000_test
