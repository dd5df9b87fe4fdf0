// The build step that turns the built renderer effects (or another tree's identities
// file) into the compiled-in renderer identities: it must hash exactly the files it is
// given and refuse, with a clear message, anything it cannot vouch for.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/sha256.hpp"

namespace {

namespace fs = std::filesystem;

struct ScriptRun {
    int status;
    std::string output;
};

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// CMake wraps long messages; compare them with every run of whitespace as one space.
std::string collapsed(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\t';
        if (space && (out.empty() || out.back() == ' ')) continue;
        out += space ? ' ' : c;
    }
    return out;
}

void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The start of a 32-bit little-endian ARM ELF shared object, then some payload.
std::string arm_elf(const std::string& payload) {
    std::string bytes(52, '\0');
    const unsigned char ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    for (std::size_t i = 0; i < sizeof ident; ++i) bytes[i] = static_cast<char>(ident[i]);
    bytes[16] = 3;     // ET_DYN
    bytes[18] = 0x28;  // EM_ARM
    return bytes + payload;
}

class RendererIdentities : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::current_path() /
               ("renderer-identities-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }

    ScriptRun generate(const std::vector<std::string>& definitions) {
        std::string command = quoted(ORVEX_CMAKE_COMMAND);
        for (const auto& d : definitions) command += " '-D" + d + "'";
        command += " -DOUTPUT_SOURCE=" + quoted(source()) + " -DOUTPUT_IDENTITIES=" + quoted(identities());
        command += " -P " + quoted(ORVEX_RENDERER_SCRIPT) + " > " + quoted(dir_ / "log") + " 2>&1";
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, collapsed(read(dir_ / "log"))};
    }

    ScriptRun from_files(const fs::path& nam, const fs::path& first_ir, const fs::path& second_ir) {
        return generate({"NAM_RENDERER_FILE=" + nam.string(), "FIRST_IR_RENDERER_FILE=" + first_ir.string(),
                         "SECOND_IR_RENDERER_FILE=" + second_ir.string()});
    }

    fs::path file(const std::string& name, const std::string& bytes) {
        write(dir_ / name, bytes);
        return dir_ / name;
    }

    fs::path source() const { return dir_ / "renderer_identities.cpp"; }
    fs::path identities() const { return dir_ / "renderer-identities.txt"; }

    static std::string digest(const fs::path& path) {
        return orvex::appliance::detail::hex_lower(orvex::appliance::detail::sha256_file(path));
    }

    fs::path dir_;
};

TEST_F(RendererIdentities, are_the_digests_of_the_built_renderer_effects) {
    const auto nam = file("orvex-veltrix-nam.so", arm_elf("nam renderer"));
    const auto ir = file("orvex-veltrix-ir.so", arm_elf("cabinet ir"));
    const auto run = from_files(nam, ir, ir);
    ASSERT_EQ(run.status, 0) << run.output;

    const std::string expected = "nam_renderer=" + digest(nam) + "\nfirst_ir_renderer=" + digest(ir) +
                                 "\nsecond_ir_renderer=" + digest(ir) + "\n";
    EXPECT_EQ(read(identities()), expected);
    const std::string code = read(source());
    EXPECT_NE(code.find("return \"" + digest(nam) + "\";"), std::string::npos) << code;
    EXPECT_NE(code.find("return \"" + digest(ir) + "\";"), std::string::npos) << code;

    // Another tree takes exactly these values from the identities file.
    const auto copied = file("main-tree-identities.txt", expected);
    fs::remove(identities());
    const auto again = generate({"IDENTITIES_FILE=" + copied.string()});
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(read(identities()), expected);
    const std::string copied_code = read(source());
    EXPECT_EQ(copied_code.substr(copied_code.find("#include")), code.substr(code.find("#include")));
}

TEST_F(RendererIdentities, refuses_missing_foreign_or_ambiguous_renderer_files) {
    const auto ir = file("ir.so", arm_elf("cabinet ir"));
    struct Case {
        const char* name;
        fs::path nam;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"missing file", dir_ / "absent.so", "does not exist"},
        {"not an ELF object", file("text.so", std::string(64, 'x')), "is not a 32-bit ARM ELF object"},
        {"64-bit ELF",
         file("elf64.so",
              [] {
                  std::string bytes = arm_elf("");
                  bytes[4] = 2;
                  return bytes;
              }()),
         "is not a 32-bit ARM ELF object"},
        {"x86 ELF",
         file("x86.so",
              [] {
                  std::string bytes = arm_elf("");
                  bytes[18] = 3;
                  return bytes;
              }()),
         "is not a 32-bit ARM ELF object"},
        {"NAM renderer equal to an IR renderer", ir, "have the same identity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = from_files(c.nam, ir, ir);
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        EXPECT_FALSE(fs::exists(source()));
    }
}

TEST_F(RendererIdentities, refuses_an_identities_file_without_three_valid_digests) {
    const std::string a(64, 'a');
    const std::string b(64, 'b');
    struct Case {
        const char* name;
        std::string content;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"upper-case digest",
         "nam_renderer=" + std::string(64, 'A') + "\nfirst_ir_renderer=" + b + "\nsecond_ir_renderer=" + b + "\n",
         "No valid nam_renderer identity"},
        {"short digest",
         "nam_renderer=" + a + "\nfirst_ir_renderer=" + b.substr(1) + "\nsecond_ir_renderer=" + b + "\n",
         "No valid first_ir_renderer identity"},
        {"missing line", "nam_renderer=" + a + "\nfirst_ir_renderer=" + b + "\n", "exactly three lines"},
        {"unknown name", "nam_renderer=" + a + "\nfirst_ir_renderer=" + b + "\nthird_ir_renderer=" + b + "\n",
         "No valid second_ir_renderer identity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = generate({"IDENTITIES_FILE=" + file("identities.txt", c.content).string()});
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        EXPECT_FALSE(fs::exists(source()));
    }
    const auto run = generate({"IDENTITIES_FILE=" + (dir_ / "absent.txt").string()});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.output.find("does not exist"), std::string::npos) << run.output;
}

}  // namespace
