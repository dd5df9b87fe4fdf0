#include "guest_process.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace orvex::test {
namespace {

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

[[noreturn]] void execCommand(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
}

int statusCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

std::vector<std::string> guestCommand(const std::vector<std::string>& args) {
    std::vector<std::string> command = split(FX_GUEST_LAUNCHER, ',');
    command.push_back(FXGUEST_PATH);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

std::string effectPath(const std::string& name) {
    if (name == "orvex-veltrix-ir") return FX_IR_EFFECT_PATH;
    return std::string(FX_EFFECT_DIR) + "/" + name + ".so";
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

GuestRun runGuest(const std::vector<std::string>& args, bool closeStdout) {
    char outTemplate[] = "/tmp/fxguest-out-XXXXXX";
    char errTemplate[] = "/tmp/fxguest-err-XXXXXX";
    const int outFd = ::mkstemp(outTemplate);
    const int errFd = ::mkstemp(errTemplate);
    if (outFd < 0 || errFd < 0) throw std::runtime_error("mkstemp failed");
    const std::vector<std::string> command = guestCommand(args);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, 0);
        if (closeStdout) {
            ::close(1);
        } else {
            ::dup2(outFd, 1);
        }
        ::dup2(errFd, 2);
        execCommand(command);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(outFd);
    ::close(errFd);
    GuestRun run;
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    run.out = readText(outTemplate);
    run.err = readText(errTemplate);
    ::unlink(outTemplate);
    ::unlink(errTemplate);
    return run;
}

int spawnGuest(const std::vector<std::string>& args, int fd, const std::string& errPath) {
    const std::vector<std::string> command = guestCommand(args);
    const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fd, 0);
        ::dup2(fd, 1);
        ::dup2(errFd, 2);
        execCommand(command);
    }
    ::close(errFd);
    return pid;
}

int waitGuest(int pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return statusCode(status);
}

std::vector<json::Value> jsonLines(const std::string& text) {
    std::vector<json::Value> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) lines.push_back(json::parse(line, 64));
    }
    return lines;
}

json::Value findDiagnostic(const std::string& err, const std::string& code) {
    for (const json::Value& line : jsonLines(err)) {
        if (line.isObject() && line.asObject().count("code") && line.asObject().at("code").asString() == code) return line;
    }
    return json::Value();
}

const json::Value& member(const json::Value& v, const std::string& key) {
    static const json::Value missing;
    if (!v.isObject()) return missing;
    const auto it = v.asObject().find(key);
    return it == v.asObject().end() ? missing : it->second;
}

}  // namespace orvex::test
