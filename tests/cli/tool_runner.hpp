// Runs the built tool as a user would: arguments, optional standard input,
// captured standard output and error, and the exit status.
#pragma once

#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quarn_test {

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string temporary_path(const char* suffix) {
    static int counter = 0;
    return ::testing::TempDir() + "quarn_cli_" + std::to_string(::getpid()) + "_" +
           std::to_string(counter++) + suffix;
}

// In a forked child: replaces it with the tool run with `arguments`.
[[noreturn]] inline void exec_tool(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    std::string tool = QUARN_TOOL_PATH;
    argv.push_back(tool.data());
    std::vector<std::string> copies = arguments;
    for (auto& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    ::execv(tool.c_str(), argv.data());
    ::_exit(127);
}

// `input`, when given, becomes the tool's standard input; `output_device`,
// when given, takes its standard output instead of a captured file.
inline ToolRun run_tool(const std::vector<std::string>& arguments,
                        const std::string* input = nullptr, const char* output_device = nullptr) {
    const std::string out_path = output_device != nullptr ? output_device : temporary_path(".out");
    const std::string err_path = temporary_path(".err");
    const std::string in_path = temporary_path(".in");
    {
        std::ofstream in(in_path, std::ios::binary);
        if (input != nullptr) {
            in << *input;
        }
    }
    const pid_t child = ::fork();
    if (child == 0) {
        std::freopen(in_path.c_str(), "rb", stdin);
        std::freopen(out_path.c_str(), "wb", stdout);
        std::freopen(err_path.c_str(), "wb", stderr);
        exec_tool(arguments);
    }
    int wait_status = 0;
    ::waitpid(child, &wait_status, 0);
    ToolRun run;
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    run.err = read_whole_file(err_path);
    if (output_device == nullptr) {
        run.out = read_whole_file(out_path);
        std::remove(out_path.c_str());
    }
    std::remove(err_path.c_str());
    std::remove(in_path.c_str());
    return run;
}

// Runs the tool with standard output on a terminal `columns` characters wide,
// as a person at a terminal would; standard error is discarded. The
// terminal's line ends come back as plain '\n'.
inline ToolRun run_tool_in_terminal(const std::vector<std::string>& arguments,
                                    unsigned short columns) {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 50;
    int terminal = -1;
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, &size);
    if (child == 0) {
        std::freopen("/dev/null", "wb", stderr);
        exec_tool(arguments);
    }
    ToolRun run;
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(terminal, buffer, sizeof buffer);
        if (got > 0) {
            run.out.append(buffer, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the tool has exited and closed the terminal
        }
    }
    ::close(terminal);
    int wait_status = 0;
    ::waitpid(child, &wait_status, 0);
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    run.out.erase(std::remove(run.out.begin(), run.out.end(), '\r'), run.out.end());
    return run;
}

}  // namespace quarn_test
