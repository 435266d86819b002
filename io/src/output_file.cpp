#include "quarn_io/output_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace quarn_io {

void write_file(const std::filesystem::path& path,
                const std::function<void(std::ostream&)>& write) {
    // errno is read right after the failing call: it holds the system's
    // reason, as the readers give it.
    const auto cannot_write = [&](int error) {
        std::string message = "cannot write " + path.string();
        if (error != 0) {
            message += ": ";
            message += std::strerror(error);
        }
        throw std::runtime_error(message);
    };
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        cannot_write(errno);
    }
    try {
        errno = 0;
        write(out);
        errno = 0;
        out.close();
    } catch (const std::runtime_error&) {
        cannot_write(errno);
    }
    if (!out) {
        cannot_write(errno);
    }
}

}  // namespace quarn_io
