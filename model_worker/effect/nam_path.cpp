#include "nam_path.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "engine_seam.hpp"
#include "nam/get_dsp.hpp"
#include "nam/json_bounds.hpp"

namespace veltrix::nam_path {

namespace {

bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

bool a2_nano_config(const nlohmann::json& config) {
    int channels = 0;
    return engine_seam::is_a2_shape(config, &channels) && channels == 3;
}

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

std::string resolveModelPath(const std::string& base, const std::string& name) {
    const std::string binary = base + name + ".namb";
    if (exists(binary)) return binary;
    const std::string text = base + name + ".nam";
    if (exists(text)) return text;
    return {};
}

bool modelFileExists(const std::string& base, const std::string& name) {
    return !resolveModelPath(base, name).empty();
}

std::unique_ptr<nam::DSP> loadDsp(const std::filesystem::path& path) {
    const std::string extension = path.extension().string();
    if (extension == ".namb") return engine_seam::load_namb(path);
    if (extension == ".nam") return nam::get_dsp(path);
    throw std::runtime_error("nam_path::loadDsp: unsupported extension '" + extension + "'");
}

bool isA2NanoCompatible(const std::filesystem::path& path) {
    const std::string extension = path.extension().string();
    if (extension == ".namb") {
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        unsigned char h[100];
        if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return false;
        const std::uint32_t magic = static_cast<std::uint32_t>(h[0]) | (static_cast<std::uint32_t>(h[1]) << 8) |
                                    (static_cast<std::uint32_t>(h[2]) << 16) |
                                    (static_cast<std::uint32_t>(h[3]) << 24);
        return magic == 0x4E414D42u && u16(h + 4) == 1 && h[80] == 3 && h[84] == 1 && h[85] == 0 && h[86] == 1 &&
               h[87] == 0 && u16(h + 88) == 1 && u16(h + 90) == 1 && u16(h + 94) == 3 && u16(h + 96) == 3 &&
               u16(h + 98) == 16;
    }
    if (extension == ".nam") {
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        const nlohmann::json root = nam::parse_document(in);
        if (!root.is_object() || !root.contains("architecture") || !root.at("architecture").is_string()) return false;
        const std::string architecture = root.at("architecture").get<std::string>();
        if (architecture == "WaveNet" && root.contains("config")) return a2_nano_config(root.at("config"));
        if (architecture == "SlimmableContainer" && root.contains("config") && root.at("config").is_object()) {
            const nlohmann::json& config = root.at("config");
            if (!config.contains("submodels") || !config.at("submodels").is_array()) return false;
            for (const nlohmann::json& element : config.at("submodels")) {
                if (!element.is_object() || !element.contains("model") || !element.at("model").is_object()) continue;
                const nlohmann::json& model = element.at("model");
                if (model.value("architecture", nlohmann::json()) == "WaveNet" && model.contains("config")) {
                    return a2_nano_config(model.at("config"));
                }
            }
        }
        return false;
    }
    return false;
}

}  // namespace veltrix::nam_path
