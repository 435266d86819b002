// quarn-bench-profile: writes a synthetic profile document for the comparison
// scripts, so that they do not depend on the tool's own generator command.
//
//   quarn-bench-profile [--seed S] [--tiles T] [--samples N] -o FILE
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>

#include "quarn_io/profile_writer.hpp"
#include "quarn_synth/synthetic_profile.hpp"

namespace {

// A plain unsigned decimal that fills the whole argument, nothing else.
bool parse_unsigned(std::string_view text, std::uint64_t& value) {
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return !text.empty() && error == std::errc{} && stop == end;
}

int usage() {
    std::fputs("usage: quarn-bench-profile [--seed S] [--tiles T] [--samples N] -o FILE\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    quarn_synth::SyntheticShape shape;
    std::string output;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string_view value = argv[++i];
        std::uint64_t number = 0;
        if (option == "-o") {
            output = value;
        } else if (!parse_unsigned(value, number)) {
            return usage();
        } else if (option == "--seed") {
            shape.seed = number;
        } else if (option == "--samples") {
            shape.samples = number;
        } else if (option == "--tiles" && number <= UINT32_MAX) {
            shape.tiles = static_cast<std::uint32_t>(number);
        } else {
            return usage();
        }
    }
    if (output.empty()) {
        return usage();
    }
    try {
        quarn_io::write_profile_json_file(output, quarn_synth::synthetic_profile(shape));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "error: %s\n", error.what());
        return 1;
    }
    return 0;
}
