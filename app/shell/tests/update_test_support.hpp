// Ed25519 keys and signatures made in the test, and signed feeds built from them.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace orvex::shell_test {

inline std::string base64(const std::string& bytes) {
    std::string out(((bytes.size() + 2) / 3) * 4 + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

class SigningKey {
public:
    SigningKey() {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        if (context == nullptr || EVP_PKEY_keygen_init(context) != 1 || EVP_PKEY_keygen(context, &key_) != 1) {
            throw std::runtime_error("no Ed25519 key");
        }
        EVP_PKEY_CTX_free(context);
    }
    ~SigningKey() { EVP_PKEY_free(key_); }
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    std::string public_key() const {
        std::string raw(32, '\0');
        std::size_t size = raw.size();
        EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &size);
        return base64(raw);
    }
    std::string sign(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        std::string signature(64, '\0');
        std::size_t size = signature.size();
        if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_) != 1 ||
            EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
            throw std::runtime_error("cannot sign");
        }
        return base64(signature);
    }
    std::string signed_feed(const std::string& document) const {
        return document + "<!-- orvex-feed-signature: " + sign(document) + " -->\n";
    }

private:
    EVP_PKEY* key_ = nullptr;
};

struct ItemText {
    std::string version = "9.0.0";
    std::string type = "package";
    std::string url;
    std::string length;
    std::string signature;
};

inline std::string feed_document(const std::vector<ItemText>& items) {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                      "<rss version=\"2.0\" xmlns:orvex=\"https://orvexaudio.com/xml/updates\">\n <channel>\n"
                      "  <title>Veltrix Native</title>\n";
    for (const ItemText& item : items) {
        out += "  <item>\n   <title>Veltrix Native " + item.version + "</title>\n   <orvex:version>" + item.version +
               "</orvex:version>\n   <orvex:installationType>" + item.type +
               "</orvex:installationType>\n   <enclosure url=\"" + item.url + "\" length=\"" + item.length +
               "\" type=\"application/octet-stream\" orvex:edSignature=\"" + item.signature + "\"/>\n  </item>\n";
    }
    return out + " </channel>\n</rss>\n";
}

}  // namespace orvex::shell_test
